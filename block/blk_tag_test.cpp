// Queue tags: the lowest free tag for each started request, the top two
// kept for synchronous requests, depth limits and resizing, and ending a
// tag that is not busy.
#include <zelvo/blkdev.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>

#include "blk_test_disk.h"

namespace zelvo {
namespace {

using blk_test::ram_disk;

// Requests on the queue's dispatch list, as a driver's request function
// sees them, ready to be tagged.
struct tagged_queue {
  ram_disk rd{64, "tg0"};
  static constexpr int MAX = 8;
  request* rqs[MAX]{};
  int n = 0;

  request* add(int rw) {
    request* rq = blk_get_request(rd.q, rw, GFP_KERNEL);
    rq->cmd_type = REQ_TYPE_FS;
    spin_lock_irq(rd.q->queue_lock);
    list_add_tail(&rq->queuelist, &rd.q->queue_head);
    spin_unlock_irq(rd.q->queue_lock);
    rqs[n++] = rq;
    return rq;
  }
  // The tag the request got, or -1 when none was free (it stays queued).
  int start(request* rq) {
    spin_lock_irq(rd.q->queue_lock);
    int busy = blk_queue_start_tag(rd.q, rq);
    spin_unlock_irq(rd.q->queue_lock);
    return busy ? -1 : rq->tag;
  }
  ~tagged_queue() {
    spin_lock_irq(rd.q->queue_lock);
    for (int i = 0; i < n; ++i) {
      if (blk_rq_tagged(rqs[i])) blk_queue_end_tag(rd.q, rqs[i]);
      list_del_init(&rqs[i]->queuelist);
      __blk_put_request(rd.q, rqs[i]);
    }
    // Started by hand, never completed through the driver's path.
    rd.q->in_flight[0] = rd.q->in_flight[1] = 0;
    spin_unlock_irq(rd.q->queue_lock);
  }
};

KTEST(blk_tag, asynchronous_requests_leave_the_top_two_tags_to_synchronous_ones) {
  static const struct {
    int depth;
    int rw[6];  // READ (synchronous) or WRITE (asynchronous); -1 ends
    int tags[6];
  } cases[] = {
      {4, {WRITE, WRITE, WRITE, READ, READ, READ}, {0, 1, -1, 2, 3, -1}},
      {2, {WRITE, WRITE, READ, READ, -1}, {0, -1, 1, -1}},  // 2 - 2 becomes 1
      {1, {WRITE, READ, -1}, {0, -1}},
  };
  for (const auto& c : cases) {
    tagged_queue t;
    KASSERT(blk_queue_init_tags(t.rd.q, c.depth, nullptr) == 0);
    KEXPECT(blk_queue_flag(t.rd.q, QF_TAGGED));
    for (int i = 0; i < 6 && c.rw[i] >= 0; ++i) {
      request* rq = t.add(c.rw[i]);
      KEXPECT_EQ(t.start(rq), c.tags[i]);
      if (c.tags[i] >= 0) KEXPECT(blk_queue_find_tag(t.rd.q, c.tags[i]) == rq);
    }
  }
}

KTEST(blk_tag, depths_are_bounded_and_resized) {
  tagged_queue t;
  u64 mark = ktest::log_mark();
  KASSERT(blk_queue_init_tags(t.rd.q, 300, nullptr) == 0);
  blk_queue_tag* bqt = t.rd.q->queue_tags;
  KEXPECT_EQ(bqt->max_depth, 256);
  KEXPECT(strstr(ktest::log_since(mark), "init_tag_map: adjusted depth to 256") != nullptr);
  request** index = bqt->tag_index;
  KEXPECT_EQ(blk_queue_resize_tags(t.rd.q, 8), 0);
  KEXPECT(bqt->tag_index == index);  // smaller: only the depth changes
  KEXPECT_EQ(bqt->max_depth, 8);
  request* rq = t.add(READ);
  KEXPECT_EQ(t.start(rq), 0);
  KEXPECT(blk_queue_find_tag(t.rd.q, 300) == nullptr);
  KEXPECT(blk_queue_find_tag(t.rd.q, -1) == nullptr);

  // A shared map cannot grow; an unshared one keeps its busy tags.
  blk_queue_tag* shared = blk_init_tags(4);
  ram_disk other(64, "tg1");
  KASSERT(blk_queue_init_tags(other.q, 4, shared) == 0);
  KEXPECT_EQ(atomic_read(&shared->refcnt), 2);
  KEXPECT_EQ(blk_queue_resize_tags(other.q, 16), -EBUSY);
  __blk_queue_free_tags(other.q);
  KEXPECT_EQ(atomic_read(&shared->refcnt), 1);
  KEXPECT_EQ(blk_queue_resize_tags(t.rd.q, 200), 0);
  KEXPECT(blk_queue_find_tag(t.rd.q, 0) == rq);
  blk_free_tags(shared);
  KEXPECT_EQ(blk_queue_resize_tags(other.q, 8), -ENXIO);
}

KTEST(blk_tag, ending_a_tag_that_is_not_busy_is_reported_and_changes_nothing) {
  tagged_queue t;
  KASSERT(blk_queue_init_tags(t.rd.q, 4, nullptr) == 0);
  request* rq = t.add(READ);
  KEXPECT_EQ(t.start(rq), 0);
  blk_queue_tag* bqt = t.rd.q->queue_tags;
  bqt->tag_map[0] = 0;  // as if it were cleared already
  u64 mark = ktest::log_mark();
  spin_lock_irq(t.rd.q->queue_lock);
  blk_queue_end_tag(t.rd.q, rq);
  spin_unlock_irq(t.rd.q->queue_lock);
  KEXPECT(strstr(ktest::log_since(mark), "blk_queue_end_tag: attempt to clear non-busy tag (0)") != nullptr);
  KEXPECT_EQ(rq->tag, -1);
  KEXPECT(!blk_rq_tagged(rq));
  KEXPECT_EQ(bqt->tag_map[0], 0u);
}

}  // namespace
}  // namespace zelvo
