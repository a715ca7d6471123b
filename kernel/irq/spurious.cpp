// The spurious-interrupt detector: counts interrupts nobody claimed,
// switches a stuck line off, polls the handlers of switched-off lines, and
// optionally tries the handlers of every shared line when an interrupt was
// not claimed (misrouted interrupts).
#include <asm/atomic.h>
#include <asm/irqflags.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/moduleparam.h>
#include <zelvo/printk.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/smp.h>

#include "internals.h"

namespace zelvo {

bool noirqdebug;
int irqfixup;

module_param_named_full("spurious.noirqdebug", noirqdebug, noirqdebug, bool, 0644);
module_param_named_full("spurious.irqfixup", irqfixup, irqfixup, int, 0644);

namespace {

constexpr u32 WINDOW = 100000;
constexpr u32 STUCK_THRESHOLD = 99900;
constexpr u32 UNHANDLED_GAP_JIFFIES = 100;  // 0.1 s

atomic_t irq_poll_active;
int irq_poll_cpu;
int bad_result_reports_left = 100;

bool jiffies_after(u32 a, u32 b) { return static_cast<s32>(b - a) < 0; }

void report_bad_irq(unsigned int irq, irq_desc* desc, unsigned int action_ret) {
  if (action_ret > (IRQ_HANDLED | IRQ_WAKE_THREAD))
    printk(KERN_ERR "irq event %d: bogus return value %x\n", irq, action_ret);
  else
    printk(KERN_ERR "irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
  printk(KERN_ERR "handlers:\n");
  u32 flags = spin_lock_irqsave(&desc->lock);
  for (irqaction* action = desc->action; action; action = action->next) {
    void* handler = reinterpret_cast<void*>(action->handler);
    if (action->thread_fn) {
      void* fn = reinterpret_cast<void*>(action->thread_fn);
      printk(KERN_ERR "[<%p>] %pf threaded [<%p>] %pf\n", handler, handler, fn, fn);
    } else {
      printk(KERN_ERR "[<%p>] %pf\n", handler, handler);
    }
  }
  spin_unlock_irqrestore(&desc->lock, flags);
}

// Runs the handlers of one line from outside its flow handler. Interrupts
// are off.
bool try_one_irq(unsigned int, irq_desc* desc, bool force) {
  spin_lock(&desc->lock);
  bool handled = false;
  irqaction* action = desc->action;
  if (settings_has(desc, IRQ_PER_CPU | IRQ_NESTED)) goto out;
  if (irqd_has(desc, IRQ_STATE_DISABLED) && !force) goto out;
  if (!action || !(action->flags & IRQF_SHARED) || (action->flags & IRQF_TIMER)) goto out;
  if (irqd_has(desc, IRQ_STATE_IN_PROGRESS)) {
    // The other CPU's flow handler runs the handlers again.
    desc->core_state |= IRQS_PENDING;
    goto out;
  }
  desc->core_state |= IRQS_POLLING;
  do {
    if (handle_irq_event(desc) == IRQ_HANDLED) handled = true;
  } while (core_has(desc, IRQS_PENDING) && desc->action);
  desc->core_state &= ~IRQS_POLLING;
out:
  spin_unlock(&desc->lock);
  return handled;
}

// Takes the single poll slot; false when another poll runs.
bool start_poll() {
  if (atomic_add_return(1, &irq_poll_active) != 1) {
    atomic_add_return(-1, &irq_poll_active);
    return false;
  }
  irq_poll_cpu = smp_processor_id();
  return true;
}

void end_poll() { atomic_add_return(-1, &irq_poll_active); }

// Counts one interrupt of desc in its window, under its lock; true when the
// window closes with the line stuck (nearly every interrupt unhandled).
bool count_unhandled(irq_desc* desc, unsigned int action_ret, bool misrouted) {
  u32 now = jiffies;
  if (action_ret == IRQ_NONE) {
    if (jiffies_after(now, desc->last_unhandled + UNHANDLED_GAP_JIFFIES)) desc->unhandled = 1;
    else desc->unhandled++;
    desc->last_unhandled = now;
  }
  if (misrouted) desc->unhandled--;
  if (++desc->count < WINDOW) return false;
  desc->count = 0;
  bool stuck = desc->unhandled > STUCK_THRESHOLD;
  desc->unhandled = 0;
  return stuck;
}

bool misrouted_irq(unsigned int irq) {
  if (!start_poll()) return false;
  bool found = false;
  for (unsigned int i = 1; i < static_cast<unsigned int>(nr_irqs); ++i) {
    if (i == irq) continue;
    if (try_one_irq(i, irq_to_desc(i), false)) found = true;
  }
  end_poll();
  return found;
}

int noirqdebug_setup(char*) {
  noirqdebug = true;
  printk(KERN_INFO "IRQ lockup detection disabled\n");
  return 1;
}
__setup("noirqdebug", noirqdebug_setup);

int irqfixup_setup(char*) {
  irqfixup = 1;
  printk(KERN_WARNING "Misrouted IRQ fixup support enabled.\n");
  printk(KERN_WARNING "This may impact system performance.\n");
  return 1;
}
__setup("irqfixup", irqfixup_setup);

int irqpoll_setup(char*) {
  irqfixup = 2;
  printk(KERN_WARNING "Misrouted IRQ fixup and polling support enabled\n");
  printk(KERN_WARNING "This may significantly impact system performance\n");
  return 1;
}
__setup("irqpoll", irqpoll_setup);

}  // namespace

bool irq_wait_for_poll(irq_desc* desc) {
  if (irq_poll_cpu == smp_processor_id()) {
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_WARNING "irq poll in progress on cpu %d for irq %d\n", smp_processor_id(),
             desc->irq_data.irq);
      WARN_ON(true);
    }
    return false;
  }
  do {
    spin_unlock(&desc->lock);
    while (__atomic_load_n(&desc->irq_data.state, __ATOMIC_ACQUIRE) & IRQ_STATE_IN_PROGRESS) checkpoint();
    spin_lock(&desc->lock);
  } while (irqd_has(desc, IRQ_STATE_IN_PROGRESS));
  return !irqd_has(desc, IRQ_STATE_DISABLED) && desc->action;
}

void note_interrupt(unsigned int irq, irq_desc* desc, unsigned int action_ret) {
  if (core_has(desc, IRQS_POLLING) || action_ret == IRQ_WAKE_THREAD) return;
  if (action_ret > (IRQ_HANDLED | IRQ_WAKE_THREAD)) {
    if (bad_result_reports_left > 0) {
      --bad_result_reports_left;
      report_bad_irq(irq, desc, action_ret);
    }
    return;
  }
  bool misrouted = false;
  if (irqfixup) {
    bool poll_claimed = irqfixup >= 2 && action_ret != IRQ_NONE &&
                        (irq == 0 || (desc->action && (desc->action->flags & IRQF_POLL_TRIGGER)));
    if (action_ret == IRQ_NONE || poll_claimed) misrouted = misrouted_irq(irq) && action_ret == IRQ_NONE;
  }
  // Both CPUs count a per-CPU line at once, and the flow handlers of other
  // lines run this with the line's lock dropped: the counts change under it.
  u32 flags = spin_lock_irqsave(&desc->lock);
  bool stuck = count_unhandled(desc, action_ret, misrouted);
  spin_unlock_irqrestore(&desc->lock, flags);
  if (!stuck) return;
  report_bad_irq(irq, desc, action_ret);
  printk(KERN_EMERG "Disabling IRQ #%d\n", irq);
  flags = spin_lock_irqsave(&desc->lock);
  desc->core_state |= IRQS_SPURIOUS_OFF;
  desc->depth++;
  irq_disable(desc);
  spin_unlock_irqrestore(&desc->lock, flags);
  // The periodic poll of switched-off lines (poll_spurious_irqs every
  // 100 jiffies) is armed once the timer wheel exists.
}

void poll_spurious_irqs(unsigned long) {
  if (!start_poll()) return;
  for (unsigned int i = 1; i < static_cast<unsigned int>(nr_irqs); ++i) {
    irq_desc* desc = irq_to_desc(i);
    if (!core_has(desc, IRQS_SPURIOUS_OFF)) continue;
    u32 flags = arch_local_irq_save();
    try_one_irq(i, desc, true);
    arch_local_irq_restore(flags);
  }
  end_poll();
}

}  // namespace zelvo
