// Interrupt-safe work. Items are pushed on a lock-free per-CPU list and run
// from the next timer tick (this architecture has no self-interrupt to raise
// for them), so the latency is at most one tick.
#include <asm/atomic.h>
#include <asm/irqflags.h>
#include <zelvo/bug.h>
#include <zelvo/config.h>
#include <zelvo/cpumask.h>
#include <zelvo/hardirq.h>
#include <zelvo/irq_work.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/smp.h>

namespace zelvo {

namespace {

irq_work* irq_work_list[NR_CPUS];
u32 irq_work_raised[NR_CPUS];

u32 load_flags(irq_work* work) { return __atomic_load_n(&work->flags, __ATOMIC_ACQUIRE); }

u32 cmpxchg_flags(irq_work* work, u32 expected, u32 desired) {
  __atomic_compare_exchange_n(&work->flags, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  return expected;  // the value found
}

// Marks the item pending and busy; false when it is pending already. An
// item that runs (busy, not pending) is claimed and runs once more.
bool irq_work_claim(irq_work* work) {
  u32 expected = load_flags(work) & ~IRQ_WORK_PENDING;
  for (;;) {
    u32 found = cmpxchg_flags(work, expected, expected | IRQ_WORK_PENDING | IRQ_WORK_BUSY);
    if (found == expected) return true;
    if (found & IRQ_WORK_PENDING) return false;
    expected = found;
  }
}

void push(irq_work** head, irq_work* work) {
  irq_work* first = __atomic_load_n(head, __ATOMIC_RELAXED);
  do {
    work->next = first;
  } while (!__atomic_compare_exchange_n(head, &first, work, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
}

}  // namespace

void arch_irq_work_raise() {}

bool irq_work_queue(irq_work* work) {
  if (!irq_work_claim(work)) return false;
  int cpu = smp_processor_id();
  push(&irq_work_list[cpu], work);
  if (!(load_flags(work) & IRQ_WORK_LAZY)) {
    u32 flags = arch_local_irq_save();
    if (!irq_work_raised[cpu]) {
      irq_work_raised[cpu] = 1;
      arch_irq_work_raise();
    }
    arch_local_irq_restore(flags);
  }
  return true;
}

bool irq_work_needs_cpu() {
  int cpu = smp_processor_id();
  if (!__atomic_load_n(&irq_work_list[cpu], __ATOMIC_RELAXED)) return false;
  WARN_ON_ONCE(!cpu_online(cpu));
  return true;
}

void irq_work_run() {
  BUG_ON(!in_irq());
  int cpu = smp_processor_id();
  irq_work_raised[cpu] = 0;
  if (!__atomic_load_n(&irq_work_list[cpu], __ATOMIC_RELAXED)) return;
  BUG_ON(!arch_irqs_disabled());
  // Newest first: the list is a stack.
  irq_work* list = __atomic_exchange_n(&irq_work_list[cpu], nullptr, __ATOMIC_ACQ_REL);
  while (list) {
    irq_work* work = list;
    list = list->next;
    work->next = nullptr;
    // From here a new claim succeeds and queues the item again.
    u32 flags = __atomic_and_fetch(&work->flags, ~IRQ_WORK_PENDING, __ATOMIC_ACQ_REL);
    work->func(work);
    // Leaves an item claimed during its run busy and pending.
    cmpxchg_flags(work, flags, flags & ~IRQ_WORK_BUSY);
  }
}

void irq_work_sync(irq_work* work) {
  WARN_ON_ONCE(arch_irqs_disabled());
  while (load_flags(work) & IRQ_WORK_BUSY) checkpoint();
}

}  // namespace zelvo
