// Moving tasks between CPUs: the one place a task's CPU changes, changes of
// the allowed CPUs, the forced move of a queued task through the stopper of
// its CPU, the fallback CPU of a task whose choice is unusable, and the
// scheduler's CPU callbacks that keep the active mask and the run queues'
// online state.
#include "sched.h"

#include <zelvo/racy.h>
#include <zelvo/bug.h>
#include <zelvo/cpu.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/notifier.h>
#include <zelvo/printk.h>
#include <zelvo/smp.h>
#include <zelvo/stop_machine.h>

#include <asm/irqflags.h>

namespace zelvo {

atomic_notifier_head task_migration_notifier;

int register_task_migration_notifier(notifier_block* nb) {
  return atomic_notifier_chain_register(&task_migration_notifier, nb);
}

void set_task_cpu(task_struct* p, int new_cpu) {
  int old_cpu = task_cpu(p);
  if (old_cpu != new_cpu) {
    if (p->sched_class->migrate_task_rq) p->sched_class->migrate_task_rq(p, new_cpu);
    p->se.nr_migrations++;
    task_migration_notifier_data tmn = {p, old_cpu, new_cpu};
    atomic_notifier_call_chain(&task_migration_notifier, 0, &tmn);
  }
  // A task_rq_lock on another CPU sees the old or the new CPU, and retries
  // when it locked the queue p has left.
  smp_mb();
  __atomic_store_n(&task_thread_info(p)->cpu, static_cast<u32>(new_cpu), __ATOMIC_RELAXED);
}

void do_set_cpus_allowed(task_struct* p, const cpumask* new_mask) {
  if (p->sched_class && p->sched_class->set_cpus_allowed) p->sched_class->set_cpus_allowed(p, new_mask);
  // The balancer on the other CPU tests it without p's locks.
  cpumask_copy(&p->cpus_allowed, new_mask);
  p->nr_cpus_allowed = cpumask_weight(new_mask);
}

namespace {

bool cpumask_equal(const cpumask* a, const cpumask* b) {
  for (size_t i = 0; i < sizeof(a->bits) / sizeof(a->bits[0]); ++i)
    if (a->bits[i] != b->bits[i]) return false;
  return true;
}

// The first CPU of mask that is also active, or -1.
int first_active_cpu(const cpumask* mask) {
  int cpu;
  for_each_cpu(cpu, mask) if (cpu_active(cpu)) return cpu;
  return -1;
}

}  // namespace

int migration_cpu_stop(void* data) {
  auto* arg = static_cast<migration_arg*>(data);
  task_struct* p = arg->task;
  int dest = arg->dest_cpu;
  arch_local_irq_disable();
  if (cpu_active(dest)) {
    rq* src = this_rq();
    rq* dst = cpu_rq(dest);
    _raw_spin_lock(&p->pi_lock);
    double_rq_lock(src, dst);
    // p may have moved meanwhile, or dest left its mask.
    if (task_cpu(p) == cpu_of(src) && cpumask_test_cpu(dest, &p->cpus_allowed) && p->on_rq) {
      dequeue_task(src, p, 0);
      set_task_cpu(p, dest);
      enqueue_task(dst, p, 0);
      check_preempt_curr(dst, p, 0);
    }
    double_rq_unlock(src, dst);
    spin_unlock(&p->pi_lock);
  }
  arch_local_irq_enable();
  return 0;
}

int set_cpus_allowed_ptr(task_struct* p, const cpumask* new_mask) {
  u32 flags;
  rq* rq = task_rq_lock(p, &flags);
  if (cpumask_equal(&p->cpus_allowed, new_mask)) {
    task_rq_unlock(rq, p, flags);
    return 0;
  }
  int dest = first_active_cpu(new_mask);
  // The task changes other bits of its flags itself; this one stays.
  if (dest < 0 || ((racy_read(p->flags) & TASK_F_THREAD_BOUND) && p != get_current())) {
    task_rq_unlock(rq, p, flags);
    return -EINVAL;
  }
  do_set_cpus_allowed(p, new_mask);
  if (cpumask_test_cpu(task_cpu(p), new_mask) || !p->on_rq) {
    // A sleeping task is left where it is: its next wake-up chooses an
    // allowed CPU.
    task_rq_unlock(rq, p, flags);
    return 0;
  }
  migration_arg arg = {p, dest};
  int cpu = cpu_of(rq);
  task_rq_unlock(rq, p, flags);
  stop_one_cpu(static_cast<unsigned int>(cpu), migration_cpu_stop, &arg);
  return 0;
}

void sched_exec() {
  task_struct* p = get_current();
  u32 flags = _raw_spin_lock_irqsave(&p->pi_lock);
  int dest = p->sched_class->select_task_rq(p, SDF_BALANCE_EXEC, 0);
  if (dest == smp_processor_id() || !cpu_active(dest)) {
    _raw_spin_unlock_irqrestore(&p->pi_lock, flags);
    return;
  }
  _raw_spin_unlock_irqrestore(&p->pi_lock, flags);
  migration_arg arg = {p, dest};
  stop_one_cpu(static_cast<unsigned int>(smp_processor_id()), migration_cpu_stop, &arg);
}

int select_fallback_rq(int cpu, task_struct* p) {
  // Stage 0 tries p's own mask; stage 1 tries it once more (there is no
  // intermediate set of CPUs here); stage 2 widens it to every CPU.
  for (int stage = 0;; ++stage) {
    int dest;
    for_each_cpu(dest, cpu_online_mask) {
      if (!cpu_active(dest) || !cpumask_test_cpu(dest, &p->cpus_allowed)) continue;
      if (stage > 0 && p->mm && printk_ratelimit())
        printk_sched("process %d (%s) no longer affine to cpu%d\n", p->pid, p->comm, cpu);
      return dest;
    }
    if (stage == 1) do_set_cpus_allowed(p, cpu_possible_mask);
    BUG_ON(stage == 2);
  }
}

// ---- CPU callbacks ------------------------------------------------------------------------

int migration_call(notifier_block*, u32 action, void* hcpu) {
  int cpu = hcpu_to_cpu(hcpu);
  rq* rq = cpu_rq(cpu);
  switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
      rq->calc_load_update = calc_load_update;
      break;
    case CPU_ONLINE: {
      u32 flags = _raw_spin_lock_irqsave(&rq->lock);
      if (rq->rd) {
        BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
        set_rq_online(rq);
      }
      _raw_spin_unlock_irqrestore(&rq->lock, flags);
      break;
    }
    default:
      break;
  }
  update_max_interval();
  return NOTIFY_OK;
}

int sched_cpu_active(notifier_block*, u32 action, void* hcpu) {
  switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_STARTING:
    case CPU_DOWN_FAILED:
      set_cpu_active(hcpu_to_cpu(hcpu), true);
      return NOTIFY_OK;
    default:
      return NOTIFY_DONE;
  }
}

int sched_cpu_inactive(notifier_block*, u32 action, void* hcpu) {
  if ((action & ~CPU_TASKS_FROZEN) != CPU_DOWN_PREPARE) return NOTIFY_DONE;
  set_cpu_active(hcpu_to_cpu(hcpu), false);
  return NOTIFY_OK;
}

namespace {

notifier_block migration_notifier = {migration_call, nullptr, 10};
notifier_block sched_cpu_active_nb = {sched_cpu_active, nullptr, 0x7fffffff};
notifier_block sched_cpu_inactive_nb = {sched_cpu_inactive, nullptr, -0x7fffffff};

}  // namespace

int migration_init() {
  // Tests run start-up functions again: one registration of each block.
  static bool registered;
  if (registered) return 0;
  registered = true;
  void* hcpu = reinterpret_cast<void*>(static_cast<uintptr_t>(smp_processor_id()));
  int err = migration_call(&migration_notifier, CPU_UP_PREPARE, hcpu);
  BUG_ON(err == NOTIFY_BAD);
  migration_call(&migration_notifier, CPU_ONLINE, hcpu);
  register_cpu_notifier(&migration_notifier);
  register_cpu_notifier(&sched_cpu_active_nb);
  register_cpu_notifier(&sched_cpu_inactive_nb);
  return 0;
}
early_initcall(migration_init);

}  // namespace zelvo
