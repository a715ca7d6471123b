#include "ktest_cpu1.h"
#include "ktest_domains.h"

#include <asm/irqflags.h>

namespace zelvo {
namespace {

using ktest::driver_wait;
using ktest::run_in_thread;
using namespace sched_test;

struct spinner_state {
  int rest_on;  // the CPU on which it goes to sleep (-1: none)
  int cpu;      // where it runs
};
spinner_state running_one, pinned_one;

// Keeps its CPU busy, passing rescheduling points, until it reaches the CPU
// it rests on or is told to stop.
int spinner(void* arg) {
  auto* s = static_cast<spinner_state*>(arg);
  while (!kthread_should_stop()) {
    int cpu = smp_processor_id();
    __atomic_store_n(&s->cpu, cpu, __ATOMIC_RELEASE);
    if (cpu == s->rest_on) {
      set_current_state(TASK_INTERRUPTIBLE);
      if (!kthread_should_stop()) schedule();
      __set_current_state(TASK_RUNNING);
    }
    cond_resched();
    zs_checkpoint();
  }
  return 0;
}

int active_balance_of(int cpu) {
  rq* r = cpu_rq(cpu);
  u32 flags = _raw_spin_lock_irqsave(&r->lock);
  int active = r->active_balance;
  _raw_spin_unlock_irqrestore(&r->lock, flags);
  return active;
}

void periodic_pass_on_cpu0() {
  cpu_rq(0)->sd->last_balance = jiffies - 1000;
  cpu_rq(0)->idle_balance = 1;
  u32 flags = arch_local_irq_save();
  run_rebalance_domains(nullptr);
  arch_local_irq_restore(flags);
}

KTEST(sched_balance, running_task_is_pushed_after_repeated_failures) {
  ktest::with_stopping_cpu1([] {
    auto body = [] {
      cpumask only0 = mask_of(0x1), only1 = mask_of(0x2), all = mask_of(0x3);
      KEXPECT_EQ(set_cpus_allowed_ptr(get_current(), &only0), 0);  // this driver balances for CPU 0
      domains_guard g(0x3, nullptr, false);
      // Only CPU 0 balances; wake-ups to CPU 1 keep taking its queue's lock.
      cpu_attach_domain(nullptr, cpu_rq(0)->rd, 1);
      sd_llc_id[1] = sd_llc_id[0];
      running_one = {0, -1};
      pinned_one = {-1, -1};
      task_struct* pinned = kthread_create(spinner, &pinned_one, "pinned");
      task_struct* mover = kthread_create(spinner, &running_one, "mover");
      KASSERT(!IS_ERR(pinned) && !IS_ERR(mover));
      set_cpus_allowed_ptr(pinned, &only1);
      set_cpus_allowed_ptr(mover, &only1);
      wake_up_process(mover);
      KEXPECT(driver_wait([] { return __atomic_load_n(&running_one.cpu, __ATOMIC_ACQUIRE) == 1; }));
      // The other one is far behind in virtual time: it waits queued, and
      // the mover keeps CPU 1 (no tick there) whenever it reschedules.
      KEXPECT(wait_task_inactive(pinned, TASK_UNINTERRUPTIBLE));
      pinned->se.vruntime += 1ull << 40;
      wake_up_process(pinned);
      do_set_cpus_allowed(mover, &all);
      KEXPECT_EQ(cpu_rq(1)->curr, mover);
      KEXPECT_EQ(cpu_rq(1)->nr_running, 2u);
      sched_domain* sd = cpu_rq(0)->sd;
      // The running task cannot be pulled and the other may not leave.
      for (u32 pass = 1; pass <= sd->cache_nice_tries + 2; ++pass) {
        for (u32& load : cpu_rq(1)->cpu_load) load = cpu_rq(1)->load.weight;
        periodic_pass_on_cpu0();
        KEXPECT_EQ(sd->nr_balance_failed, pass);
      }
      for (u32& load : cpu_rq(1)->cpu_load) load = cpu_rq(1)->load.weight;
      periodic_pass_on_cpu0();
      KEXPECT_EQ(sd->nr_balance_failed, sd->cache_nice_tries + 1);
      // CPU 1's stopper pushes the running task here.
      KEXPECT(driver_wait([] { return __atomic_load_n(&running_one.cpu, __ATOMIC_ACQUIRE) == 0; }));
      KEXPECT_EQ(task_cpu(pinned), 1);
      // The mover may run here before the stopper, which dropped this
      // queue's lock first, has cleared its flag under CPU 1's.
      KEXPECT(driver_wait([] { return active_balance_of(1) == 0; }));
      kthread_stop(mover);
      kthread_stop(pinned);
    };
    KEXPECT(run_in_thread(body));
  });
}

}  // namespace
}  // namespace zelvo
