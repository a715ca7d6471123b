// Interrupt lines as drivers see them, and the deferred-work vectors
// (softirqs) that interrupt handlers raise.
#pragma once

#include <zelvo/cpumask.h>
#include <zelvo/kref.h>

namespace zelvo {

inline constexpr int NR_IRQS = 128;

// The ten softirqs, in the order they run.
enum {
  HI_SOFTIRQ = 0,
  TIMER_SOFTIRQ,
  NET_TX_SOFTIRQ,
  NET_RX_SOFTIRQ,
  BLOCK_SOFTIRQ,
  BLOCK_IOPOLL_SOFTIRQ,
  TASKLET_SOFTIRQ,
  SCHED_SOFTIRQ,
  HRTIMER_SOFTIRQ,
  RCU_SOFTIRQ,
  NR_SOFTIRQS
};

// One softirq's handler; it receives the address of its own record.
struct softirq_action {
  void (*action)(softirq_action* self);
};

// Installs the handler of softirq nr.
void open_softirq(int nr, void (*action)(softirq_action* self));
// Marks softirq nr pending on this CPU (interrupts may be on).
void raise_softirq(unsigned int nr);
// The same with interrupts already off.
void raise_softirq_irqoff(unsigned int nr);
// Only sets the pending bit (interrupts off); nobody is woken.
void __raise_softirq_irqoff(unsigned int nr);
// The softirqs pending on this CPU, one bit each.
u32 local_softirq_pending();
// Runs this CPU's pending softirqs unless the caller is in interrupt or
// softirq context.
void do_softirq();

// Told of every change of an interrupt's CPU affinity. The interrupt layer
// holds a reference while it may still call notify; the last put runs
// release.
struct irq_affinity_notifier {
  unsigned int irq;
  kref kref;
  void (*notify)(irq_affinity_notifier* notifier, const cpumask* mask);
  void (*release)(struct kref* ref);
};

// Installs notifier as irq's affinity notifier (null removes the present
// one): sets its interrupt number and its count to 1, and drops the
// reference of the notifier it replaces. 0, or -EINVAL for an interrupt
// without a descriptor.
int irq_set_affinity_notifier(unsigned int irq, irq_affinity_notifier* notifier);

// The notifier installed on irq, or null.
irq_affinity_notifier* irq_affinity_notifier_of(unsigned int irq);

// Start-up: opens the tasklet softirqs.
void softirq_init();

}  // namespace zelvo
