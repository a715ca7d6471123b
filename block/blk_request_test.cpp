// The request path over a RAM disk: submission and its checks, merging on
// the plug and in the scheduler, completion with errors, the limits and
// the noop scheduler's dispatch order.
#include <zelvo/blkdev.h>

#include "blk.h"
#include "blk_test_disk.h"
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>

namespace zelvo {

using blk_test::bio_result;
using blk_test::page_bio;
using blk_test::ram_disk;

namespace {

void fill_page(page* pg, u8 v) { memset(page_address(pg), v, PAGE_SIZE); }

}  // namespace

KTEST(blk_request, write_then_read_round_trips_through_the_disk) {
  ram_disk rd(64);
  page* out = alloc_page(GFP_KERNEL);
  page* in = alloc_page(GFP_KERNEL);
  fill_page(out, 0x5a);
  fill_page(in, 0);
  bio_result wres, rres;
  submit_bio(WRITE, page_bio(&rd, 8, out, &wres));
  KEXPECT_EQ(wres.calls, 1);
  KEXPECT_EQ(wres.error, 0);
  KEXPECT_EQ(rd.data[8 * 512], 0x5a);
  KEXPECT_EQ(rd.data[8 * 512 - 1], 0);
  bio* rb = page_bio(&rd, 8, in, &rres);
  submit_bio(READ, rb);
  KEXPECT_EQ(rres.error, 0);
  KEXPECT_EQ(static_cast<u8*>(page_address(in))[PAGE_SIZE - 1], 0x5a);
  KEXPECT_EQ(rd.nr_served, 2u);
  hd_struct* part0 = &rd.disk->part0;
  KEXPECT_EQ(part0->dkstats.ios[READ], 1u);
  KEXPECT_EQ(part0->dkstats.ios[WRITE], 1u);
  KEXPECT_EQ(part0->dkstats.sectors[READ], 8u);
  KEXPECT(!(part_in_flight(part0)));
  bio_put(rb);
  __free_page(out);
  __free_page(in);
}

KTEST(blk_request, end_of_device_check) {
  ram_disk rd(64);
  page* pg = alloc_page(GFP_KERNEL);
  bio_result at_end, beyond;
  submit_bio(READ, page_bio(&rd, 56, pg, &at_end));
  KEXPECT_EQ(at_end.error, 0);
  u64 mark = ktest::log_mark();
  bio* b = page_bio(&rd, 57, pg, &beyond);
  submit_bio(READ, b);
  KEXPECT_EQ(beyond.error, -EIO);
  KEXPECT(bio_flagged(b, BIOS_EOF));
  const char* log = ktest::log_since(mark);
  KEXPECT(strstr(log, "attempt to access beyond end of device\n") != nullptr);
  KEXPECT(strstr(log, "rd0: rw=0, want=65, limit=64\n") != nullptr);
  KEXPECT_EQ(rd.nr_served, 1u);
  __free_page(pg);
}

KTEST(blk_request, unsupported_operations_end_at_once) {
  ram_disk rd(64);
  struct {
    u32 rw;
    bool discard_queue;
    int error;
  } cases[] = {
      {IOF_WRITE | IOF_DISCARD, false, -EOPNOTSUPP},
      {IOF_WRITE | IOF_DISCARD | IOF_SECURE, true, -EOPNOTSUPP},
      {WRITE_FLUSH, false, 0},  // no write cache: an empty flush is done
  };
  for (auto& c : cases) {
    if (c.discard_queue) queue_flag_set(rd.q, QF_DISCARD);
    bio_result res;
    bio* b = bio_alloc(GFP_KERNEL, 0);
    b->bi_bdev = &rd.bdev;
    b->bi_end_io = blk_test::record_end_io;
    b->bi_private = &res;
    submit_bio(c.rw, b);
    KEXPECT_EQ(res.calls, 1);
    KEXPECT_EQ(res.error, c.error);
    bio_put(b);
  }
  KEXPECT_EQ(rd.nr_served, 0u);
}

KTEST(blk_request, plugged_adjacent_bios_become_one_request) {
  ram_disk rd(64);
  page* pgs[4];
  bio_result res[4];
  blk_plug plug;
  blk_start_plug(&plug);
  blk_plug inner;
  blk_start_plug(&inner);
  KEXPECT(get_current()->plug == &plug);
  for (int i = 0; i < 4; ++i) {
    pgs[i] = alloc_page(GFP_KERNEL);
    submit_bio(WRITE, page_bio(&rd, 8 * static_cast<u64>(i), pgs[i], &res[i]));
  }
  // Nothing reaches the driver while the task is plugged.
  KEXPECT_EQ(rd.nr_served, 0u);
  blk_finish_plug(&inner);
  KEXPECT_EQ(rd.nr_served, 0u);
  blk_finish_plug(&plug);
  KEXPECT(get_current()->plug == nullptr);
  KEXPECT_EQ(rd.nr_served, 1u);
  KEXPECT_EQ(rd.served[0].sector, 0u);
  KEXPECT_EQ(rd.served[0].bytes, 4u * PAGE_SIZE);
  KEXPECT_EQ(rd.served[0].nr_bios, 4u);
  for (int i = 0; i < 4; ++i) {
    KEXPECT_EQ(res[i].error, 0);
    __free_page(pgs[i]);
  }
}

KTEST(blk_request, plug_flush_sorts_by_queue_then_sector) {
  ram_disk a(64, "rda");
  ram_disk b(64, "rdb");
  page* pg = alloc_page(GFP_KERNEL);
  bio_result res[4];
  u64 sectors[] = {40, 8, 24};
  blk_plug plug;
  blk_start_plug(&plug);
  for (int i = 0; i < 3; ++i) submit_bio(READ, page_bio(&a, sectors[i], pg, &res[i]));
  submit_bio(READ, page_bio(&b, 0, pg, &res[3]));
  blk_finish_plug(&plug);
  KEXPECT_EQ(a.nr_served, 3u);
  KEXPECT_EQ(a.served[0].sector, 8u);
  KEXPECT_EQ(a.served[1].sector, 24u);
  KEXPECT_EQ(a.served[2].sector, 40u);
  KEXPECT_EQ(b.nr_served, 1u);
  __free_page(pg);
}

KTEST(blk_request, scheduler_back_merges_while_the_queue_is_stopped) {
  ram_disk rd(64);
  page* pg = alloc_page(GFP_KERNEL);
  bio_result res[3];
  spin_lock_irq(rd.q->queue_lock);
  blk_stop_queue(rd.q);
  spin_unlock_irq(rd.q->queue_lock);
  submit_bio(READ, page_bio(&rd, 0, pg, &res[0]));
  submit_bio(READ, page_bio(&rd, 8, pg, &res[1]));   // back merge through the hash
  submit_bio(WRITE, page_bio(&rd, 16, pg, &res[2]));  // other direction: its own request
  KEXPECT_EQ(rd.q->nr_sorted, 2u);
  spin_lock_irq(rd.q->queue_lock);
  blk_start_queue(rd.q);
  spin_unlock_irq(rd.q->queue_lock);
  KEXPECT_EQ(rd.nr_served, 2u);
  KEXPECT_EQ(rd.served[0].bytes, 2u * PAGE_SIZE);
  KEXPECT_EQ(rd.served[0].nr_bios, 2u);
  KEXPECT_EQ(rd.served[1].sector, 16u);
  KEXPECT_EQ(rd.q->root_rl.count[BLK_RW_SYNC] + rd.q->root_rl.count[BLK_RW_ASYNC], 0);
  __free_page(pg);
}

KTEST(blk_request, merges_stop_at_the_sector_limit) {
  ram_disk rd(64);
  blk_queue_max_hw_sectors(rd.q, 8);  // the minimum: one page per request
  page* pg = alloc_page(GFP_KERNEL);
  bio_result res[2];
  blk_plug plug;
  blk_start_plug(&plug);
  submit_bio(READ, page_bio(&rd, 0, pg, &res[0]));
  submit_bio(READ, page_bio(&rd, 8, pg, &res[1]));
  blk_finish_plug(&plug);
  KEXPECT_EQ(rd.nr_served, 2u);
  KEXPECT_EQ(rd.served[0].bytes, PAGE_SIZE);
  KEXPECT(rd.served[0].flags & IOF_NOMERGE);
  __free_page(pg);
}

KTEST(blk_request, failed_request_fails_every_bio_and_is_logged) {
  ram_disk rd(64);
  rd.fail_with = -EIO;
  page* pg = alloc_page(GFP_KERNEL);
  bio_result res[2];
  // Failing requests of earlier tests may have used up the rate limit's
  // burst in a window the test clock has not left yet.
  end_request_ratelimit.begin = 0;
  end_request_ratelimit.printed = 0;
  u64 mark = ktest::log_mark();
  blk_plug plug;
  blk_start_plug(&plug);
  submit_bio(WRITE, page_bio(&rd, 16, pg, &res[0]));
  submit_bio(WRITE, page_bio(&rd, 24, pg, &res[1]));
  blk_finish_plug(&plug);
  KEXPECT_EQ(rd.nr_served, 1u);
  KEXPECT_EQ(res[0].error, -EIO);
  KEXPECT_EQ(res[1].error, -EIO);
  KEXPECT(strstr(ktest::log_since(mark), "end_request: I/O error, dev rd0, sector 16\n") != nullptr);
  __free_page(pg);
}

KTEST(blk_request, partial_completion_advances_inside_a_biovec) {
  ram_disk rd(64);
  page* pg = alloc_page(GFP_KERNEL);
  bio_result res;
  bio* b = page_bio(&rd, 0, pg, &res);
  spin_lock_irq(rd.q->queue_lock);
  blk_stop_queue(rd.q);
  spin_unlock_irq(rd.q->queue_lock);
  submit_bio(READ, b);
  spin_lock_irq(rd.q->queue_lock);
  request* rq = blk_fetch_request(rd.q);
  KEXPECT(rq != nullptr);
  KEXPECT(__blk_end_request(rq, 0, 1024 + 100));
  KEXPECT_EQ(blk_rq_pos(rq), 2u);
  KEXPECT_EQ(blk_rq_bytes(rq), PAGE_SIZE - 1124);
  KEXPECT_EQ(b->bi_io_vec[0].bv_offset, 1124u);
  KEXPECT_EQ(b->bi_io_vec[0].bv_len, PAGE_SIZE - 1124);
  KEXPECT_EQ(res.calls, 0);
  KEXPECT(!(__blk_end_request(rq, 0, blk_rq_bytes(rq))));
  spin_unlock_irq(rd.q->queue_lock);
  KEXPECT_EQ(res.calls, 1);
  KEXPECT_EQ(res.error, 0);
  __free_page(pg);
}

KTEST(blk_request, dispatch_sort_goes_up_from_the_boundary_then_wraps) {
  ram_disk rd(4096);
  page* pg = alloc_page(GFP_KERNEL);
  bio_result res[3];
  spin_lock_irq(rd.q->queue_lock);
  blk_stop_queue(rd.q);
  spin_unlock_irq(rd.q->queue_lock);
  u64 sectors[] = {1200, 1100, 500};
  for (int i = 0; i < 3; ++i) submit_bio(READ, page_bio(&rd, sectors[i], pg, &res[i]));
  spin_lock_irq(rd.q->queue_lock);
  rd.q->end_sector = 1000;
  elv_drain_elevator(rd.q);
  u64 order[3] = {};
  int n = 0;
  request* rq;
  list_for_each_entry(rq, &rd.q->queue_head, queuelist) if (n < 3) order[n++] = blk_rq_pos(rq);
  blk_start_queue(rd.q);
  spin_unlock_irq(rd.q->queue_lock);
  KEXPECT_EQ(n, 3);
  KEXPECT_EQ(order[0], 1100u);
  KEXPECT_EQ(order[1], 1200u);
  KEXPECT_EQ(order[2], 500u);
  KEXPECT_EQ(rd.nr_served, 3u);
  __free_page(pg);
}

KTEST(blk_request, congestion_marks_follow_the_request_limit) {
  ram_disk rd(64);
  KEXPECT_EQ(rd.q->nr_congestion_on, 113u);
  KEXPECT_EQ(rd.q->nr_congestion_off, 103u);
  request* rqs[192];
  int got = 0;
  while (got < 192) {
    request* rq = blk_get_request(rd.q, WRITE, GFP_ATOMIC);
    if (!rq) break;
    rqs[got++] = rq;
    if (got == 112) KEXPECT(!(blk_queue_congested(rd.q, BLK_RW_ASYNC)));
    if (got == 113) KEXPECT(blk_queue_congested(rd.q, BLK_RW_ASYNC));
  }
  // The class is full at the limit; a caller that is not batching stops.
  KEXPECT_EQ(got, 128);
  while (got > 103) blk_put_request(rqs[--got]);
  KEXPECT(blk_queue_congested(rd.q, BLK_RW_ASYNC));
  blk_put_request(rqs[--got]);
  KEXPECT(!(blk_queue_congested(rd.q, BLK_RW_ASYNC)));
  while (got > 0) blk_put_request(rqs[--got]);
}

KTEST(blk_request, queue_limit_setters) {
  ram_disk rd(64);
  blkdev_queue* q = rd.q;
  u64 mark = ktest::log_mark();
  blk_queue_max_hw_sectors(q, 4);
  KEXPECT_EQ(q->limits.max_hw_sectors, 8u);
  KEXPECT(strstr(ktest::log_since(mark), "blk_limits_max_hw_sectors: set to minimum 8\n") != nullptr);
  blk_queue_max_hw_sectors(q, 2048);
  KEXPECT_EQ(q->limits.max_hw_sectors, 2048u);
  KEXPECT_EQ(q->limits.max_sectors, 1024u);
  blk_queue_logical_block_size(q, 4096);
  KEXPECT_EQ(q->limits.physical_block_size, 4096u);
  KEXPECT_EQ(q->limits.io_min, 4096u);
  blk_queue_flush(q, IOF_FUA);
  KEXPECT_EQ(q->flush_flags, 0u);
  blk_queue_flush(q, IOF_FLUSH | IOF_FUA);
  KEXPECT_EQ(q->flush_flags, IOF_FLUSH | IOF_FUA);
  KEXPECT_EQ(blk_queue_dma_drain(q, nullptr, nullptr, 0), 0);
  KEXPECT_EQ(q->limits.max_segments, 127u);
  blk_queue_max_segments(q, 1);
  KEXPECT_EQ(blk_queue_dma_drain(q, nullptr, nullptr, 0), -EINVAL);
}

}  // namespace zelvo

namespace zelvo {

namespace {

int timed_out_answer;
int timed_out_calls;
int softirq_done_calls;

int test_timed_out(request*) {
  timed_out_calls++;
  return timed_out_answer;
}

void test_softirq_done(request* rq) {
  softirq_done_calls++;
  blk_end_request_all(rq, 0);
}

// Fetches the queue's next request as a driver would.
request* fetch_one(blkdev_queue* q) {
  spin_lock_irq(q->queue_lock);
  request* rq = blk_fetch_request(q);
  spin_unlock_irq(q->queue_lock);
  return rq;
}

}  // namespace

KTEST(blk_request, timeout_and_driver_completion_claim_the_request_once) {
  ram_disk rd(64);
  blk_queue_rq_timed_out(rd.q, test_timed_out);
  blk_queue_softirq_done(rd.q, test_softirq_done);
  blk_queue_rq_timeout(rd.q, 30 * HZ);
  spin_lock_irq(rd.q->queue_lock);
  blk_stop_queue(rd.q);
  spin_unlock_irq(rd.q->queue_lock);
  page* pg = alloc_page(GFP_KERNEL);
  bio_result res;
  submit_bio(READ, page_bio(&rd, 0, pg, &res));
  request* rq = fetch_one(rd.q);
  KASSERT(rq != nullptr);
  KEXPECT(!list_empty(&rq->timeout_list));
  u32 first_deadline = rq->deadline;

  // Reset: a fresh deadline and back on the timeout list.
  timed_out_calls = 0;
  softirq_done_calls = 0;
  timed_out_answer = BLK_EH_RESET_TIMER;
  spin_lock_irq(rd.q->queue_lock);
  blk_abort_request(rq);
  spin_unlock_irq(rd.q->queue_lock);
  KEXPECT_EQ(timed_out_calls, 1);
  KEXPECT(!list_empty(&rq->timeout_list));
  KEXPECT(time_after_eq(rq->deadline, first_deadline));

  // Handled: completed through the softirq; the driver's late completion
  // finds the request claimed and does nothing.
  timed_out_answer = BLK_EH_HANDLED;
  spin_lock_irq(rd.q->queue_lock);
  blk_abort_request(rq);
  spin_unlock_irq(rd.q->queue_lock);
  blk_complete_request(rq);
  do_softirq();
  KEXPECT_EQ(timed_out_calls, 2);
  KEXPECT_EQ(softirq_done_calls, 1);
  KEXPECT_EQ(res.calls, 1);
  KEXPECT_EQ(res.error, 0);
  __free_page(pg);
}

}  // namespace zelvo

namespace zelvo {

KTEST(blk_request, scheduler_attribute_shows_and_switches) {
  ram_disk rd(64);
  char buf[PAGE_SIZE];
  KEXPECT(elv_iosched_show(rd.q, buf) > 0);
  KEXPECT(strstr(buf, "[noop] ") != nullptr);
  elevator_instance* before = rd.q->elevator;
  KEXPECT_EQ(elv_iosched_store(rd.q, "noop\n", 5), 5);
  KEXPECT(rd.q->elevator == before);
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(elv_iosched_store(rd.q, "nosuch\n", 7), -EINVAL);
  const char* log = ktest::log_since(mark);
  KEXPECT(strstr(log, "elevator: type nosuch not found\n") != nullptr);
  KEXPECT(strstr(log, "elevator: switch to nosuch\n failed\n") != nullptr);
  KEXPECT(rd.q->elevator == before);
}

}  // namespace zelvo
