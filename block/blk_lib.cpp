// Synchronous range operations for file systems and ioctls: discard (and
// secure discard), write-same of one block over a range, and zero-out
// (write-same of the zero page, else plain writes of it).
#include <zelvo/block_dev.h>

#include <asm/mm_init.h>
#include <zelvo/blkdev.h>
#include <zelvo/completion.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>

namespace zelvo {

namespace {

// Bios of one operation counted down to the waiter.
struct bio_batch {
  atomic_t done;
  u32 flags;  // bit 0: every bio succeeded
  completion* wait;
};

constexpr u32 BIO_UPTODATE_BIT = 1;

void bio_batch_end_io(bio* b, int err) {
  auto* bb = static_cast<bio_batch*>(b->bi_private);
  if (err && err != -EOPNOTSUPP) bb->flags &= ~BIO_UPTODATE_BIT;
  if (atomic_dec_return(&bb->done) == 0) complete(bb->wait);
  bio_put(b);
}

void batch_start(bio_batch* bb, completion* wait) {
  atomic_set(&bb->done, 1);
  bb->flags = BIO_UPTODATE_BIT;
  bb->wait = wait;
}

// Drops the initial count and waits for the bios sent; false when one
// failed.
bool batch_wait(bio_batch* bb, completion* wait) {
  if (atomic_dec_return(&bb->done) != 0) wait_for_completion(wait);
  return (bb->flags & BIO_UPTODATE_BIT) != 0;
}

bio* batch_bio(bio_batch* bb, block_device* bdev, u64 sector, u32 nr_vecs, gfp_t gfp) {
  bio* b = bio_alloc(gfp, nr_vecs);
  if (!b) return nullptr;
  b->bi_sector = sector;
  b->bi_bdev = bdev;
  b->bi_end_io = bio_batch_end_io;
  b->bi_private = bb;
  atomic_inc(&bb->done);
  return b;
}

page* zero_page() { return virt_to_page(reinterpret_cast<void*>(empty_zero_page)); }

int write_zero_pages(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp) {
  completion wait;
  init_completion(&wait);
  bio_batch bb;
  batch_start(&bb, &wait);
  int ret = 0;
  while (nr_sects) {
    u32 vecs = static_cast<u32>(nr_sects < BIO_MAX_PAGES ? nr_sects : BIO_MAX_PAGES);
    bio* b = batch_bio(&bb, bdev, sector, vecs, gfp);
    if (!b) {
      ret = -ENOMEM;
      break;
    }
    while (nr_sects) {
      u32 sz = static_cast<u32>(nr_sects < PAGE_SIZE / 512 ? nr_sects : PAGE_SIZE / 512);
      u32 added = static_cast<u32>(bio_add_page(b, zero_page(), sz << 9, 0));
      nr_sects -= added >> 9;
      sector += added >> 9;
      if (added < (sz << 9)) break;
    }
    submit_bio(WRITE, b);
  }
  bool ok = batch_wait(&bb, &wait);
  if (ret) return ret;
  return ok ? 0 : -EIO;
}

}  // namespace

int blkdev_issue_discard(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp_mask, u32 flags) {
  blkdev_queue* q = bdev_get_queue(bdev);
  if (!q) return -ENXIO;
  if (!blk_queue_flag(q, QF_DISCARD)) return -EOPNOTSUPP;
  u32 granularity = q->limits.discard_granularity >> 9;
  if (!granularity) granularity = 1;
  u32 alignment = bdev != bdev->bd_contains && bdev->bd_part ? bdev->bd_part->discard_alignment
                                                             : q->limits.discard_alignment;
  alignment = (alignment >> 9) % granularity;
  u32 max_discard = q->limits.max_discard_sectors < 0x7fffffu ? q->limits.max_discard_sectors : 0x7fffffu;
  max_discard -= max_discard % granularity;
  if (!max_discard) return -EOPNOTSUPP;
  u32 type = IOF_WRITE | IOF_DISCARD;
  if (flags & BLKDEV_DISCARD_SECURE) {
    if (!blk_queue_flag(q, QF_SECDISCARD)) return -EOPNOTSUPP;
    type |= IOF_SECURE;
  }
  completion wait;
  init_completion(&wait);
  bio_batch bb;
  batch_start(&bb, &wait);
  int ret = 0;
  blk_plug plug;
  blk_start_plug(&plug);
  while (nr_sects) {
    bio* b = batch_bio(&bb, bdev, sector, 1, gfp_mask);
    if (!b) {
      ret = -ENOMEM;
      break;
    }
    u32 req_sects = static_cast<u32>(nr_sects < max_discard ? nr_sects : max_discard);
    u64 end_sect = sector + req_sects;
    // A piece that leaves some of the range ends on the device's
    // alignment, so that the next one starts on it.
    if (req_sects < nr_sects && end_sect % granularity != alignment) {
      end_sect = (end_sect - alignment) / granularity * granularity + alignment;
      req_sects = static_cast<u32>(end_sect - sector);
    }
    b->bi_size = req_sects << 9;
    nr_sects -= req_sects;
    sector = end_sect;
    submit_bio(type, b);
  }
  blk_finish_plug(&plug);
  bool ok = batch_wait(&bb, &wait);
  if (ret) return ret;
  return ok ? 0 : -EIO;
}

int blkdev_issue_write_same(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp_mask, page* pg) {
  blkdev_queue* q = bdev_get_queue(bdev);
  if (!q) return -ENXIO;
  u32 max_write_same = q->limits.max_write_same_sectors < 0x7fffffu ? q->limits.max_write_same_sectors : 0x7fffffu;
  if (!max_write_same) return -EOPNOTSUPP;
  u32 block = queue_logical_block_size(q) ? queue_logical_block_size(q) : 512;
  completion wait;
  init_completion(&wait);
  bio_batch bb;
  batch_start(&bb, &wait);
  int ret = 0;
  while (nr_sects) {
    bio* b = batch_bio(&bb, bdev, sector, 1, gfp_mask);
    if (!b) {
      ret = -ENOMEM;
      break;
    }
    b->bi_vcnt = 1;
    b->bi_idx = 0;
    b->bi_io_vec[0].bv_page = pg;
    b->bi_io_vec[0].bv_offset = 0;
    b->bi_io_vec[0].bv_len = block;
    u32 piece = static_cast<u32>(nr_sects < max_write_same ? nr_sects : max_write_same);
    b->bi_size = piece << 9;
    nr_sects -= piece;
    sector += piece;
    submit_bio(IOF_WRITE | IOF_WRITE_SAME, b);
  }
  bool ok = batch_wait(&bb, &wait);
  if (ret) return ret;
  return ok ? 0 : -ENOTSUPP;
}

int blkdev_issue_zeroout(block_device* bdev, u64 sector, u64 nr_sects, gfp_t gfp_mask) {
  blkdev_queue* q = bdev_get_queue(bdev);
  if (q && q->limits.max_write_same_sectors) {
    if (!blkdev_issue_write_same(bdev, sector, nr_sects, gfp_mask, zero_page())) return 0;
    char name[BDEVNAME_SIZE];
    printk(KERN_ERR "%s: WRITE SAME failed. Manually zeroing.\n", bdevname(bdev, name));
  }
  return write_zero_pages(bdev, sector, nr_sects, gfp_mask);
}

}  // namespace zelvo
