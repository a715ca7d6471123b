// Merging bios into requests and requests with each other within the
// queue's limits, physical segment counting, and scatter-list building.
#include "blk.h"

#include <zelvo/bug.h>
#include <zelvo/elevator.h>
#include <zelvo/jiffies.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/mm.h>
#include <zelvo/scatterlist.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

u32 bvec_phys(const biovec* bv) { return (page_to_pfn(bv->bv_page) << PAGE_SHIFT) + bv->bv_offset; }

bool bvec_phys_mergeable(const biovec* a, const biovec* b) { return bvec_phys(a) + a->bv_len == bvec_phys(b); }

// The first byte of a and the last byte of b lie in one boundary window.
bool bvec_seg_boundary_ok(blkdev_queue* q, const biovec* a, const biovec* b) {
  u32 mask = q->limits.seg_boundary_mask;
  return (bvec_phys(a) | mask) == ((bvec_phys(b) + b->bv_len - 1) | mask);
}

// Whether bv may continue the segment that prev ends, seg_size bytes long.
bool bvec_joins(blkdev_queue* q, const biovec* prev, const biovec* bv, u32 seg_size) {
  if (!q->limits.cluster) return false;
  if (page_to_pfn(prev->bv_page) > q->limits.bounce_pfn || page_to_pfn(bv->bv_page) > q->limits.bounce_pfn)
    return false;
  if (seg_size + bv->bv_len > queue_max_segment_size(q)) return false;
  return bvec_phys_mergeable(prev, bv) && bvec_seg_boundary_ok(q, prev, bv);
}

u32 __blk_recalc_rq_segments(blkdev_queue* q, bio* first, bool single) {
  if (!first) return 0;
  u32 nr_phys_segs = 0, seg_size = 0;
  biovec* prev = nullptr;
  bio* fbio = first;
  bio* bbio = first;
  for (bio* b = first; b; b = single ? nullptr : b->bi_next) {
    bbio = b;
    for (u32 i = b->bi_idx; i < b->bi_vcnt; ++i) {
      biovec* bv = &b->bi_io_vec[i];
      if (prev && bvec_joins(q, prev, bv, seg_size)) {
        seg_size += bv->bv_len;
        prev = bv;
        continue;
      }
      if (nr_phys_segs == 1 && seg_size > fbio->bi_seg_front_size) fbio->bi_seg_front_size = seg_size;
      nr_phys_segs++;
      prev = bv;
      seg_size = bv->bv_len;
    }
  }
  if (nr_phys_segs == 1 && seg_size > fbio->bi_seg_front_size) fbio->bi_seg_front_size = seg_size;
  if (seg_size > bbio->bi_seg_back_size) bbio->bi_seg_back_size = seg_size;
  return nr_phys_segs;
}

void req_set_nomerge(blkdev_queue* q, request* rq) {
  rq->cmd_flags |= IOF_NOMERGE;
  if (rq == q->last_merge) q->last_merge = nullptr;
}

int ll_new_hw_segment(blkdev_queue* q, request* rq, bio* b) {
  u32 nr_phys_segs = bio_phys_segments(q, b);
  if (rq->nr_phys_segments + nr_phys_segs > queue_max_segments(q)) {
    req_set_nomerge(q, rq);
    return 0;
  }
  rq->nr_phys_segments = static_cast<u16>(rq->nr_phys_segments + nr_phys_segs);
  return 1;
}

// Whether the last biovec of a and the first of b form one segment.
bool blk_phys_contig_segment(blkdev_queue* q, bio* a, bio* b) {
  if (!q->limits.cluster) return false;
  if (a->bi_seg_back_size + b->bi_seg_front_size > queue_max_segment_size(q)) return false;
  if (!bio_has_data(a)) return true;
  biovec* end = &a->bi_io_vec[a->bi_vcnt - 1];
  biovec* start = bio_iovec(b);
  return bvec_phys_mergeable(end, start) && bvec_seg_boundary_ok(q, end, start);
}

int ll_merge_requests_fn(blkdev_queue* q, request* rq, request* next) {
  if (rq->special || next->special) return 0;
  if (blk_rq_sectors(rq) + blk_rq_sectors(next) > blk_rq_get_max_sectors(rq)) return 0;
  u32 total = rq->nr_phys_segments + next->nr_phys_segments;
  if (blk_phys_contig_segment(q, rq->biotail, next->bio_head)) {
    u32 seg_size = rq->biotail->bi_seg_back_size + next->bio_head->bi_seg_front_size;
    if (rq->nr_phys_segments == 1) rq->bio_head->bi_seg_front_size = seg_size;
    if (next->nr_phys_segments == 1) next->biotail->bi_seg_back_size = seg_size;
    total--;
  }
  if (total > queue_max_segments(q)) return 0;
  rq->nr_phys_segments = static_cast<u16>(total);
  return 1;
}

bool same_write_same_data(request* rq, bio* b) { return bio_data(rq->bio_head) == bio_data(b); }

int attempt_merge(blkdev_queue* q, request* rq, request* next) {
  if (!rq_mergeable(rq) || !rq_mergeable(next)) return 0;
  constexpr u32 kind = IOF_DISCARD | IOF_SECURE | IOF_WRITE_SAME;
  if ((rq->cmd_flags & kind) != (next->cmd_flags & kind)) return 0;
  if (blk_rq_pos(rq) + blk_rq_sectors(rq) != blk_rq_pos(next)) return 0;
  if (rq_data_dir(rq) != rq_data_dir(next) || rq->rq_disk != next->rq_disk || next->special) return 0;
  if ((rq->cmd_flags & IOF_WRITE_SAME) && !same_write_same_data(rq, next->bio_head)) return 0;
  if (!ll_merge_requests_fn(q, rq, next)) return 0;
  if (((rq->cmd_flags | next->cmd_flags) & IOF_MIXED_MERGE) ||
      (rq->cmd_flags & IOF_NORETRY_MASK) != (next->cmd_flags & IOF_NORETRY_MASK)) {
    blk_rq_set_mixed_merge(rq);
    blk_rq_set_mixed_merge(next);
  }
  if (time_after(rq->start_time, next->start_time)) rq->start_time = next->start_time;
  rq->biotail->bi_next = next->bio_head;
  rq->biotail = next->biotail;
  rq->__data_len += blk_rq_bytes(next);
  elv_merge_requests(q, rq, next);
  blk_account_io_merge(next);
  rq->ioprio = ioprio_best(rq->ioprio, next->ioprio);
  if (next->cpu != -1) rq->cpu = next->cpu;
  next->bio_head = nullptr;
  __blk_put_request(q, next);
  return 1;
}

}  // namespace

u32 blk_queue_get_max_sectors(blkdev_queue* q, u32 cmd_flags) {
  if (cmd_flags & IOF_DISCARD) return min(q->limits.max_discard_sectors, 0x7fffffu);
  if (cmd_flags & IOF_WRITE_SAME) return q->limits.max_write_same_sectors;
  return q->limits.max_sectors;
}

void blk_recount_segments(blkdev_queue* q, bio* b) {
  b->bi_phys_segments = __blk_recalc_rq_segments(q, b, true);
  bio_set_flag(b, BIOS_SEG_VALID);
}

void blk_recalc_rq_segments(request* rq) {
  rq->nr_phys_segments = static_cast<u16>(__blk_recalc_rq_segments(rq->q, rq->bio_head, false));
}

int ll_back_merge_fn(blkdev_queue* q, request* rq, bio* b) {
  if (blk_rq_sectors(rq) + bio_sectors(b) > blk_rq_get_max_sectors(rq)) {
    req_set_nomerge(q, rq);
    return 0;
  }
  if (!bio_flagged(rq->biotail, BIOS_SEG_VALID)) blk_recount_segments(q, rq->biotail);
  if (!bio_flagged(b, BIOS_SEG_VALID)) blk_recount_segments(q, b);
  return ll_new_hw_segment(q, rq, b);
}

int ll_front_merge_fn(blkdev_queue* q, request* rq, bio* b) {
  if (blk_rq_sectors(rq) + bio_sectors(b) > blk_rq_get_max_sectors(rq)) {
    req_set_nomerge(q, rq);
    return 0;
  }
  if (!bio_flagged(b, BIOS_SEG_VALID)) blk_recount_segments(q, b);
  if (!bio_flagged(rq->bio_head, BIOS_SEG_VALID)) blk_recount_segments(q, rq->bio_head);
  return ll_new_hw_segment(q, rq, b);
}

bool blk_rq_merge_ok(request* rq, bio* b) {
  if (!rq_mergeable(rq) || (b->bi_rw & IOF_NOMERGE_MASK)) return false;
  constexpr u32 kind = IOF_WRITE | IOF_DISCARD | IOF_SECURE | IOF_WRITE_SAME;
  if ((rq->cmd_flags & kind) != (b->bi_rw & kind)) return false;
  if (!b->bi_bdev || rq->rq_disk != b->bi_bdev->bd_disk || rq->special) return false;
  if ((rq->cmd_flags & IOF_WRITE_SAME) && !same_write_same_data(rq, b)) return false;
  return true;
}

int blk_try_merge(request* rq, bio* b) {
  if (blk_rq_pos(rq) + blk_rq_sectors(rq) == b->bi_sector) return ELEVATOR_BACK_MERGE;
  if (blk_rq_pos(rq) - bio_sectors(b) == b->bi_sector) return ELEVATOR_FRONT_MERGE;
  return ELEVATOR_NO_MERGE;
}

int attempt_back_merge(blkdev_queue* q, request* rq) {
  request* next = elv_latter_request(q, rq);
  return next ? attempt_merge(q, rq, next) : 0;
}

int attempt_front_merge(blkdev_queue* q, request* rq) {
  request* prev = elv_former_request(q, rq);
  return prev ? attempt_merge(q, prev, rq) : 0;
}

int blk_attempt_req_merge(blkdev_queue* q, request* rq, request* next) { return attempt_merge(q, rq, next); }

void blk_rq_set_mixed_merge(request* rq) {
  if (rq->cmd_flags & IOF_MIXED_MERGE) return;
  // From now on each bio carries its own no-retry bits.
  u32 ff = rq->cmd_flags & IOF_NORETRY_MASK;
  for (bio* b = rq->bio_head; b; b = b->bi_next) {
    WARN_ON_ONCE((b->bi_rw & IOF_NORETRY_MASK) && (b->bi_rw & IOF_NORETRY_MASK) != ff);
    b->bi_rw |= ff;
  }
  rq->cmd_flags |= IOF_MIXED_MERGE;
}

int blk_rq_map_sg(blkdev_queue* q, request* rq, scatterlist* sglist) {
  scatterlist* sg = nullptr;
  biovec* prev = nullptr;
  int nsegs = 0;
  for (bio* b = rq->bio_head; b; b = b->bi_next) {
    for (u32 i = b->bi_idx; i < b->bi_vcnt; ++i) {
      biovec* bv = &b->bi_io_vec[i];
      if (sg && prev && bvec_joins(q, prev, bv, sg->length)) {
        sg->length += bv->bv_len;
      } else {
        if (!sg) {
          sg = sglist;
        } else {
          // A list reused from a shorter mapping may carry an end mark here.
          sg->page_link &= ~SG_END_MARK;
          sg = sg_next(sg);
        }
        sg_set_page(sg, bv->bv_page, bv->bv_len, bv->bv_offset);
        nsegs++;
      }
      prev = bv;
    }
  }
  if (sg && (rq->cmd_flags & IOF_COPY_USER) && (blk_rq_bytes(rq) & q->dma_pad_mask)) {
    u32 pad_len = (q->dma_pad_mask & ~blk_rq_bytes(rq)) + 1;
    sg->length += pad_len;
    rq->extra_len += pad_len;
  }
  if (q->dma_drain_size && q->dma_drain_needed && q->dma_drain_needed(rq)) {
    if (rq->cmd_flags & IOF_WRITE) memset(q->dma_drain_buffer, 0, q->dma_drain_size);
    if (sg) {
      sg->page_link &= ~SG_END_MARK;
      sg = sg_next(sg);
    } else {
      sg = sglist;
    }
    sg_set_page(sg, virt_to_page(q->dma_drain_buffer), q->dma_drain_size,
                __pa(q->dma_drain_buffer) & (PAGE_SIZE - 1));
    nsegs++;
    rq->extra_len += q->dma_drain_size;
  }
  if (sg) sg_mark_end(sg);
  return nsegs;
}

int blk_bio_map_sg(blkdev_queue* q, bio* b, scatterlist* sglist) {
  scatterlist* sg = nullptr;
  biovec* prev = nullptr;
  int nsegs = 0;
  for (u32 i = b->bi_idx; i < b->bi_vcnt; ++i) {
    biovec* bv = &b->bi_io_vec[i];
    if (sg && prev && bvec_joins(q, prev, bv, sg->length)) {
      sg->length += bv->bv_len;
    } else {
      if (!sg) {
        sg = sglist;
      } else {
        sg->page_link &= ~SG_END_MARK;
        sg = sg_next(sg);
      }
      sg_set_page(sg, bv->bv_page, bv->bv_len, bv->bv_offset);
      nsegs++;
    }
    prev = bv;
  }
  if (sg) sg_mark_end(sg);
  BUG_ON(bio_flagged(b, BIOS_SEG_VALID) && b->bi_phys_segments && static_cast<u32>(nsegs) > b->bi_phys_segments);
  return nsegs;
}

}  // namespace zelvo
