// What the files of the interrupt core share among themselves.
#pragma once

#include <zelvo/mutex.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>
#include <zelvo/semaphore.h>

namespace zelvo {

// ---- Settings and state bits of a descriptor --------------------------------

inline u32 irqd_trigger(const irq_desc* d) { return d->irq_data.state & IRQ_TRIGGER_MASK; }
inline bool irqd_has(const irq_desc* d, u32 bit) { return d->irq_data.state & bit; }
inline void irqd_set(irq_desc* d, u32 bit) { d->irq_data.state |= bit; }
inline void irqd_clear(irq_desc* d, u32 bit) { d->irq_data.state &= ~bit; }
inline bool settings_has(const irq_desc* d, u32 bit) { return d->settings & bit; }
inline void settings_set(irq_desc* d, u32 bit) { d->settings |= bit; }
inline void settings_clear(irq_desc* d, u32 bit) { d->settings &= ~bit; }
inline u32 settings_trigger(const irq_desc* d) { return d->settings & IRQ_TRIGGER_MASK; }
// Copies the trigger type of state into settings.
inline void settings_set_trigger(irq_desc* d, u32 type) {
  d->settings = (d->settings & ~IRQ_TRIGGER_MASK) | (type & IRQ_TRIGGER_MASK);
}
inline bool core_has(const irq_desc* d, u32 bit) { return d->core_state & bit; }

// Sleeping lock guarding the allocation bitmap.
extern mutex sparse_irq_lock;

// ---- Spurious-interrupt detector ------------------------------------------
extern bool noirqdebug;
extern int irqfixup;
void note_interrupt(unsigned int irq, irq_desc* desc, unsigned int action_ret);
bool irq_wait_for_poll(irq_desc* desc);
// The timer poll's body: runs the handlers of switched-off lines.
void poll_spurious_irqs(unsigned long dummy);

// ---- Request side -----------------------------------------------------------
// Wakes the handler thread of an action that returned IRQ_WAKE_THREAD.
void irq_wake_thread(irq_desc* desc, irqaction* action);
// Sets up the default affinity of a line (descriptor lock held).
int irq_setup_affinity(unsigned int irq, irq_desc* desc, cpumask* mask);
int __irq_set_affinity_locked(irq_data* data, const cpumask* mask);
void __enable_irq(irq_desc* desc, unsigned int irq);
void __disable_irq(irq_desc* desc, unsigned int irq);

// Resets a descriptor to its defaults (descriptor lock held).
void desc_set_defaults(unsigned int irq, irq_desc* desc, int node, module* owner);

// A CPU mask helper: the mask of CPUs in both a and b.
inline cpumask cpumask_and_of(const cpumask* a, const cpumask* b) {
  cpumask r;
  for (int i = 0; i < BITS_TO_LONGS(NR_CPUS); ++i) r.bits[i] = a->bits[i] & b->bits[i];
  return r;
}
inline bool cpumask_is_empty(const cpumask* m) {
  for (int i = 0; i < BITS_TO_LONGS(NR_CPUS); ++i)
    if (m->bits[i]) return false;
  return true;
}

}  // namespace zelvo
