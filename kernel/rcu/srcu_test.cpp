// Sleepable RCU: grace periods that wait for the domain's readers, the
// callback batches, clean-up with readers inside, and the SRCU notifier
// chains built on it.
#include <zelvo/init.h>
#include <zelvo/ktest.h>
#include <zelvo/notifier.h>
#include <zelvo/srcu.h>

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
    KEXPECT_EQ(d->work_pending, 0);
  }
}

KTEST(srcu, a_reader_holds_up_the_grace_period_until_it_leaves) {
  domain d;
  KASSERT(d.ok());
  int ran = 0;
  counted_cb cb{{}, &ran};
  int idx = srcu_read_lock(d.get());
  call_srcu(d.get(), &cb.head, count_cb);
  KEXPECT_EQ(d->work_pending, 1);
  for (int i = 0; i < 10; ++i) process_srcu(d.get());
  KEXPECT_EQ(ran, 0);
  // Readers that enter after the flip use the other slot and hold nothing
  // up.
  int later = srcu_read_lock(d.get());
  KEXPECT(later != idx);
  srcu_read_unlock(d.get(), later);
  srcu_read_unlock(d.get(), idx);
  for (int i = 0; i < 3 && !ran; ++i) process_srcu(d.get());
  KEXPECT_EQ(ran, 1);
  process_srcu(d.get());
  KEXPECT_EQ(d->running, 0);
}

KTEST(srcu, ready_callbacks_run_ten_per_processing_run) {
  domain d;
  KASSERT(d.ok());
  int ran = 0;
  counted_cb cbs[25];
  for (auto& cb : cbs) {
    cb.count = &ran;
    call_srcu(d.get(), &cb.head, count_cb);
  }
  int expected[] = {10, 20, 25};
  for (int n : expected) {
    KEXPECT(d->work_pending);
    d->work_pending = 0;
    process_srcu(d.get());
    KEXPECT_EQ(ran, n);
  }
  KEXPECT_EQ(d->work_pending, 0);
  KEXPECT_EQ(d->running, 0);
}

KTEST(srcu, a_waiter_behind_queued_callbacks_runs_them_too) {
  domain d;
  KASSERT(d.ok());
  int ran = 0;
  counted_cb cbs[3];
  for (auto& cb : cbs) {
    cb.count = &ran;
    call_srcu(d.get(), &cb.head, count_cb);
  }
  srcu_barrier(d.get());
  KEXPECT_EQ(ran, 3);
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
