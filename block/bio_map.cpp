// Bios over buffers outside the page cache: user pages pinned and mapped
// directly, user or kernel data copied through block-layer (or caller)
// pages when the buffer cannot be mapped, kernel buffers mapped in place;
// and the dirtying of pages a read wrote into.
#include <zelvo/bio.h>

#include <asm/uaccess.h>
#include <zelvo/blkdev.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/slab.h>
#include <zelvo/uio.h>
#include <zelvo/string.h>
#include <zelvo/workqueue.h>
#include <zelvo/writeback.h>

namespace zelvo {

namespace {

u32 dma_alignment(blkdev_queue* q) { return q ? q->dma_alignment : 511; }

// Pages spanned by a user segment; false when it wraps.
bool user_span(u32 uaddr, u32 len, u32* first, u32* count) {
  u64 end = (u64{uaddr} + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
  u64 start = uaddr >> PAGE_SHIFT;
  if (end < start) return false;
  *first = static_cast<u32>(start);
  *count = static_cast<u32>(end - start);
  return true;
}

void set_page_dirty_locked(page* pg) {
  lock_page(pg);
  set_page_dirty(pg);
  unlock_page(pg);
}

bio_copy_record* bio_alloc_map_data(u32 nr_segs, u32 iov_count, gfp_t gfp) {
  if (iov_count > UIO_MAXIOV) return nullptr;
  auto* bmd = static_cast<bio_copy_record*>(kzalloc(sizeof(bio_copy_record), gfp));
  if (!bmd) return nullptr;
  bmd->iovecs = static_cast<biovec*>(kzalloc(sizeof(biovec) * (nr_segs ? nr_segs : 1), gfp));
  bmd->sgvecs = static_cast<iovec*>(kzalloc(sizeof(iovec) * (iov_count ? iov_count : 1), gfp));
  if (!bmd->iovecs || !bmd->sgvecs) {
    kfree(bmd->iovecs);
    kfree(bmd->sgvecs);
    kfree(bmd);
    return nullptr;
  }
  return bmd;
}

void bio_free_map_data(bio_copy_record* bmd) {
  kfree(bmd->iovecs);
  kfree(bmd->sgvecs);
  kfree(bmd);
}

// Moves each segment's saved length between its pages (from the offset
// where the filling placed it) and the user vector; to_user for reads,
// from_user for writes. After a fault the walk goes on without copying,
// so that pages are still freed. 0 or -EFAULT.
int bio_copy_iov(bio* b, const biovec* saved, const iovec* iov, u32 iov_count, bool to_user, bool from_user,
                 bool free_pages) {
  int ret = 0;
  u32 iov_idx = 0, iov_off = 0;
  for (u32 i = 0; i < b->bi_vcnt; ++i) {
    u8* addr = static_cast<u8*>(page_address(b->bi_io_vec[i].bv_page)) + saved[i].bv_offset;
    u32 len = saved[i].bv_len;
    while (len && iov_idx < iov_count) {
      u32 bytes = iov[iov_idx].iov_len - iov_off;
      if (bytes > len) bytes = len;
      u32 uaddr = iov[iov_idx].iov_base + iov_off;
      if (!ret) {
        if (to_user && copy_to_user(uaddr, addr, bytes)) ret = -EFAULT;
        if (from_user && copy_from_user(addr, uaddr, bytes)) ret = -EFAULT;
      }
      len -= bytes;
      addr += bytes;
      iov_off += bytes;
      if (iov[iov_idx].iov_len == iov_off) {
        iov_idx++;
        iov_off = 0;
      }
    }
    if (free_pages) __free_page(b->bi_io_vec[i].bv_page);
  }
  return ret;
}

void bio_map_kern_endio(bio* b, int) { bio_put(b); }

// A copying bio over kernel data: the buffer to copy a read back into.
struct kern_copy {
  u8* data;
  u32 len;
};

void bio_copy_kern_endio(bio* b, int err) {
  auto* kc = static_cast<kern_copy*>(b->bi_private);
  u32 at = 0;
  for (u32 i = 0; i < b->bi_vcnt; ++i) {
    biovec* bv = &b->bi_io_vec[i];
    if (!err && !bio_data_dir(b) && at < kc->len) {
      u32 n = kc->len - at < PAGE_SIZE ? kc->len - at : static_cast<u32>(PAGE_SIZE);
      memcpy(kc->data + at, page_address(bv->bv_page), n);
    }
    at += PAGE_SIZE;
    __free_page(bv->bv_page);
  }
  kfree(kc);
  bio_put(b);
}

// Bios whose clean pages wait to be dirtied in process context.
spinlock bio_dirty_lock;
bio* bio_dirty_list;

void bio_release_pages(bio* b) {
  for (u32 i = 0; i < b->bi_vcnt; ++i)
    if (page* pg = b->bi_io_vec[i].bv_page) put_page(pg);
}

void bio_dirty_fn(work_struct*) {
  u32 flags = spin_lock_irqsave(&bio_dirty_lock);
  bio* b = bio_dirty_list;
  bio_dirty_list = nullptr;
  spin_unlock_irqrestore(&bio_dirty_lock, flags);
  while (b) {
    bio* next = static_cast<bio*>(b->bi_private);
    bio_set_pages_dirty(b);
    bio_release_pages(b);
    bio_put(b);
    b = next;
  }
}

work_struct bio_dirty_work = {WORK_STRUCT_NO_POOL, {&bio_dirty_work.entry, &bio_dirty_work.entry}, bio_dirty_fn};

}  // namespace

bio* bio_map_user_iov(blkdev_queue* q, block_device* bdev, const iovec* iov, u32 iov_count, bool write_to_vm,
                      gfp_t gfp) {
  if (!iov_count) return static_cast<bio*>(ERR_PTR(-EINVAL));
  u32 nr_pages = 0;
  for (u32 i = 0; i < iov_count; ++i) {
    u32 first, count;
    if (!user_span(iov[i].iov_base, iov[i].iov_len, &first, &count)) return static_cast<bio*>(ERR_PTR(-EINVAL));
    if (iov[i].iov_base & dma_alignment(q)) return static_cast<bio*>(ERR_PTR(-EINVAL));
    nr_pages += count;
  }
  if (!nr_pages) return static_cast<bio*>(ERR_PTR(-EINVAL));
  bio* b = bio_kmalloc(gfp, nr_pages);
  if (!b) return static_cast<bio*>(ERR_PTR(-ENOMEM));
  auto* pages = static_cast<page**>(kzalloc(nr_pages * sizeof(page*), gfp));
  if (!pages) {
    bio_put(b);
    return static_cast<bio*>(ERR_PTR(-ENOMEM));
  }
  u32 cur = 0;
  for (u32 i = 0; i < iov_count; ++i) {
    u32 uaddr = iov[i].iov_base, len = iov[i].iov_len, first, count;
    user_span(uaddr, len, &first, &count);
    u32 limit = cur + count;
    int got = get_user_pages_fast(uaddr, static_cast<int>(count), write_to_vm, &pages[cur]);
    if (got < static_cast<int>(count)) {
      for (u32 j = 0; j < nr_pages; ++j)
        if (pages[j]) put_page(pages[j]);
      kfree(pages);
      bio_put(b);
      return static_cast<bio*>(ERR_PTR(-EFAULT));
    }
    u32 offset = uaddr & (PAGE_SIZE - 1);
    u32 j = cur;
    for (; j < limit && len; ++j) {
      u32 bytes = PAGE_SIZE - offset;
      if (bytes > len) bytes = len;
      if (static_cast<u32>(bio_add_pc_page(q, b, pages[j], bytes, offset)) < bytes) break;
      len -= bytes;
      offset = 0;
    }
    // Pages that did not fit go back; their slots are cleared so that
    // nothing is released twice.
    for (; j < limit; ++j) {
      put_page(pages[j]);
      pages[j] = nullptr;
    }
    cur = limit;
  }
  kfree(pages);
  if (!write_to_vm) b->bi_rw |= IOF_WRITE;
  b->bi_bdev = bdev;
  bio_set_flag(b, BIOS_USER_MAPPED);
  // The bio outlives its completion until it is unmapped.
  bio_get(b);
  return b;
}

bio* bio_map_user(blkdev_queue* q, block_device* bdev, u32 uaddr, u32 len, bool write_to_vm, gfp_t gfp) {
  iovec iov = {uaddr, len};
  return bio_map_user_iov(q, bdev, &iov, 1, write_to_vm, gfp);
}

void bio_unmap_user(bio* b) {
  for (u32 i = 0; i < b->bi_vcnt; ++i) {
    page* pg = b->bi_io_vec[i].bv_page;
    if (!bio_data_dir(b)) set_page_dirty_locked(pg);
    put_page(pg);
  }
  bio_put(b);
  bio_put(b);
}

bio* bio_copy_user_iov(blkdev_queue* q, user_page_supply* map_data, const iovec* iov, u32 iov_count,
                       bool write_to_vm, gfp_t gfp) {
  u32 nr_pages = 0, len = 0;
  u32 offset = map_data ? map_data->offset & (PAGE_SIZE - 1) : 0;
  for (u32 i = 0; i < iov_count; ++i) {
    u32 first, count;
    if (!user_span(iov[i].iov_base, iov[i].iov_len, &first, &count)) return static_cast<bio*>(ERR_PTR(-EINVAL));
    nr_pages += count;
    len += iov[i].iov_len;
  }
  if (offset) nr_pages++;
  bio_copy_record* bmd = bio_alloc_map_data(nr_pages, iov_count, gfp);
  if (!bmd) return static_cast<bio*>(ERR_PTR(-ENOMEM));
  bio* b = bio_kmalloc(gfp, nr_pages);
  if (!b) {
    bio_free_map_data(bmd);
    return static_cast<bio*>(ERR_PTR(-ENOMEM));
  }
  if (!write_to_vm) b->bi_rw |= IOF_WRITE;
  int ret = 0;
  u32 per_entry = 0, idx = 0;
  if (map_data) {
    per_entry = 1u << map_data->page_order;
    idx = map_data->offset / PAGE_SIZE;
  }
  while (len) {
    u32 bytes = PAGE_SIZE - offset;
    if (bytes > len) bytes = len;
    page* pg;
    if (map_data) {
      if (idx == static_cast<u32>(map_data->nr_entries) * per_entry) {
        ret = -ENOMEM;
        break;
      }
      pg = map_data->pages[idx / per_entry] + (idx % per_entry);
      idx++;
    } else {
      pg = alloc_page((q ? q->bounce_gfp : 0) | gfp);
      if (!pg) {
        ret = -ENOMEM;
        break;
      }
    }
    if (static_cast<u32>(bio_add_pc_page(q, b, pg, bytes, offset)) < bytes) {
      if (!map_data) __free_page(pg);
      break;
    }
    len -= bytes;
    offset = 0;
  }
  if (!ret) {
    memcpy(bmd->iovecs, b->bi_io_vec, sizeof(biovec) * b->bi_vcnt);
    if ((!write_to_vm && (!map_data || !map_data->null_mapped)) || (map_data && map_data->from_user))
      ret = bio_copy_iov(b, bmd->iovecs, iov, iov_count, false, true, false);
  }
  if (ret) {
    if (!map_data)
      for (u32 i = 0; i < b->bi_vcnt; ++i) __free_page(b->bi_io_vec[i].bv_page);
    bio_put(b);
    bio_free_map_data(bmd);
    return static_cast<bio*>(ERR_PTR(ret));
  }
  memcpy(bmd->sgvecs, iov, sizeof(iovec) * iov_count);
  bmd->nr_sgvecs = iov_count;
  bmd->is_our_pages = !map_data;
  b->bi_private = bmd;
  return b;
}

bio* bio_copy_user(blkdev_queue* q, user_page_supply* map_data, u32 uaddr, u32 len, bool write_to_vm, gfp_t gfp) {
  iovec iov = {uaddr, len};
  return bio_copy_user_iov(q, map_data, &iov, 1, write_to_vm, gfp);
}

int bio_uncopy_user(bio* b) {
  auto* bmd = static_cast<bio_copy_record*>(b->bi_private);
  int ret = 0;
  if (!bio_flagged(b, BIOS_NULL_MAPPED))
    ret = bio_copy_iov(b, bmd->iovecs, bmd->sgvecs, bmd->nr_sgvecs, !bio_data_dir(b), false, bmd->is_our_pages);
  bio_free_map_data(bmd);
  bio_put(b);
  return ret;
}

bio* bio_map_kern(blkdev_queue* q, void* data, u32 len, gfp_t gfp) {
  uintptr_t kaddr = reinterpret_cast<uintptr_t>(data);
  u32 offset = static_cast<u32>(kaddr & (PAGE_SIZE - 1));
  u32 nr_pages = static_cast<u32>(((kaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT) - (kaddr >> PAGE_SHIFT));
  bio* b = bio_kmalloc(gfp, nr_pages);
  if (!b) return static_cast<bio*>(ERR_PTR(-ENOMEM));
  u8* at = static_cast<u8*>(data);
  u32 left = len;
  for (u32 i = 0; i < nr_pages && left; ++i) {
    u32 bytes = PAGE_SIZE - offset;
    if (bytes > left) bytes = left;
    if (static_cast<u32>(bio_add_pc_page(q, b, virt_to_page(at), bytes, offset)) < bytes) break;
    at += bytes;
    left -= bytes;
    offset = 0;
  }
  b->bi_end_io = bio_map_kern_endio;
  if (b->bi_size == len) return b;
  bio_put(b);
  return static_cast<bio*>(ERR_PTR(-EINVAL));
}

bio* bio_copy_kern(blkdev_queue* q, void* data, u32 len, gfp_t gfp, bool reading) {
  auto* kc = static_cast<kern_copy*>(kmalloc(sizeof(kern_copy), gfp));
  if (!kc) return static_cast<bio*>(ERR_PTR(-ENOMEM));
  *kc = {static_cast<u8*>(data), len};
  u32 nr_pages = (len + PAGE_SIZE - 1) / PAGE_SIZE;
  bio* b = bio_kmalloc(gfp, nr_pages);
  if (!b) {
    kfree(kc);
    return static_cast<bio*>(ERR_PTR(-ENOMEM));
  }
  int ret = 0;
  for (u32 at = 0; at < len; at += PAGE_SIZE) {
    u32 bytes = len - at < PAGE_SIZE ? len - at : static_cast<u32>(PAGE_SIZE);
    page* pg = alloc_page((q ? q->bounce_gfp : 0) | gfp);
    if (!pg) {
      ret = -ENOMEM;
      break;
    }
    if (!reading) memcpy(page_address(pg), kc->data + at, bytes);
    if (static_cast<u32>(bio_add_pc_page(q, b, pg, bytes, 0)) < bytes) {
      __free_page(pg);
      ret = -EINVAL;
      break;
    }
  }
  if (ret) {
    for (u32 i = 0; i < b->bi_vcnt; ++i) __free_page(b->bi_io_vec[i].bv_page);
    bio_put(b);
    kfree(kc);
    return static_cast<bio*>(ERR_PTR(ret));
  }
  if (!reading) b->bi_rw |= IOF_WRITE;
  b->bi_private = kc;
  b->bi_end_io = bio_copy_kern_endio;
  return b;
}

void bio_set_pages_dirty(bio* b) {
  for (u32 i = 0; i < b->bi_vcnt; ++i) {
    page* pg = b->bi_io_vec[i].bv_page;
    if (pg && !PageCompound(pg)) set_page_dirty_locked(pg);
  }
}

void bio_check_pages_dirty(bio* b) {
  u32 clean = 0;
  for (u32 i = 0; i < b->bi_vcnt; ++i) {
    page* pg = b->bi_io_vec[i].bv_page;
    if (!pg) continue;
    if (PageDirty(pg) || PageCompound(pg)) {
      put_page(pg);
      b->bi_io_vec[i].bv_page = nullptr;
    } else {
      clean++;
    }
  }
  if (!clean) {
    bio_put(b);
    return;
  }
  u32 flags = spin_lock_irqsave(&bio_dirty_lock);
  b->bi_private = bio_dirty_list;
  bio_dirty_list = b;
  spin_unlock_irqrestore(&bio_dirty_lock, flags);
  schedule_work(&bio_dirty_work);
}

}  // namespace zelvo

namespace zelvo {

void bio_flush_dcache_pages(bio* b) {
  for (u32 i = b->bi_idx; i < b->bi_vcnt; ++i) flush_dcache_page(b->bi_io_vec[i].bv_page);
}

}  // namespace zelvo
