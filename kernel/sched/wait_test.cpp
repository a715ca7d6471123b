#include "sched_test_util.h"

#include <zelvo/completion.h>
#include <zelvo/wait.h>

namespace zelvo {
namespace {

using namespace sched_test;

// ---- The exclusive-wake rule, with recording wake functions ----------------

struct recorder {
  waitqueue_entry entry;
  int calls;
  int answer;  // what the wake function returns
};

int record_wake(waitqueue_entry* wait, u32, int, void*) {
  recorder* r = container_of(wait, recorder, entry);
  r->calls++;
  return r->answer;
}

KTEST(wait_queue, exclusive_entries_limit_the_wake_up) {
  struct {
    int nr_exclusive;
    int first_exclusive_answer;
    int expected_calls[5];  // three non-exclusive entries, then two exclusive
  } cases[] = {
      {1, 1, {1, 1, 1, 1, 0}},  // wake-one: every non-exclusive, the first exclusive
      {0, 1, {1, 1, 1, 1, 1}},  // 0 wakes all
      {1, 0, {1, 1, 1, 1, 1}},  // a declining exclusive entry does not count
      {2, 1, {1, 1, 1, 1, 1}},
  };
  for (auto& c : cases) {
    waitqueue_head q;
    init_waitqueue_head(&q);
    recorder r[5] = {};
    for (int i = 0; i < 5; ++i) {
      r[i].entry.func = record_wake;
      r[i].answer = 1;
      INIT_LIST_HEAD(&r[i].entry.task_list);
    }
    r[3].answer = c.first_exclusive_answer;
    add_wait_queue_exclusive(&q, &r[3].entry);
    add_wait_queue_exclusive(&q, &r[4].entry);
    for (int i = 2; i >= 0; --i) add_wait_queue(&q, &r[i].entry);
    __wake_up(&q, TASK_NORMAL, c.nr_exclusive, nullptr);
    for (int i = 0; i < 5; ++i) KEXPECT_EQ(r[i].calls, c.expected_calls[i]);
  }
}

// ---- Sleeping tasks on a queue ------------------------------------------------

struct queue_waiters {
  waitqueue_head q;
  int released;  // how many waiters may pass
  int passed;
  int exited;
};

int exclusive_waiter(void* arg) {
  auto* s = static_cast<queue_waiters*>(arg);
  waitqueue_entry wait;
  init_waitqueue_entry_autoremove(&wait);
  for (;;) {
    prepare_to_wait_exclusive(&s->q, &wait, TASK_UNINTERRUPTIBLE);
    if (s->passed < s->released) break;
    schedule();
  }
  finish_wait(&s->q, &wait);
  s->passed++;
  s->exited++;
  exit_current();
}

KTEST(wait_queue, wake_up_wakes_one_exclusive_sleeper) {
  setup();
  queue_waiters s{};
  init_waitqueue_head(&s.q);
  test_thread t[3];
  for (auto& th : t) wake_up_new_task(spawn(&th, exclusive_waiter, &s));
  schedule();
  KEXPECT_EQ(s.passed, 0);
  for (int round = 1; round <= 3; ++round) {
    s.released = round;
    wake_up(&s.q);
    schedule();
    KEXPECT_EQ(s.passed, round);  // exactly one more each time
  }
  KEXPECT(!waitqueue_active(&s.q));
  for (auto& th : t) release(&th);
}

// ---- Completions ----------------------------------------------------------------

KTEST(completion, counts_and_timeouts_without_sleeping) {
  setup();
  completion x;
  init_completion(&x);
  complete(&x);
  complete(&x);
  KEXPECT(completion_done(&x));
  KEXPECT(try_wait_for_completion(&x));
  KEXPECT(try_wait_for_completion(&x));
  KEXPECT(!try_wait_for_completion(&x));
  // Done already: the full timeout comes back, or 1 for a timeout of 0.
  complete(&x);
  KEXPECT_EQ(wait_for_completion_timeout(&x, 50), 50ul);
  complete(&x);
  KEXPECT_EQ(wait_for_completion_timeout(&x, 0), 1ul);
  complete_all(&x);
  for (int i = 0; i < 5; ++i) wait_for_completion(&x);
  KEXPECT(completion_done(&x));
}

KTEST(completion, interruptible_wait_and_pending_signal) {
  setup();
  completion x;
  init_completion(&x);
  thread_info* ti = current_thread_info();
  set_ti_thread_flag(ti, TIF_SIGPENDING);
  // Nothing done: the signal ends the wait before any sleep.
  KEXPECT_EQ(wait_for_completion_interruptible(&x), -512);
  // An uninterruptible-but-killable wait ignores a signal that is not fatal.
  complete(&x);
  KEXPECT_EQ(wait_for_completion_killable(&x), 0);
  // Done already: consumed even though a signal is pending.
  complete(&x);
  KEXPECT_EQ(wait_for_completion_interruptible(&x), 0);
  KEXPECT(!completion_done(&x));
  clear_ti_thread_flag(ti, TIF_SIGPENDING);
}

struct completer_state {
  completion* x;
  bool done;
};

int waiter_on_completion(void* arg) {
  auto* s = static_cast<completer_state*>(arg);
  wait_for_completion(s->x);
  s->done = true;
  exit_current();
}

KTEST(completion, sleeper_is_woken_by_complete) {
  setup();
  completion x;
  init_completion(&x);
  test_thread t;
  completer_state s{&x, false};
  task_struct* p = spawn(&t, waiter_on_completion, &s);
  wake_up_new_task(p);
  schedule();
  KEXPECT(!s.done);
  KEXPECT_EQ(p->state, TASK_UNINTERRUPTIBLE);
  complete(&x);
  KEXPECT(run_until([&] { return s.done; }));
  KEXPECT(!completion_done(&x));  // the waiter consumed it
  release(&t);
}

// ---- Bit waits -------------------------------------------------------------------

KTEST(wait_bit, wake_up_bit_wakes_only_its_word_and_bit) {
  setup();
  // Two words whose (word, bit) pairs share one queue, by hand.
  u32 words[2] = {1, 1};
  waitqueue_head q;
  init_waitqueue_head(&q);
  task_struct sleepers[3] = {};
  wait_bit_queue wb[3];
  u32* keys[3] = {&words[0], &words[1], &words[0]};
  int bits[3] = {0, 0, 1};
  for (int i = 0; i < 3; ++i) {
    sleepers[i].state = TASK_UNINTERRUPTIBLE;
    wb[i].key = wait_bit_key{keys[i], bits[i]};
    wb[i].wait.flags = 0;
    wb[i].wait.private_ = &sleepers[i];
    wb[i].wait.func = wake_bit_function;
    INIT_LIST_HEAD(&wb[i].wait.task_list);
    add_wait_queue(&q, &wb[i].wait);
  }
  // The bit is still set: nobody wakes.
  __wake_up_bit(&q, &words[0], 0);
  KEXPECT_EQ(sleepers[0].state, TASK_UNINTERRUPTIBLE);
  words[0] = 0;
  __wake_up_bit(&q, &words[0], 0);
  KEXPECT_EQ(sleepers[0].state, TASK_RUNNING);
  KEXPECT_EQ(sleepers[1].state, TASK_UNINTERRUPTIBLE);  // other word
  KEXPECT_EQ(sleepers[2].state, TASK_UNINTERRUPTIBLE);  // other bit
  KEXPECT(list_empty(&wb[0].wait.task_list));
  remove_wait_queue(&q, &wb[1].wait);
  remove_wait_queue(&q, &wb[2].wait);
}

int give_up(u32*) { return -4; }

KTEST(wait_bit, lock_bit_is_taken_or_the_action_gives_up) {
  setup();
  u32 word = 0;
  KEXPECT_EQ(out_of_line_wait_on_bit_lock(&word, 3, give_up, TASK_UNINTERRUPTIBLE), 0);
  KEXPECT_EQ(word, 8u);
  KEXPECT_EQ(out_of_line_wait_on_bit_lock(&word, 3, give_up, TASK_UNINTERRUPTIBLE), -4);
  KEXPECT_EQ(out_of_line_wait_on_bit(&word, 3, give_up, TASK_UNINTERRUPTIBLE), -4);
  KEXPECT(!waitqueue_active(bit_waitqueue(&word, 3)));
  word = 0;
  KEXPECT_EQ(out_of_line_wait_on_bit(&word, 3, give_up, TASK_UNINTERRUPTIBLE), 0);
}

}  // namespace
}  // namespace zelvo
