// Autoprobing: a driver finds the line its device raises by starting every
// free line, making the device interrupt, and seeing which line fired.
#include <zelvo/delay.h>
#include <zelvo/mutex.h>

#include "internals.h"

namespace zelvo {

namespace {

// Held from probe_irq_on until probe_irq_off or probe_irq_mask.
mutex probing_active;

bool probe_candidate(const irq_desc* desc) { return !desc->action && !settings_has(desc, IRQ_NOPROBE); }

// Ends autodetection on every line; calls fired(irq) for each line whose
// first interrupt came.
template <typename Fn> void end_probe(Fn fired) {
  for (unsigned int i = 0; i < static_cast<unsigned int>(nr_irqs); ++i) {
    irq_desc* desc = irq_to_desc(i);
    spin_lock_irq(&desc->lock);
    if (core_has(desc, IRQS_AUTODETECT)) {
      if (!core_has(desc, IRQS_WAITING)) fired(i);
      desc->core_state &= ~IRQS_AUTODETECT;
      irq_shutdown(desc);
    }
    spin_unlock_irq(&desc->lock);
  }
  mutex_unlock(&probing_active);
}

}  // namespace

unsigned long probe_irq_on() {
  mutex_lock(&probing_active);
  // Lines with long-standing interrupts fire in the first pause.
  for (int i = nr_irqs - 1; i >= 0; --i) {
    irq_desc* desc = irq_to_desc(static_cast<unsigned int>(i));
    spin_lock_irq(&desc->lock);
    if (probe_candidate(desc)) {
      if (desc->irq_data.chip->irq_set_type) desc->irq_data.chip->irq_set_type(&desc->irq_data, IRQ_TRIGGER_PROBE);
      irq_startup(desc, false);
    }
    spin_unlock_irq(&desc->lock);
  }
  usleep_range(20000, 20000);
  for (int i = nr_irqs - 1; i >= 0; --i) {
    irq_desc* desc = irq_to_desc(static_cast<unsigned int>(i));
    spin_lock_irq(&desc->lock);
    if (probe_candidate(desc)) {
      desc->core_state |= IRQS_AUTODETECT | IRQS_WAITING;
      if (irq_startup(desc, false)) desc->core_state |= IRQS_PENDING;
    }
    spin_unlock_irq(&desc->lock);
  }
  usleep_range(100000, 100000);
  unsigned long mask = 0;
  for (unsigned int i = 0; i < static_cast<unsigned int>(nr_irqs); ++i) {
    irq_desc* desc = irq_to_desc(i);
    spin_lock_irq(&desc->lock);
    if (core_has(desc, IRQS_AUTODETECT)) {
      if (!core_has(desc, IRQS_WAITING)) {
        // Fired before the device was asked to: spurious.
        desc->core_state &= ~IRQS_AUTODETECT;
        irq_shutdown(desc);
      } else if (i < 32) {
        mask |= 1ul << i;
      }
    }
    spin_unlock_irq(&desc->lock);
  }
  return mask;
}

unsigned int probe_irq_mask(unsigned long val) {
  unsigned int mask = 0;
  end_probe([&](unsigned int irq) {
    if (irq < 16) mask |= 1u << irq;
  });
  return mask & static_cast<unsigned int>(val);
}

int probe_irq_off(unsigned long) {
  int found = 0, fired = 0;
  end_probe([&](unsigned int irq) {
    if (!fired++) found = static_cast<int>(irq);
  });
  if (fired > 1) found = -found;
  return found;
}

}  // namespace zelvo
