// Barriers with the second CPU running its idle loop: callbacks queued
// there must have run before a barrier called on CPU 0 returns.
#include "../sched/ktest_cpu1.h"
#include "tree.h"

#include <zelvo/ktest.h>
#include <zelvo/smp.h>

namespace zelvo {
namespace {

struct cpu_cb {
  rcu_head head;
  int ran_on;  // -1 until the callback ran
};

void note_cpu(rcu_head* head) {
  auto* cb = container_of(head, cpu_cb, head);
  __atomic_store_n(&cb->ran_on, smp_processor_id(), __ATOMIC_RELEASE);
}

struct queue_job {
  cpu_cb* cb;
  call_rcu_func_t queue;
};

// Runs on CPU 1 through a cross-CPU call: the callback goes on its list.
void queue_here(void* arg) {
  auto* job = static_cast<queue_job*>(arg);
  job->queue(&job->cb->head, note_cpu);
}

KTEST(rcu_barrier, waits_for_callbacks_queued_on_the_other_cpu) {
  ktest::with_cpu1([] {
    struct {
      call_rcu_func_t queue;
      void (*barrier)();
    } flavors[] = {{call_rcu_sched, rcu_barrier}, {call_rcu_bh, rcu_barrier_bh}};
    for (auto& f : flavors) {
      static cpu_cb cb;
      cb.ran_on = -1;
      queue_job job{&cb, f.queue};
      KASSERT_EQ(smp_call_function_single(1, queue_here, &job, 1), 0);
      f.barrier();
      KEXPECT_EQ(__atomic_load_n(&cb.ran_on, __ATOMIC_ACQUIRE), 1);
    }
  });
}

}  // namespace
}  // namespace zelvo
