// The common step of every flow handler: running the handlers of a line and
// waking their threads; and the chips of lines that have no controller.
#include <asm/bitops.h>
#include <asm/irqflags.h>
#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>

#include "internals.h"

namespace zelvo {

namespace {

// The acknowledge operation of a line without controller: it should never
// have fired.
void ack_bad(irq_data* data) {
  irq_desc* desc = irq_to_desc(data->irq);
  print_irq_desc(data->irq, desc);
  ack_bad_irq(data->irq);
}

unsigned int noop_ret(irq_data*) { return 0; }
void noop(irq_data*) {}

// A handler must leave interrupts off: report it once and turn them off.
void check_interrupts_still_off(unsigned int irq, irqaction* action) {
  if (arch_irqs_disabled()) return;
  static bool warned;
  if (!warned) {
    warned = true;
    printk(KERN_WARNING "irq %u handler %pF enabled interrupts\n", irq, reinterpret_cast<void*>(action->handler));
    WARN_ON(true);
  }
  arch_local_irq_disable();
}

}  // namespace

irq_chip no_irq_chip = {
    .name = "none",
    .irq_startup = noop_ret,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = ack_bad,
};

irq_chip dummy_irq_chip = {
    .name = "dummy",
    .irq_startup = noop_ret,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = noop,
    .irq_mask = noop,
    .irq_unmask = noop,
};

irqreturn_t no_action(int, void*) { return IRQ_NONE; }

unsigned int handle_irq_event_percpu(irq_desc* desc, irqaction* action) {
  unsigned int retval = 0;
  unsigned int irq = desc->irq_data.irq;
  u32 flags = 0;
  for (; action; action = action->next) {
    flags |= action->flags;
    irqreturn_t res = action->handler(static_cast<int>(irq), action->dev_id);
    check_interrupts_still_off(irq, action);
    if (res == IRQ_WAKE_THREAD) {
      if (!action->thread_fn) {
        if (!test_and_set_bit(IRQTF_WARNED, &action->thread_flags))
          printk(KERN_WARNING "IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.",
                 irq, action->name);
        continue;
      }
      irq_wake_thread(desc, action);
    }
    retval |= static_cast<unsigned int>(res);
  }
  add_interrupt_randomness(static_cast<int>(irq), static_cast<int>(flags));
  if (!noirqdebug) note_interrupt(irq, desc, retval);
  return retval;
}

unsigned int handle_irq_event(irq_desc* desc) {
  desc->core_state &= ~IRQS_PENDING;
  irqd_set(desc, IRQ_STATE_IN_PROGRESS);
  irqaction* action = desc->action;
  spin_unlock(&desc->lock);
  unsigned int ret = handle_irq_event_percpu(desc, action);
  spin_lock(&desc->lock);
  irqd_clear(desc, IRQ_STATE_IN_PROGRESS);
  return ret;
}

void print_irq_desc(unsigned int irq, irq_desc* desc) {
  printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, static_cast<void*>(desc),
         desc->depth, desc->count, desc->unhandled);
  printk("->handle_irq():  %p, %pS\n", reinterpret_cast<void*>(desc->handle_irq),
         reinterpret_cast<void*>(desc->handle_irq));
  printk("->irq_data.chip(): %p, %pS\n", static_cast<void*>(desc->irq_data.chip),
         static_cast<void*>(desc->irq_data.chip));
  printk("->action(): %p\n", static_cast<void*>(desc->action));
  if (desc->action) {
    printk("->action->handler(): %p, %pS\n", reinterpret_cast<void*>(desc->action->handler),
           reinterpret_cast<void*>(desc->action->handler));
  }
  struct flag_name {
    bool set;
    const char* name;
  };
  const flag_name flags[] = {
      {settings_has(desc, IRQ_LEVEL), "IRQ_LEVEL"},
      {settings_has(desc, IRQ_PER_CPU), "IRQ_PER_CPU"},
      {settings_has(desc, IRQ_NOPROBE), "IRQ_NOPROBE"},
      {settings_has(desc, IRQ_NOREQUEST), "IRQ_NOREQUEST"},
      {settings_has(desc, IRQ_NOTHREAD), "IRQ_NOTHREAD"},
      {settings_has(desc, IRQ_NOAUTOEN), "IRQ_NOAUTOEN"},
      {core_has(desc, IRQS_AUTODETECT), "IRQS_AUTODETECT"},
      {core_has(desc, IRQS_REPLAY), "IRQS_REPLAY"},
      {core_has(desc, IRQS_WAITING), "IRQS_WAITING"},
      {core_has(desc, IRQS_PENDING), "IRQS_PENDING"},
  };
  for (const flag_name& f : flags)
    if (f.set) printk("%14s set\n", f.name);
}

}  // namespace zelvo
