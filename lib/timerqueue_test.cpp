#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>
#include <zelvo/timerqueue.h>

namespace zelvo {
namespace {

struct queue_fixture {
  timerqueue_head head;
  timerqueue_node t[4];
  queue_fixture(const ktime_t (&times)[4]) {
    timerqueue_init_head(&head);
    for (int i = 0; i < 4; i++) {
      timerqueue_init(&t[i]);
      t[i].expires = times[i];
      timerqueue_add(&head, &t[i]);
    }
  }
};

KTEST(timerqueue, equal_expiries_keep_insertion_order) {
  queue_fixture q({ktime_set(2, 0), ktime_set(1, 5), ktime_set(2, 0), ktime_set(1, 5)});
  KEXPECT(timerqueue_getnext(&q.head) == &q.t[1]);
  const int order[] = {1, 3, 0, 2};
  timerqueue_node* n = timerqueue_getnext(&q.head);
  for (int i = 0; i < 4; i++, n = timerqueue_iterate_next(n)) KEXPECT(n == &q.t[order[i]]);
  KEXPECT(n == nullptr);
  KEXPECT(timerqueue_iterate_next(nullptr) == nullptr);
}

KTEST(timerqueue, removing_earliest_moves_to_next) {
  // The nanoseconds half orders as unsigned: 0x80000000 ns sorts after 1 ns.
  queue_fixture q({ktime_set(0, static_cast<s32>(0x80000000u)), ktime_set(0, 1), ktime_set(-1, 0), ktime_set(3, 0)});
  KEXPECT(timerqueue_getnext(&q.head) == &q.t[2]);
  const int removal[] = {2, 1, 0, 3};
  const int next_after[] = {1, 0, 3, -1};
  for (int i = 0; i < 4; i++) {
    timerqueue_del(&q.head, &q.t[removal[i]]);
    KEXPECT(RB_EMPTY_NODE(&q.t[removal[i]].node));
    timerqueue_node* want = next_after[i] < 0 ? nullptr : &q.t[next_after[i]];
    KEXPECT(timerqueue_getnext(&q.head) == want);
  }
  KEXPECT(RB_EMPTY_ROOT(&q.head.head));
}

KTEST(timerqueue, misuse_warns_and_keeps_queue_intact) {
  queue_fixture q({ktime_set(1, 0), ktime_set(2, 0), ktime_set(3, 0), ktime_set(4, 0)});
  timerqueue_del(&q.head, &q.t[1]);
  u64 mark = ktest::log_mark();
  timerqueue_del(&q.head, &q.t[1]);  // already out: warned, nothing touched
  KEXPECT(strstr(ktest::log_since(mark), "timerqueue.cpp") != nullptr);
  int n = 0;
  for (timerqueue_node* t = timerqueue_getnext(&q.head); t; t = timerqueue_iterate_next(t)) n++;
  KEXPECT_EQ(n, 3);
}

}  // namespace
}  // namespace zelvo
