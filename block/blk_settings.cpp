// Queue limits: their defaults and the setters drivers use to describe
// what their device takes in one request.
#include "blk.h"

#include <zelvo/bootmem.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>

namespace zelvo {

u32 blk_max_low_pfn;
u32 blk_max_pfn;

namespace {

constexpr u32 BLK_DEF_MAX_SECTORS = 1024;
constexpr u32 BLK_SAFE_MAX_SECTORS = 255;
constexpr u32 BLK_MAX_SEGMENTS = 128;
constexpr u32 BLK_MAX_SEGMENT_SIZE = 65536;
constexpr u32 BLKDEV_MAX_RQ = 128;
constexpr u32 BLK_BATCH_REQ = 32;

}  // namespace

void blk_set_default_limits(queue_limits* lim) {
  *lim = queue_limits{};
  lim->max_segments = BLK_MAX_SEGMENTS;
  lim->seg_boundary_mask = 0xffffffff;
  lim->max_segment_size = BLK_MAX_SEGMENT_SIZE;
  lim->max_sectors = lim->max_hw_sectors = BLK_SAFE_MAX_SECTORS;
  lim->logical_block_size = lim->physical_block_size = lim->io_min = 512;
  lim->bounce_pfn = 0xffffffff;
  lim->cluster = 1;
}

void blk_set_stacking_limits(queue_limits* lim) {
  blk_set_default_limits(lim);
  lim->discard_zeroes_data = 1;
  lim->max_segments = 0xffff;
  lim->max_hw_sectors = 0xffffffff;
  lim->max_sectors = 0xffffffff;
  lim->max_write_same_sectors = 0xffffffff;
}

void blk_queue_make_request(blkdev_queue* q, make_request_fn mfn) {
  q->nr_requests = BLKDEV_MAX_RQ;
  q->make_request_fn = mfn;
  blk_queue_dma_alignment(q, 511);
  blk_queue_congestion_threshold(q);
  q->nr_batching = BLK_BATCH_REQ;
  blk_set_default_limits(&q->limits);
  blk_queue_bounce_limit(q, static_cast<u64>(blk_max_low_pfn) << PAGE_SHIFT);
}

void blk_queue_bounce_limit(blkdev_queue* q, u64 dma_mask) {
  u64 pfn = dma_mask >> PAGE_SHIFT;
  q->bounce_gfp = GFP_NOIO;
  if (pfn < blk_max_low_pfn) q->bounce_gfp |= __GFP_DMA;
  q->limits.bounce_pfn = pfn > 0xffffffffu ? 0xffffffffu : static_cast<u32>(pfn);
}

void blk_limits_max_hw_sectors(queue_limits* lim, u32 max_hw_sectors) {
  if ((max_hw_sectors << SECTOR_SHIFT) < PAGE_SIZE) {
    max_hw_sectors = 1u << (PAGE_SHIFT - SECTOR_SHIFT);
    printk(KERN_INFO "%s: set to minimum %d\n", "blk_limits_max_hw_sectors", max_hw_sectors);
  }
  lim->max_hw_sectors = max_hw_sectors;
  lim->max_sectors = min(max_hw_sectors, BLK_DEF_MAX_SECTORS);
}

void blk_queue_max_hw_sectors(blkdev_queue* q, u32 max_hw_sectors) {
  blk_limits_max_hw_sectors(&q->limits, max_hw_sectors);
}

void blk_queue_max_segments(blkdev_queue* q, u16 max_segments) {
  if (!max_segments) {
    max_segments = 1;
    printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_segments", max_segments);
  }
  q->limits.max_segments = max_segments;
}

void blk_queue_max_segment_size(blkdev_queue* q, u32 max_size) {
  if (max_size < PAGE_SIZE) {
    max_size = PAGE_SIZE;
    printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_segment_size", max_size);
  }
  q->limits.max_segment_size = max_size;
}

void blk_queue_segment_boundary(blkdev_queue* q, u32 mask) {
  if (mask < PAGE_SIZE - 1) {
    mask = PAGE_SIZE - 1;
    printk(KERN_INFO "%s: set to minimum %x\n", "blk_queue_segment_boundary", mask);
  }
  q->limits.seg_boundary_mask = mask;
}

void blk_queue_max_discard_sectors(blkdev_queue* q, u32 sectors) { q->limits.max_discard_sectors = sectors; }

void blk_queue_max_write_same_sectors(blkdev_queue* q, u32 sectors) { q->limits.max_write_same_sectors = sectors; }

void blk_queue_logical_block_size(blkdev_queue* q, u16 size) {
  q->limits.logical_block_size = size;
  if (q->limits.physical_block_size < size) q->limits.physical_block_size = size;
  if (q->limits.io_min < q->limits.physical_block_size) q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_physical_block_size(blkdev_queue* q, u32 size) {
  q->limits.physical_block_size = max<u32>(size, q->limits.logical_block_size);
  if (q->limits.io_min < q->limits.physical_block_size) q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_alignment_offset(blkdev_queue* q, u32 offset) {
  q->limits.alignment_offset = offset & (q->limits.physical_block_size - 1);
  q->limits.misaligned = 0;
}

void blk_limits_io_min(queue_limits* lim, u32 min_io) {
  lim->io_min = min_io;
  if (lim->io_min < lim->logical_block_size) lim->io_min = lim->logical_block_size;
  if (lim->io_min < lim->physical_block_size) lim->io_min = lim->physical_block_size;
}

void blk_queue_io_min(blkdev_queue* q, u32 min_io) { blk_limits_io_min(&q->limits, min_io); }

void blk_limits_io_opt(queue_limits* lim, u32 opt) { lim->io_opt = opt; }

void blk_queue_io_opt(blkdev_queue* q, u32 opt) { blk_limits_io_opt(&q->limits, opt); }

void blk_queue_dma_pad(blkdev_queue* q, u32 mask) { q->dma_pad_mask = mask; }

void blk_queue_update_dma_pad(blkdev_queue* q, u32 mask) {
  if (mask > q->dma_pad_mask) q->dma_pad_mask = mask;
}

void blk_queue_dma_alignment(blkdev_queue* q, u32 mask) { q->dma_alignment = mask; }

void blk_queue_update_dma_alignment(blkdev_queue* q, u32 mask) {
  BUG_ON(mask > PAGE_SIZE);
  if (mask > q->dma_alignment) q->dma_alignment = mask;
}

int blk_queue_dma_drain(blkdev_queue* q, dma_drain_needed_fn fn, void* buf, u32 size) {
  if (queue_max_segments(q) < 2) return -EINVAL;
  // The drain buffer takes one scatter/gather element of every request.
  q->limits.max_segments--;
  q->dma_drain_needed = fn;
  q->dma_drain_buffer = buf;
  q->dma_drain_size = size;
  return 0;
}

void blk_queue_flush(blkdev_queue* q, u32 flush) {
  WARN_ON_ONCE(flush & ~(IOF_FLUSH | IOF_FUA));
  // Forcing unit access means nothing on a device without a write cache.
  if (WARN_ON_ONCE(!(flush & IOF_FLUSH) && (flush & IOF_FUA))) flush &= ~IOF_FUA;
  q->flush_flags = flush & (IOF_FLUSH | IOF_FUA);
}

void blk_queue_flush_queueable(blkdev_queue* q, bool queueable) { q->flush_not_queueable = !queueable; }

void blk_queue_rq_timeout(blkdev_queue* q, u32 timeout) { q->rq_timeout = timeout; }
void blk_queue_prep_rq(blkdev_queue* q, prep_rq_fn fn) { q->prep_rq_fn = fn; }
void blk_queue_unprep_rq(blkdev_queue* q, unprep_rq_fn fn) { q->unprep_rq_fn = fn; }
void blk_queue_merge_bvec(blkdev_queue* q, merge_bvec_fn fn) { q->merge_bvec_fn = fn; }
void blk_queue_softirq_done(blkdev_queue* q, softirq_done_fn fn) { q->softirq_done_fn = fn; }
void blk_queue_rq_timed_out(blkdev_queue* q, rq_timed_out_fn fn) { q->rq_timed_out_fn = fn; }
void blk_queue_lld_busy(blkdev_queue* q, lld_busy_fn fn) { q->lld_busy_fn = fn; }

int blk_settings_init() {
  blk_max_low_pfn = max_low_pfn - 1;
  blk_max_pfn = max_pfn - 1;
  return 0;
}
subsys_initcall(blk_settings_init);

}  // namespace zelvo
