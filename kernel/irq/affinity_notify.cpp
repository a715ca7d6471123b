// Affinity notifiers of the interrupt lines. The interrupt descriptors are
// not built yet: every number below NR_IRQS has a slot for its notifier, and
// affinity changes are not delivered yet (that needs the descriptors' work
// items).
#include <zelvo/errno.h>
#include <zelvo/interrupt.h>
#include <zelvo/spinlock.h>

namespace zelvo {

namespace {
irq_affinity_notifier* notifiers[NR_IRQS];
spinlock notifiers_lock;
}  // namespace

int irq_set_affinity_notifier(unsigned int irq, irq_affinity_notifier* notifier) {
  if (irq >= NR_IRQS) return -EINVAL;
  if (notifier) {
    notifier->irq = irq;
    kref_init(&notifier->kref);
  }
  irq_affinity_notifier* old;
  {
    spin_irqsave_guard guard(&notifiers_lock);
    old = notifiers[irq];
    notifiers[irq] = notifier;
  }
  if (old) kref_put(&old->kref, old->release);
  return 0;
}

irq_affinity_notifier* irq_affinity_notifier_of(unsigned int irq) {
  if (irq >= NR_IRQS) return nullptr;
  spin_irqsave_guard guard(&notifiers_lock);
  return notifiers[irq];
}

}  // namespace zelvo
