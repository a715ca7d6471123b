// Sleepable RCU: grace periods that wait for the domain's readers, the
// callback batches, clean-up with readers inside, and the SRCU notifier
// chains built on it.
#include <zelvo/init.h>
#include <zelvo/ktest.h>
#include <zelvo/notifier.h>
#include <zelvo/srcu.h>
#include <zelvo/idr.h>
#include <zelvo/workqueue.h>

#include "../ktest_tasks.h"

namespace zelvo {
namespace {

struct counted_cb {
  rcu_head head;
  int* count;
};

void count_cb(rcu_head* head) { ++*container_of(head, counted_cb, head)->count; }

class domain {
 public:
  domain() { init_ok_ = init_srcu_struct(&sp_) == 0; }
  ~domain() {
    if (sp_.per_cpu_ref) cleanup_srcu_struct(&sp_);
  }
  bool ok() const { return init_ok_; }
  srcu_struct* operator->() { return &sp_; }
  srcu_struct* get() { return &sp_; }

 private:
  srcu_struct sp_;
  bool init_ok_;
};

KTEST(srcu, an_idle_domain_finishes_a_grace_period_in_the_caller) {
  domain d;
  KASSERT(d.ok());
  for (int i = 1; i <= 3; ++i) {
    synchronize_srcu(d.get());
    // One flip per grace period, and the processing handed back idle.
    KEXPECT_EQ(srcu_batches_completed(d.get()), static_cast<u32>(i));
    KEXPECT_EQ(d->running, 0);
    KEXPECT(!delayed_work_pending(&d->work));
  }
}

// The workqueues and their first workers, once, as the early initcall does.
void workqueues_up() {
  ktest::tasks_up();
  idr_init_cache();
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  if (!system_wq) KASSERT(ktest::run_in_thread([] { init_workqueues(); }, 200000, ktest::tick_once));
}

// Runs body in a thread while a jiffy passes each time the test gets the
// processor back, then waits until the domain's work item is idle.
template <typename Body> void with_workers(domain& d, Body body) {
  KASSERT(ktest::run_in_thread(
      [&] {
        body();
        for (int i = 0; i < 100 && __atomic_load_n(&d->running, __ATOMIC_RELAXED); ++i) schedule_timeout_uninterruptible(1);
        KEXPECT_EQ(d->running, 0);
        flush_delayed_work(&d->work);
      },
      200000, ktest::tick_once));
}

void sleep_until(bool (*cond)(void*), void* arg, int jiffies_max) {
  for (int i = 0; i < jiffies_max && !cond(arg); ++i) schedule_timeout_uninterruptible(1);
}

KTEST(srcu, a_reader_holds_up_callbacks_until_it_leaves) {
  workqueues_up();
  domain d;
  KASSERT(d.ok());
  int ran = 0;
  counted_cb cb{{}, &ran};
  with_workers(d, [&] {
    int idx = srcu_read_lock(d.get());
    call_srcu(d.get(), &cb.head, count_cb);
    schedule_timeout_uninterruptible(10);
    KEXPECT_EQ(ran, 0);
    // The work item keeps retrying while the reader is inside.
    KEXPECT(delayed_work_pending(&d->work));
    // Readers that enter after the flip use the other slot and hold
    // nothing up.
    int later = srcu_read_lock(d.get());
    KEXPECT(later != idx);
    srcu_read_unlock(d.get(), later);
    srcu_read_unlock(d.get(), idx);
    sleep_until([](void* n) { return *static_cast<int*>(n) != 0; }, &ran, 10);
    KEXPECT_EQ(ran, 1);
  });
}

struct stamped_cb {
  rcu_head head;
  u32 at;  // jiffies when it ran, 0 before
};

void stamp_cb(rcu_head* head) { container_of(head, stamped_cb, head)->at = jiffies; }

KTEST(srcu, ready_callbacks_run_ten_per_run_a_jiffy_apart) {
  workqueues_up();
  domain d;
  KASSERT(d.ok());
  static stamped_cb cbs[25];
  with_workers(d, [&] {
    for (auto& cb : cbs) {
      cb.at = 0;
      call_srcu(d.get(), &cb.head, stamp_cb);
    }
    sleep_until([](void*) { return cbs[24].at != 0; }, nullptr, 20);
  });
  // Runs of 10, 10 and 5, each in a later jiffy than the one before.
  int firsts[] = {0, 10, 20};
  for (int run = 0; run < 3; ++run) {
    int first = firsts[run], last = run == 2 ? 24 : first + 9;
    KEXPECT(cbs[first].at != 0);
    KEXPECT_EQ(cbs[last].at, cbs[first].at);
    if (run > 0) KEXPECT(time_after(cbs[first].at, cbs[first - 1].at));
  }
}

KTEST(srcu, a_waiter_behind_queued_callbacks_waits_for_the_work_item) {
  workqueues_up();
  domain d;
  KASSERT(d.ok());
  int ran = 0;
  counted_cb cbs[3];
  with_workers(d, [&] {
    for (auto& cb : cbs) {
      cb.count = &ran;
      call_srcu(d.get(), &cb.head, count_cb);
    }
    srcu_barrier(d.get());
    KEXPECT_EQ(ran, 3);
  });
}

KTEST(srcu, before_the_workqueues_exist_a_waiter_processes_the_domain_itself) {
  workqueue* saved = system_wq;
  system_wq = nullptr;
  domain d;
  KASSERT(d.ok());
  int ran = 0;
  counted_cb cbs[12];
  for (auto& cb : cbs) {
    cb.count = &ran;
    call_srcu(d.get(), &cb.head, count_cb);
  }
  KEXPECT(!delayed_work_pending(&d->work));
  srcu_barrier(d.get());
  KEXPECT_EQ(ran, 12);
  KEXPECT_EQ(d->running, 0);
  system_wq = saved;
}

KTEST(srcu, cleanup_with_a_reader_inside_keeps_the_counters) {
  domain d;
  KASSERT(d.ok());
  int idx = srcu_read_lock(d.get());
  srcu_struct_array* counters = d->per_cpu_ref;
  cleanup_srcu_struct(d.get());
  KEXPECT(d->per_cpu_ref == counters);
  srcu_read_unlock(d.get(), idx);
  cleanup_srcu_struct(d.get());
  KEXPECT(d->per_cpu_ref == nullptr);
}

// ---- SRCU notifier chains --------------------------------------------------------

int order[4];
int norder;

struct tagged {
  notifier_block nb;
  int tag;
};

int record(notifier_block* nb, u32, void*) {
  order[norder++] = reinterpret_cast<tagged*>(nb)->tag;
  return NOTIFY_OK;
}

KTEST(srcu, notifier_chains_call_by_priority_and_wait_out_removals) {
  u32 saved = system_state;
  system_state = SYSTEM_RUNNING;
  srcu_notifier_head chain;
  srcu_init_notifier_head(&chain);
  tagged a{{record, nullptr, 0}, 1}, b{{record, nullptr, 10}, 2}, c{{record, nullptr, 0}, 3};
  tagged* blocks[] = {&a, &b, &c};
  for (tagged* t : blocks) KEXPECT_EQ(srcu_notifier_chain_register(&chain, &t->nb), 0);
  norder = 0;
  int calls = 0;
  KEXPECT_EQ(__srcu_notifier_call_chain(&chain, 1, nullptr, 2, &calls), NOTIFY_OK);
  KEXPECT_EQ(calls, 2);
  norder = 0;
  KEXPECT_EQ(srcu_notifier_call_chain(&chain, 1, nullptr), NOTIFY_OK);
  KEXPECT_EQ(norder, 3);
  KEXPECT_EQ(order[0], 2);
  KEXPECT_EQ(order[1], 1);
  KEXPECT_EQ(order[2], 3);
  u32 completed = srcu_batches_completed(&chain.srcu);
  KEXPECT_EQ(srcu_notifier_chain_unregister(&chain, &b.nb), 0);
  KEXPECT(srcu_batches_completed(&chain.srcu) != completed);
  KEXPECT_EQ(srcu_notifier_chain_unregister(&chain, &b.nb), -2);
  cleanup_srcu_struct(&chain.srcu);
  system_state = saved;
}

}  // namespace
}  // namespace zelvo
