// Requests for stacking drivers: a request cloned onto a lower queue and
// checked against its limits, a pass-through request over a bio chain, a
// payload page, and the scatter list of one bio.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/scatterlist.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "blk_test_disk.h"

namespace zelvo {
namespace {

using blk_test::bio_result;
using blk_test::ram_disk;

// A write request of two one-page bios at sector 8, built as a driver
// above would have it, not queued anywhere.
request* two_page_write(ram_disk* rd, page* pg[2], bio_result res[2]) {
  request* rq = blk_get_request(rd->q, WRITE, GFP_KERNEL);
  rq->cmd_type = REQ_TYPE_FS;
  for (int i = 0; i < 2; ++i) {
    bio* b = blk_test::page_bio(rd, 8 + 8 * u64(i), pg[i], &res[i]);
    b->bi_rw |= IOF_WRITE;
    KEXPECT_EQ(blk_rq_append_bio(rd->q, rq, b), 0);
  }
  rq->__sector = 8;
  return rq;
}

KTEST(blk_clone, a_clone_goes_to_the_lower_queue_within_its_limits) {
  blk_test::workers_up();
  KASSERT(ktest::run_in_thread(
      [] {
        ram_disk upper(64, "up0"), lower(64, "lo0");
        page* pg[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
        memset(page_address(pg[0]), 0x61, PAGE_SIZE);
        memset(page_address(pg[1]), 0x62, PAGE_SIZE);
        bio_result res[2];
        request* src = two_page_write(&upper, pg, res);
        KEXPECT_EQ(blk_rq_bytes(src), 2 * PAGE_SIZE);

        // The stacking driver's own request, outside the lower queue's pool.
        static int clone_ended;
        clone_ended = 0;
        auto* clone = static_cast<request*>(kzalloc(sizeof(request), GFP_KERNEL));
        KASSERT(blk_rq_prep_clone(clone, src, nullptr, GFP_KERNEL, nullptr, nullptr) == 0);
        clone->q = lower.q;
        // Its completion hands it back as the block layer's own put would,
        // without freeing it.
        clone->end_io = [](request* rq, int error) {
          clone_ended = error ? error : 1;
          __blk_put_request(rq->q, rq);
        };
        (void)KEXPECT(clone->cmd_flags & IOF_NOMERGE);
        KEXPECT_EQ(blk_rq_pos(clone), 8u);
        // Too big for the lower queue: refused with its message.
        lower.q->limits.max_sectors = 8;
        u64 mark = ktest::log_mark();
        KEXPECT_EQ(blk_rq_check_limits(lower.q, clone), 0);  // a no-merge request is not checked
        clone->cmd_flags &= ~IOF_NOMERGE;
        KEXPECT_EQ(blk_insert_cloned_request(lower.q, clone), -EIO);
        (void)KEXPECT(strstr(ktest::log_since(mark), "blk_rq_check_limits: over max size limit.") != nullptr);
        lower.q->limits.max_sectors = 64;
        KEXPECT_EQ(blk_insert_cloned_request(lower.q, clone), 0);
        KEXPECT_EQ(lower.nr_served, 1u);
        KEXPECT_EQ(clone_ended, 1);
        blk_rq_unprep_clone(clone);
        kfree(clone);
        KEXPECT_EQ(lower.data[8 * SECTOR_SIZE], 0x61);
        KEXPECT_EQ(lower.data[16 * SECTOR_SIZE], 0x62);
        KEXPECT_EQ(upper.nr_served, 0u);
        blk_rq_unprep_clone(src);
        src->bio_head = nullptr;
        blk_put_request(src);
        __free_page(pg[0]);
        __free_page(pg[1]);
      },
      1000000, ktest::tick_once));
}

KTEST(blk_clone, pass_through_request_over_a_chain_and_a_payload_page) {
  ram_disk rd(64, "mk0");
  page* pg[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
  bio_result res[2];
  bio* first = blk_test::page_bio(&rd, 0, pg[0], &res[0]);
  first->bi_next = blk_test::page_bio(&rd, 8, pg[1], &res[1]);
  request* rq = blk_make_request(rd.q, first, GFP_KERNEL);
  KASSERT(!IS_ERR(rq));
  KEXPECT_EQ(blk_rq_bytes(rq), 2 * PAGE_SIZE);
  KEXPECT(rq->bio_head == first && rq->biotail == first->bi_next);
  scatterlist sg[4];
  sg_init_table(sg, 4);
  KEXPECT_EQ(blk_bio_map_sg(rd.q, first, sg), 1);
  KEXPECT(sg_is_last(&sg[0]));
  // A discard turned into a command with a data page.
  first->bi_next = nullptr;
  rq->biotail = first;
  blk_add_request_payload(rq, pg[1], 512);
  KEXPECT_EQ(blk_rq_bytes(rq), 512u);
  KEXPECT_EQ(rq->nr_phys_segments, 1);
  KEXPECT(rq->buffer == page_address(pg[1]));
  rq->bio_head = nullptr;
  blk_put_request(rq);
  __free_page(pg[0]);
  __free_page(pg[1]);
}

}  // namespace
}  // namespace zelvo
