// Idle tracking: per-CPU counters that tell RCU when a CPU is in its
// extended quiescent state (idle, no interrupt handler running), so that
// grace periods need not wait for it and forcing passes can report it
// without waking it.
#include "tree.h"

#include <zelvo/bug.h>
#include <zelvo/panic.h>
#include <zelvo/sched.h>
#include <zelvo/smp.h>

#include <asm/irqflags.h>

namespace zelvo {

rcu_dynticks rcu_dynticks_of[NR_CPUS] = {
    {TASK_BUSY, 0, {1}},
    {TASK_BUSY, 0, {1}},
};
static_assert(NR_CPUS == 2, "one initialiser per CPU");

namespace {

rcu_dynticks* this_dynticks() { return &rcu_dynticks_of[smp_processor_id()]; }

void warn_not_idle_task(bool from_irq) {
  task_struct* curr = get_current();
  if (from_irq || !curr || curr->pid == 0) return;
  static bool warned;
  if (warned) return;
  warned = true;
  task_struct* idle = idle_task(smp_processor_id());
  warn_slowpath_fmt(__FILE__, __LINE__, "Current pid: %d comm: %s / Idle pid: %d comm: %s", curr->pid, curr->comm,
                    idle ? idle->pid : -1, idle ? idle->comm : "");
}

// The CPU enters the idle state for RCU.
void eqs_enter_common(rcu_dynticks* rdtp, bool from_irq) {
  warn_not_idle_task(from_irq);
  int counter = atomic_add_return(1, &rdtp->idle_counter);
  WARN_ON_ONCE(counter & 1);
}

// The CPU leaves the idle state for RCU.
void eqs_exit_common(rcu_dynticks* rdtp, bool from_irq) {
  int counter = atomic_add_return(1, &rdtp->idle_counter);
  WARN_ON_ONCE(!(counter & 1));
  warn_not_idle_task(from_irq);
}

}  // namespace

void rcu_idle_enter() {
  u32 flags = arch_local_irq_save();
  rcu_dynticks* rdtp = this_dynticks();
  s64 old = rdtp->nesting;
  WARN_ON_ONCE((old & TASK_LEVEL_MASK) == 0);
  if ((old & TASK_LEVEL_MASK) == TASK_LEVEL) rdtp->nesting = 0;
  else rdtp->nesting -= TASK_LEVEL;
  eqs_enter_common(rdtp, false);
  arch_local_irq_restore(flags);
}

void rcu_idle_exit() {
  u32 flags = arch_local_irq_save();
  rcu_dynticks* rdtp = this_dynticks();
  s64 old = rdtp->nesting;
  WARN_ON_ONCE(old < 0);
  if (old & TASK_LEVEL_MASK) rdtp->nesting += TASK_LEVEL;
  else rdtp->nesting = TASK_BUSY;
  eqs_exit_common(rdtp, false);
  arch_local_irq_restore(flags);
}

void rcu_irq_enter() {
  u32 flags = arch_local_irq_save();
  rcu_dynticks* rdtp = this_dynticks();
  s64 old = rdtp->nesting;
  rdtp->nesting++;
  WARN_ON_ONCE(rdtp->nesting == 0);
  if (old == 0) eqs_exit_common(rdtp, true);
  arch_local_irq_restore(flags);
}

void rcu_irq_exit() {
  u32 flags = arch_local_irq_save();
  rcu_dynticks* rdtp = this_dynticks();
  rdtp->nesting--;
  if (WARN_ON_ONCE(rdtp->nesting < 0)) {
    arch_local_irq_restore(flags);
    return;
  }
  if (rdtp->nesting == 0) eqs_enter_common(rdtp, true);
  arch_local_irq_restore(flags);
}

void rcu_nmi_enter() {
  rcu_dynticks* rdtp = this_dynticks();
  if (rdtp->nmi_nesting == 0 && (atomic_read(&rdtp->idle_counter) & 1)) return;
  rdtp->nmi_nesting++;
  int counter = atomic_add_return(1, &rdtp->idle_counter);
  WARN_ON_ONCE(!(counter & 1));
}

void rcu_nmi_exit() {
  rcu_dynticks* rdtp = this_dynticks();
  if (rdtp->nmi_nesting == 0) return;
  if (--rdtp->nmi_nesting != 0) return;
  int counter = atomic_add_return(1, &rdtp->idle_counter);
  WARN_ON_ONCE(counter & 1);
}

bool rcu_cpu_idle_now(int cpu) { return !(atomic_read(&rcu_dynticks_of[cpu].idle_counter) & 1); }

int rcu_is_cpu_idle() { return rcu_cpu_idle_now(smp_processor_id()); }

}  // namespace zelvo
