#include "ktest_cpu1.h"

#include <zelvo/cpu.h>
#include <zelvo/errno.h>

namespace zelvo {
namespace {

using ktest::run_in_thread;
using namespace sched_test;

cpumask mask_of(u32 bits) { return cpumask{{bits}}; }

int never_runs(void*) { exit_current(); }

KTEST(sched_migration, refused_and_unchanged_affinity) {
  setup();
  test_thread t;
  task_struct* p = spawn(&t, never_runs, nullptr);
  cpumask all = mask_of(0x3), only0 = mask_of(0x1), only1 = mask_of(0x2), none = mask_of(0);
  KEXPECT_EQ(set_cpus_allowed_ptr(p, &all), 0);  // the same mask
  // No active CPU in the mask (CPU 1 is down): refused, mask kept.
  KEXPECT_EQ(set_cpus_allowed_ptr(p, &only1), -EINVAL);
  KEXPECT_EQ(set_cpus_allowed_ptr(p, &none), -EINVAL);
  KEXPECT_EQ(p->cpus_allowed.bits[0], 0x3u);
  KEXPECT_EQ(set_cpus_allowed_ptr(p, &only0), 0);
  KEXPECT_EQ(p->cpus_allowed.bits[0], 0x1u);
  KEXPECT_EQ(p->nr_cpus_allowed, 1);
  // Another task bound to its CPU keeps its mask.
  p->flags |= TASK_F_THREAD_BOUND;
  KEXPECT_EQ(set_cpus_allowed_ptr(p, &all), -EINVAL);
  KEXPECT_EQ(p->cpus_allowed.bits[0], 0x1u);
  release(&t);
}

KTEST(sched_migration, fallback_widens_the_mask_when_no_cpu_is_left) {
  setup();
  test_thread t;
  task_struct* p = spawn(&t, never_runs, nullptr);
  cpumask only1 = mask_of(0x2);
  do_set_cpus_allowed(p, &only1);
  KEXPECT_EQ(select_fallback_rq(1, p), 0);
  KEXPECT(cpumask_test_cpu(0, &p->cpus_allowed));
  KEXPECT_EQ(p->nr_cpus_allowed, cpumask_weight(cpu_possible_mask));
  release(&t);
}

KTEST(sched_migration, cpu_callbacks_keep_active_mask_and_queue_state) {
  setup();
  void* cpu1 = reinterpret_cast<void*>(uintptr_t{1});
  struct {
    int (*callback)(notifier_block*, u32, void*);
    u32 action;
    int result;
    bool active_after;  // CPU 1: inactive before sched_cpu_active, active before sched_cpu_inactive
  } cases[] = {
      {sched_cpu_active, CPU_STARTING, NOTIFY_OK, true},
      {sched_cpu_active, CPU_STARTING_FROZEN, NOTIFY_OK, true},
      {sched_cpu_active, CPU_DOWN_FAILED, NOTIFY_OK, true},
      {sched_cpu_active, CPU_ONLINE, NOTIFY_DONE, false},
      {sched_cpu_inactive, CPU_DOWN_PREPARE, NOTIFY_OK, false},
      {sched_cpu_inactive, CPU_STARTING, NOTIFY_DONE, true},
  };
  for (auto& c : cases) {
    set_cpu_active(1, c.callback == sched_cpu_inactive);
    KEXPECT_EQ(c.callback(nullptr, c.action, cpu1), c.result);
    KEXPECT_EQ(cpu_active(1), c.active_after);
  }
  set_cpu_active(1, false);

  // Up-prepare takes the global fold time; online brings the queue online
  // in its root domain.
  rq* rq = cpu_rq(1);
  u32 saved_update = rq->calc_load_update;
  rq->calc_load_update = 0;
  KEXPECT_EQ(migration_call(nullptr, CPU_UP_PREPARE, cpu1), NOTIFY_OK);
  KEXPECT_EQ(rq->calc_load_update, calc_load_update);
  rq->calc_load_update = saved_update;
  KEXPECT(!rq->online);
  KEXPECT_EQ(migration_call(nullptr, CPU_ONLINE_FROZEN, cpu1), NOTIFY_OK);
  KEXPECT(rq->online);
  KEXPECT(cpumask_test_cpu(1, &rq->rd->online));
  _raw_spin_lock_irq(&rq->lock);
  set_rq_offline(rq);
  spin_unlock_irq(&rq->lock);
  update_max_interval();
}

struct sleeper_state {
  int cpu;   // where it last ran
  bool go;   // set to let it finish
  bool looped;
};

int sleeper(void* arg) {
  auto* s = static_cast<sleeper_state*>(arg);
  while (!__atomic_load_n(&s->go, __ATOMIC_ACQUIRE)) {
    set_current_state(TASK_INTERRUPTIBLE);
    __atomic_store_n(&s->looped, true, __ATOMIC_RELEASE);
    if (!__atomic_load_n(&s->go, __ATOMIC_ACQUIRE)) schedule();
    __set_current_state(TASK_RUNNING);
  }
  __atomic_store_n(&s->cpu, smp_processor_id(), __ATOMIC_RELEASE);
  return 0;
}

KTEST(sched_migration, running_and_sleeping_tasks_move_to_allowed_cpus) {
  ktest::with_stopping_cpu1([] {
    (void)KEXPECT(run_in_thread([] {
      // The caller itself, running: its CPU's stopper moves it.
      cpumask only1 = mask_of(0x2), only0 = mask_of(0x1);
      (void)KEXPECT_EQ(smp_processor_id(), 0);
      (void)KEXPECT_EQ(set_cpus_allowed_ptr(get_current(), &only1), 0);
      (void)KEXPECT_EQ(smp_processor_id(), 1);
      (void)KEXPECT_EQ(set_cpus_allowed_ptr(get_current(), &only0), 0);
      (void)KEXPECT_EQ(smp_processor_id(), 0);

      // A sleeping task stays where it is until its next wake-up.
      static sleeper_state s;
      s = {-1, false, false};
      task_struct* k = kthread_create(sleeper, &s, "sleeper");
      (void)KEXPECT(!IS_ERR(k));
      cpumask all = mask_of(0x3);
      set_cpus_allowed_ptr(k, &only0);
      wake_up_process(k);
      // Asleep in its loop (not just started or passing through).
      (void)KEXPECT(ktest::driver_wait([&] { return s.looped && wait_task_inactive(k, TASK_INTERRUPTIBLE); }));
      (void)KEXPECT_EQ(task_cpu(k), 0);
      (void)KEXPECT_EQ(set_cpus_allowed_ptr(k, &only1), 0);
      (void)KEXPECT_EQ(task_cpu(k), 0);
      get_task_struct(k);
      __atomic_store_n(&s.go, true, __ATOMIC_RELEASE);
      wake_up_process(k);
      (void)KEXPECT(ktest::driver_wait([&] { return __atomic_load_n(&s.cpu, __ATOMIC_ACQUIRE) >= 0; }));
      (void)KEXPECT_EQ(s.cpu, 1);
      (void)KEXPECT_EQ(set_cpus_allowed_ptr(k, &all), 0);
      put_task_struct(k);
    }));
  });
}

}  // namespace
}  // namespace zelvo
