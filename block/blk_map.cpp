// Buffers of pass-through requests: user buffers (in pieces of at most
// 1 MiB) and user vectors mapped directly when aligned and copied through
// block-layer pages otherwise, kernel buffers likewise, and the unmapping
// (with copy-back for reads) once the request completed.
#include <zelvo/blkdev.h>

#include "blk.h"
#include <zelvo/bio.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/sched.h>
#include <zelvo/uio.h>

namespace zelvo {

namespace {

constexpr u32 BIO_MAX_SIZE = BIO_MAX_PAGES << PAGE_SHIFT;

bool blk_rq_aligned(blkdev_queue* q, uintptr_t addr, u32 len) {
  return !(addr & q->dma_alignment) && !(len & q->dma_pad_mask);
}

int __blk_rq_unmap_user(bio* b) {
  if (!b) return 0;
  if (bio_flagged(b, BIOS_USER_MAPPED)) {
    bio_unmap_user(b);
    return 0;
  }
  return bio_uncopy_user(b);
}

// Maps one piece; the bytes mapped or an error.
int __blk_rq_map_user(blkdev_queue* q, request* rq, user_page_supply* map_data, u32 ubuf, u32 len, gfp_t gfp) {
  bool reading = !rq_data_dir(rq);
  bio* b = blk_rq_aligned(q, ubuf, len) && !map_data ? bio_map_user(q, nullptr, ubuf, len, reading, gfp)
                                                     : bio_copy_user(q, map_data, ubuf, len, reading, gfp);
  if (IS_ERR(b)) return static_cast<int>(PTR_ERR(b));
  if (map_data && map_data->null_mapped) bio_set_flag(b, BIOS_NULL_MAPPED);
  bio_get(b);
  int ret = blk_rq_append_bio(q, rq, b);
  if (!ret) return static_cast<int>(b->bi_size);
  bio_endio(b, 0);
  __blk_rq_unmap_user(b);
  bio_put(b);
  return ret;
}

// The buffer lies on the current task's kernel stack.
bool object_is_on_stack(const void* p) {
  auto stack = reinterpret_cast<uintptr_t>(task_thread_info(get_current()));
  auto at = reinterpret_cast<uintptr_t>(p);
  return at >= stack && at < stack + THREAD_SIZE;
}

}  // namespace

int blk_rq_append_bio(blkdev_queue* q, request* rq, bio* b) {
  if (!rq->bio_head) {
    blk_rq_bio_prep(q, rq, b);
  } else if (!ll_back_merge_fn(q, rq, b)) {
    return -EINVAL;
  } else {
    rq->biotail->bi_next = b;
    rq->biotail = b;
    rq->__data_len += b->bi_size;
  }
  return 0;
}

int blk_rq_map_user(blkdev_queue* q, request* rq, user_page_supply* map_data, u32 ubuf, u32 len, gfp_t gfp) {
  if (len > (queue_max_hw_sectors(q) << 9)) return -EINVAL;
  if (!len) return -EINVAL;
  if (!ubuf && (!map_data || !map_data->null_mapped)) return -EINVAL;
  u32 done = 0;
  bio* first = nullptr;
  while (done != len) {
    u32 map_len = len - done < BIO_MAX_SIZE ? len - done : BIO_MAX_SIZE;
    u32 start = ubuf >> PAGE_SHIFT;
    u32 end = static_cast<u32>((u64{ubuf} + map_len + PAGE_SIZE - 1) >> PAGE_SHIFT);
    // An unaligned start would need one page more than a bio holds.
    if (end - start > BIO_MAX_PAGES) map_len -= PAGE_SIZE;
    int ret = __blk_rq_map_user(q, rq, map_data, ubuf, map_len, gfp);
    if (ret < 0) {
      blk_rq_unmap_user(first);
      rq->bio_head = nullptr;
      return ret;
    }
    if (!first) first = rq->bio_head;
    done += static_cast<u32>(ret);
    ubuf += static_cast<u32>(ret);
    if (map_data) map_data->offset += static_cast<u32>(ret);
  }
  if (!bio_flagged(first, BIOS_USER_MAPPED)) rq->cmd_flags |= IOF_COPY_USER;
  rq->buffer = nullptr;
  return 0;
}

int blk_rq_map_user_iov(blkdev_queue* q, request* rq, user_page_supply* map_data, const iovec* iov, int iov_count,
                        u32 len, gfp_t gfp) {
  if (!iov || iov_count <= 0) return -EINVAL;
  bool unaligned = false;
  for (int i = 0; i < iov_count; ++i) {
    if (!iov[i].iov_len) return -EINVAL;
    if (iov[i].iov_base & q->dma_alignment) unaligned = true;
  }
  bool reading = !rq_data_dir(rq);
  u32 count = static_cast<u32>(iov_count);
  bio* b = unaligned || (q->dma_pad_mask & len) || map_data
               ? bio_copy_user_iov(q, map_data, iov, count, reading, gfp)
               : bio_map_user_iov(q, nullptr, iov, count, reading, gfp);
  if (IS_ERR(b)) return static_cast<int>(PTR_ERR(b));
  if (b->bi_size != len) {
    bio_get(b);
    bio_endio(b, 0);
    __blk_rq_unmap_user(b);
    return -EINVAL;
  }
  if (!bio_flagged(b, BIOS_USER_MAPPED)) rq->cmd_flags |= IOF_COPY_USER;
  bio_get(b);
  blk_rq_bio_prep(q, rq, b);
  rq->buffer = nullptr;
  return 0;
}

int blk_rq_unmap_user(bio* b) {
  int ret = 0;
  while (b) {
    int ret2 = __blk_rq_unmap_user(b);
    if (ret2 && !ret) ret = ret2;
    bio* done = b;
    b = b->bi_next;
    bio_put(done);
  }
  return ret;
}

int blk_rq_map_kern(blkdev_queue* q, request* rq, void* kbuf, u32 len, gfp_t gfp) {
  bool reading = !rq_data_dir(rq);
  if (len > (queue_max_hw_sectors(q) << 9)) return -EINVAL;
  if (!len || !kbuf) return -EINVAL;
  // A stack buffer may share its cache lines with live variables.
  bool do_copy = !blk_rq_aligned(q, reinterpret_cast<uintptr_t>(kbuf), len) || object_is_on_stack(kbuf);
  bio* b = do_copy ? bio_copy_kern(q, kbuf, len, gfp, reading) : bio_map_kern(q, kbuf, len, gfp);
  if (IS_ERR(b)) return static_cast<int>(PTR_ERR(b));
  if (!reading) b->bi_rw |= IOF_WRITE;
  if (do_copy) rq->cmd_flags |= IOF_COPY_USER;
  int ret = blk_rq_append_bio(q, rq, b);
  if (ret) {
    bio_put(b);
    return ret;
  }
  rq->buffer = nullptr;
  return 0;
}

}  // namespace zelvo
