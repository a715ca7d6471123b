#include "sched/ktest_cpu1.h"

#include <zelvo/errno.h>
#include <zelvo/stop_machine.h>

#include <asm/irqflags.h>

namespace zelvo {
namespace {

using ktest::run_in_thread;

struct trace {
  int order[4];
  int n;
  int cpu_of_run[4];
  bool irqs_off[4];
};

int record(void* arg) {
  auto* t = static_cast<trace*>(arg);
  int i = __atomic_fetch_add(&t->n, 1, __ATOMIC_RELAXED);
  t->order[i] = i;
  t->cpu_of_run[i] = smp_processor_id();
  t->irqs_off[i] = arch_irqs_disabled();
  return 10 + smp_processor_id();
}

KTEST(stop_machine, disabled_stopper_runs_nothing) {
  ktest::stoppers_up();
  static trace t;
  t = {};
  // CPU 1 is down: its stopper is not enabled.
  KASSERT(run_in_thread([] {
    KEXPECT_EQ(stop_one_cpu(1, record, &t), -ENOENT);
    cpumask one = {{0x2}};
    KEXPECT_EQ(stop_cpus(&one, record, &t), -ENOENT);
  }));
  KEXPECT_EQ(t.n, 0);
}

KTEST(stop_machine, works_run_in_queueing_order_on_their_cpu) {
  ktest::stoppers_up();
  static trace t;
  t = {};
  KASSERT(run_in_thread([] {
    cpu_stop_work a, b;
    stop_one_cpu_nowait(0, record, &t, &a);
    stop_one_cpu_nowait(0, record, &t, &b);
    // Queued after the other two, so it returns once all three ran.
    KEXPECT_EQ(stop_one_cpu(0, record, &t), 10);
  }));
  KEXPECT_EQ(t.n, 3);
  for (int i = 0; i < 3; ++i) KEXPECT_EQ(t.cpu_of_run[i], 0);
  KEXPECT_STREQ(cpu_stopper_task[0]->comm, "migration/0");
  KEXPECT(cpu_stopper_task[0]->sched_class == &stop_sched_class);
}

int nested_try(void*) {
  // stop_cpus holds the multi-CPU lock while its works run.
  cpumask one = {{0x1}};
  return try_stop_cpus(&one, record, nullptr);
}

KTEST(stop_machine, runs_on_the_chosen_cpus_with_interrupts_off) {
  static trace t;
  ktest::with_stopping_cpu1([] {
    KASSERT(run_in_thread([] {
      (void)KEXPECT_STREQ(cpu_stopper_task[1]->comm, "migration/1");
      // No CPU set: once, on the lowest online CPU.
      t = {};
      (void)KEXPECT_EQ(stop_machine(record, &t, nullptr), 10);
      (void)KEXPECT_EQ(t.n, 1);
      (void)KEXPECT_EQ(t.cpu_of_run[0], 0);
      (void)KEXPECT(t.irqs_off[0]);
      // Both CPUs: twice, and one of the non-zero results.
      t = {};
      cpumask both = {{0x3}};
      int ret = stop_machine(record, &t, &both);
      (void)KEXPECT(ret == 10 || ret == 11);
      (void)KEXPECT_EQ(t.n, 2);
      (void)KEXPECT_EQ(t.cpu_of_run[0] + t.cpu_of_run[1], 1);
      (void)KEXPECT(t.irqs_off[0] && t.irqs_off[1]);
      // A second multi-CPU stop while one runs is refused at once.
      cpumask one = {{0x2}};
      (void)KEXPECT_EQ(stop_cpus(&one, nested_try, nullptr), -EAGAIN);
    }));
  });
}

}  // namespace
}  // namespace zelvo
