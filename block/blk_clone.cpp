// Requests built for stacking drivers: clones of a prepared request (for
// moving it to a lower queue), pass-through requests over a chain of bios,
// and one page of payload for a request whose bio has no data yet.
#include <zelvo/blkdev.h>

#include "blk.h"
#include <zelvo/bio.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>

namespace zelvo {

void blk_rq_unprep_clone(request* rq) {
  while (bio* b = rq->bio_head) {
    rq->bio_head = b->bi_next;
    bio_put(b);
  }
}

int blk_rq_prep_clone(request* rq, request* rq_src, bio_set* bs, gfp_t gfp, int (*bio_ctr)(bio*, bio*, void*),
                      void* data) {
  if (!bs) bs = fs_bio_set;
  blk_rq_init(nullptr, rq);
  for (bio* src = rq_src->bio_head; src; src = src->bi_next) {
    bio* b = bio_clone_bioset(src, gfp, bs);
    if (!b || (bio_ctr && bio_ctr(b, src, data))) {
      if (b) bio_put(b);
      blk_rq_unprep_clone(rq);
      return -ENOMEM;
    }
    if (rq->bio_head) {
      rq->biotail->bi_next = b;
      rq->biotail = b;
    } else {
      rq->bio_head = rq->biotail = b;
    }
  }
  rq->cpu = rq_src->cpu;
  rq->cmd_flags = (rq_src->cmd_flags & 0x1fffu) | IOF_NOMERGE;
  rq->cmd_type = rq_src->cmd_type;
  rq->__sector = blk_rq_pos(rq_src);
  rq->__data_len = blk_rq_bytes(rq_src);
  rq->nr_phys_segments = rq_src->nr_phys_segments;
  rq->ioprio = rq_src->ioprio;
  rq->extra_len = rq_src->extra_len;
  return 0;
}

request* blk_make_request(blkdev_queue* q, bio* chain, gfp_t gfp) {
  request* rq = blk_get_request(q, bio_data_dir(chain), gfp);
  if (!rq) return static_cast<request*>(ERR_PTR(-ENOMEM));
  for (bio* b = chain; b;) {
    bio* next = b->bi_next;
    b->bi_next = nullptr;
    int ret = blk_rq_append_bio(q, rq, b);
    if (unlikely(ret)) {
      blk_put_request(rq);
      return static_cast<request*>(ERR_PTR(ret));
    }
    b = next;
  }
  return rq;
}

void blk_add_request_payload(request* rq, page* pg, u32 len) {
  bio* b = rq->bio_head;
  b->bi_io_vec->bv_page = pg;
  b->bi_io_vec->bv_offset = 0;
  b->bi_io_vec->bv_len = len;
  b->bi_size = len;
  b->bi_vcnt = 1;
  b->bi_phys_segments = 1;
  rq->__data_len = rq->resid_len = len;
  rq->nr_phys_segments = 1;
  rq->buffer = page_address(pg);
}

}  // namespace zelvo
