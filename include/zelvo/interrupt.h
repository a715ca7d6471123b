// Interrupt lines as drivers see them. Only the affinity notifiers are here
// so far.
#pragma once

#include <zelvo/cpumask.h>
#include <zelvo/kref.h>

namespace zelvo {

inline constexpr int NR_IRQS = 128;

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
