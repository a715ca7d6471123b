// Requesting and freeing handlers, their threads, line enable/disable
// nesting, waiting for running handlers, wakeup arming and trigger types.
#include <asm/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kthread.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>

#include "internals.h"

namespace zelvo {

bool force_irqthreads;

namespace {

int setup_forced_irqthreads(char*) {
  force_irqthreads = true;
  return 0;
}
early_param("threadirqs", setup_forced_irqthreads);

// A warning with its message: the message, then the warning report.
#define IRQ_WARN(fmt, ...)                              \
  do {                                                  \
    printk(KERN_WARNING fmt, ##__VA_ARGS__);            \
    ::zelvo::warn_slowpath_null(__FILE__, __LINE__);    \
  } while (0)

u32 lowest_clear_bit(u32 word) { return static_cast<u32>(__builtin_ctz(~word)); }

// ---- Handler threads ------------------------------------------------------------

// Sleeps until the primary handler asks for a run (0) or the thread is asked
// to stop (-1).
int irq_wait_for_interrupt(irqaction* action) {
  set_current_state(TASK_INTERRUPTIBLE);
  while (!kthread_should_stop()) {
    if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
      __set_current_state(TASK_RUNNING);
      return 0;
    }
    schedule();
    set_current_state(TASK_INTERRUPTIBLE);
  }
  __set_current_state(TASK_RUNNING);
  return -1;
}

// The last oneshot thread of a line unmasks it. A hard handler still running
// on the other CPU is waited for; a new interrupt that woke this thread again
// keeps the line masked for the next run.
void irq_finalize_oneshot(irq_desc* desc, irqaction* action) {
  if (!core_has(desc, IRQS_ONESHOT)) return;
  for (;;) {
    chip_bus_lock(desc);
    spin_lock_irq(&desc->lock);
    if (!irqd_has(desc, IRQ_STATE_IN_PROGRESS)) break;
    spin_unlock_irq(&desc->lock);
    chip_bus_sync_unlock(desc);
    checkpoint();
  }
  if (!test_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
    desc->oneshot_mask &= ~action->thread_mask;
    if (!desc->oneshot_mask && irqd_has(desc, IRQ_STATE_MASKED) && !irqd_has(desc, IRQ_STATE_DISABLED))
      unmask_irq(desc);
  }
  spin_unlock_irq(&desc->lock);
  chip_bus_sync_unlock(desc);
}

irqreturn_t irq_thread_fn(irq_desc* desc, irqaction* action) {
  irqreturn_t ret = action->thread_fn(static_cast<int>(action->irq), action->dev_id);
  irq_finalize_oneshot(desc, action);
  return ret;
}

// A handler forced into a thread runs with softirqs off, so that the
// softirqs it raises run at its end.
irqreturn_t irq_forced_thread_fn(irq_desc* desc, irqaction* action) {
  local_bh_disable();
  irqreturn_t ret = irq_thread_fn(desc, action);
  local_bh_enable();
  return ret;
}

void irq_thread_done(irq_desc* desc) { atomic_add_return(-1, &desc->active_threads); }

// The body of a handler thread "irq/%d-%s".
int irq_thread(void* data) {
  irqaction* action = static_cast<irqaction*>(data);
  irq_desc* desc = irq_to_desc(action->irq);
  bool forced = force_irqthreads && test_bit(IRQTF_FORCED_THREAD, &action->thread_flags);
  while (!irq_wait_for_interrupt(action)) {
    irqreturn_t ret = forced ? irq_forced_thread_fn(desc, action) : irq_thread_fn(desc, action);
    if (!noirqdebug) note_interrupt(action->irq, desc, ret);
    irq_thread_done(desc);
  }
  return 0;
}

void irq_setup_forced_threading(irq_desc* desc, irqaction* action) {
  if (!force_irqthreads || settings_has(desc, IRQ_NOTHREAD)) return;
  if (action->flags & (IRQF_NOTHREAD | IRQF_PER_CPU | IRQF_ONESHOT)) return;
  action->flags |= IRQF_ONESHOT;
  if (!action->thread_fn) {
    set_bit(IRQTF_FORCED_THREAD, &action->thread_flags);
    action->thread_fn = action->handler;
    action->handler = irq_default_primary_handler;
  }
}

void stop_action_thread(irqaction* action) {
  if (!action->thread) return;
  kthread_stop(action->thread);
  put_task_struct(action->thread);
  action->thread = nullptr;
}

// ---- Installing an action -----------------------------------------------------------

// Checks that the new action may share the line with the old ones; collects
// their thread masks. False (with the message) when the share is refused.
bool can_share(unsigned int irq, const irqaction* old, const irqaction* nw) {
  if ((old->flags & nw->flags & IRQF_SHARED) && !((old->flags ^ nw->flags) & IRQF_SHARE_MUST_MATCH)) return true;
  if (!(nw->flags & IRQF_QUIET_MISMATCH))
    printk(KERN_ERR "genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq, nw->flags, nw->name,
           old->flags, old->name);
  return false;
}

// The first action of a line configures and starts it.
int start_first_action(unsigned int irq, irq_desc* desc, irqaction* nw) {
  if (nw->flags & IRQF_TRIGGER_MASK) {
    int ret = __irq_set_trigger(desc, irq, nw->flags & IRQF_TRIGGER_MASK);
    if (ret) return ret;
  }
  desc->core_state &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_ONESHOT | IRQS_WAITING);
  irqd_clear(desc, IRQ_STATE_IN_PROGRESS);
  if (nw->flags & IRQF_PER_CPU) {
    irqd_set(desc, IRQ_STATE_PER_CPU);
    settings_set(desc, IRQ_PER_CPU);
  }
  if (nw->flags & IRQF_ONESHOT) desc->core_state |= IRQS_ONESHOT;
  if (!settings_has(desc, IRQ_NOAUTOEN)) irq_startup(desc, true);
  else desc->depth = 1;
  if (nw->flags & IRQF_NOBALANCE) {
    settings_set(desc, IRQ_NOBALANCE);
    irqd_set(desc, IRQ_STATE_NOBALANCE);
  }
  cpumask mask;
  irq_setup_affinity(irq, desc, &mask);
  return 0;
}

// Links the action into the line, under the descriptor lock.
int link_action(unsigned int irq, irq_desc* desc, irqaction* nw) {
  irqaction** tail = &desc->action;
  u32 thread_mask = 0;
  bool shared = false;
  if (irqaction* old = *tail) {
    if (!can_share(irq, old, nw)) return -EBUSY;
    for (; old; old = old->next) {
      thread_mask |= old->thread_mask;
      tail = &old->next;
    }
    shared = true;
  }
  if (nw->flags & IRQF_ONESHOT) {
    if (thread_mask == ~0u) return -EBUSY;
    nw->thread_mask = 1u << lowest_clear_bit(thread_mask);
  } else if (nw->handler == irq_default_primary_handler && !(desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)) {
    printk(KERN_ERR "genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq %d\n", irq);
    return -EINVAL;
  }
  if (!shared) {
    int ret = start_first_action(irq, desc, nw);
    if (ret) return ret;
  } else if (u32 requested = nw->flags & IRQF_TRIGGER_MASK) {
    u32 configured = settings_trigger(desc);
    if (requested != configured)
      printk(KERN_WARNING "genirq: irq %d uses trigger mode %u; requested %u\n", irq, configured, requested);
  }
  nw->irq = irq;
  *tail = nw;
  desc->count = 0;
  desc->unhandled = 0;
  if (shared && core_has(desc, IRQS_SPURIOUS_OFF)) {
    desc->core_state &= ~IRQS_SPURIOUS_OFF;
    __enable_irq(desc, irq);
  }
  return 0;
}

int __setup_irq(unsigned int irq, irq_desc* desc, irqaction* nw) {
  if (!desc) return -EINVAL;
  if (desc->irq_data.chip == &no_irq_chip) return -ENOSYS;
  bool nested = settings_has(desc, IRQ_NESTED);
  if (nested) {
    // The parent's thread calls the thread function (handle_nested_irq).
    if (!nw->thread_fn) return -EINVAL;
    nw->handler = irq_nested_primary_handler;
  } else {
    irq_setup_forced_threading(desc, nw);
  }
  if (nw->thread_fn && !nested) {
    task_struct* t = kthread_create_on_node(irq_thread, nw, -1, "irq/%d-%s", irq, nw->name);
    if (IS_ERR(t)) return static_cast<int>(PTR_ERR(t));
    get_task_struct(t);
    nw->thread = t;
    set_bit(IRQTF_AFFINITY, &nw->thread_flags);
  }
  if (desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE) nw->flags &= ~IRQF_ONESHOT;
  u32 flags = spin_lock_irqsave(&desc->lock);
  int ret = link_action(irq, desc, nw);
  spin_unlock_irqrestore(&desc->lock, flags);
  if (ret) {
    stop_action_thread(nw);
    return ret;
  }
  if (nw->thread) wake_up_process(nw->thread);
  register_irq_proc(irq, desc);
  nw->proc_dir = nullptr;
  register_handler_proc(irq, nw);
  return 0;
}

// ---- Removing an action --------------------------------------------------------------

irqaction* __free_irq(unsigned int irq, void* dev_id) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return nullptr;
  if (in_interrupt()) IRQ_WARN("Trying to free IRQ %d from IRQ context!\n", irq);
  u32 flags = spin_lock_irqsave(&desc->lock);
  irqaction** link = &desc->action;
  irqaction* action;
  for (;;) {
    action = *link;
    if (!action) {
      spin_unlock_irqrestore(&desc->lock, flags);
      IRQ_WARN("Trying to free already-free IRQ %d\n", irq);
      return nullptr;
    }
    if (action->dev_id == dev_id) break;
    link = &action->next;
  }
  *link = action->next;
  if (!desc->action) irq_shutdown(desc);
  if (WARN_ON_ONCE(desc->affinity_hint)) desc->affinity_hint = nullptr;
  spin_unlock_irqrestore(&desc->lock, flags);
  unregister_handler_proc(irq, action);
  synchronize_irq(irq);
  stop_action_thread(action);
  return action;
}

irqaction* __free_percpu_irq(unsigned int irq, void* dev_id) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return nullptr;
  if (WARN_ON(!settings_has(desc, IRQ_PERCPU_DEVID))) return nullptr;
  u32 flags = spin_lock_irqsave(&desc->lock);
  irqaction* action = desc->action;
  if (!action || action->percpu_dev_id != dev_id) {
    spin_unlock_irqrestore(&desc->lock, flags);
    IRQ_WARN("Trying to free already-free IRQ %d\n", irq);
    return nullptr;
  }
  if (!cpumask_is_empty(desc->percpu_enabled)) {
    int cpu = __first_cpu(desc->percpu_enabled);
    spin_unlock_irqrestore(&desc->lock, flags);
    IRQ_WARN("percpu IRQ %d still enabled on CPU%d!\n", irq, cpu);
    return nullptr;
  }
  desc->action = nullptr;
  spin_unlock_irqrestore(&desc->lock, flags);
  return action;
}

}  // namespace

irqreturn_t irq_default_primary_handler(int, void*) { return IRQ_WAKE_THREAD; }

irqreturn_t irq_nested_primary_handler(int irq, void*) {
  IRQ_WARN("Primary handler called for nested irq %d\n", irq);
  return IRQ_NONE;
}

void irq_wake_thread(irq_desc* desc, irqaction* action) {
  if (test_and_set_bit(IRQTF_RUNTHREAD, &action->thread_flags)) return;
  desc->oneshot_mask |= action->thread_mask;
  atomic_inc(&desc->active_threads);
  wake_up_process(action->thread);
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long irqflags,
                         const char* devname, void* dev_id) {
  if ((irqflags & IRQF_SHARED) && !dev_id) return -EINVAL;
  irq_desc* desc = irq_to_desc(irq);
  if (!desc || settings_has(desc, IRQ_NOREQUEST)) return -EINVAL;
  if (WARN_ON(settings_has(desc, IRQ_PERCPU_DEVID))) return -EINVAL;
  if (!handler) {
    if (!thread_fn) return -EINVAL;
    handler = irq_default_primary_handler;
  }
  irqaction* action = static_cast<irqaction*>(kzalloc(sizeof(irqaction), GFP_KERNEL));
  if (!action) return -ENOMEM;
  action->handler = handler;
  action->thread_fn = thread_fn;
  action->flags = static_cast<u32>(irqflags);
  action->name = devname;
  action->dev_id = dev_id;
  chip_bus_lock(desc);
  int ret = __setup_irq(irq, desc, action);
  chip_bus_sync_unlock(desc);
  if (ret) kfree(action);
  return ret;
}

int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name,
                            void* dev_id) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  if (settings_has(desc, IRQ_NESTED)) {
    int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
    return ret ? ret : 1;
  }
  return request_irq(irq, handler, flags, name, dev_id);
}

int setup_irq(unsigned int irq, irqaction* act) {
  irq_desc* desc = irq_to_desc(irq);
  if (WARN_ON(desc && settings_has(desc, IRQ_PERCPU_DEVID))) return -EINVAL;
  if (desc) chip_bus_lock(desc);
  int ret = __setup_irq(irq, desc, act);
  if (desc) chip_bus_sync_unlock(desc);
  return ret;
}

void remove_irq(unsigned int irq, irqaction* act) {
  irq_desc* desc = irq_to_desc(irq);
  if (desc && !settings_has(desc, IRQ_PERCPU_DEVID)) __free_irq(irq, act->dev_id);
}

void free_irq(unsigned int irq, void* dev_id) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc || WARN_ON(settings_has(desc, IRQ_PERCPU_DEVID))) return;
  if (WARN_ON(desc->affinity_notify)) desc->affinity_notify = nullptr;
  chip_bus_lock(desc);
  kfree(__free_irq(irq, dev_id));
  chip_bus_sync_unlock(desc);
}

int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char* devname, void* percpu_dev_id) {
  if (!percpu_dev_id) return -EINVAL;
  irq_desc* desc = irq_to_desc(irq);
  if (!desc || !settings_has(desc, IRQ_PERCPU_DEVID)) return -EINVAL;
  irqaction* action = static_cast<irqaction*>(kzalloc(sizeof(irqaction), GFP_KERNEL));
  if (!action) return -ENOMEM;
  action->handler = handler;
  action->flags = IRQF_PER_CPU | IRQF_KEEP_ON_SUSPEND;
  action->name = devname;
  action->percpu_dev_id = percpu_dev_id;
  chip_bus_lock(desc);
  int ret = __setup_irq(irq, desc, action);
  chip_bus_sync_unlock(desc);
  if (ret) kfree(action);
  return ret;
}

int setup_percpu_irq(unsigned int irq, irqaction* act) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc || !settings_has(desc, IRQ_PERCPU_DEVID)) return -EINVAL;
  chip_bus_lock(desc);
  int ret = __setup_irq(irq, desc, act);
  chip_bus_sync_unlock(desc);
  return ret;
}

void free_percpu_irq(unsigned int irq, void* percpu_dev_id) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc || !settings_has(desc, IRQ_PERCPU_DEVID)) return;
  chip_bus_lock(desc);
  kfree(__free_percpu_irq(irq, percpu_dev_id));
  chip_bus_sync_unlock(desc);
}

void remove_percpu_irq(unsigned int irq, irqaction* act) {
  irq_desc* desc = irq_to_desc(irq);
  if (desc && settings_has(desc, IRQ_PERCPU_DEVID)) __free_percpu_irq(irq, act->percpu_dev_id);
}

void enable_percpu_irq(unsigned int irq, unsigned int type) {
  unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
  u32 flags;
  irq_desc* desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
  if (!desc) return;
  type &= IRQ_TRIGGER_MASK;
  if (type != IRQ_TRIGGER_NONE && __irq_set_trigger(desc, irq, type)) {
    irq_put_desc_unlock(desc, flags);
    IRQ_WARN("failed to set type for IRQ%d\n", irq);
    return;
  }
  irq_percpu_enable(desc, cpu);
  irq_put_desc_unlock(desc, flags);
}

void disable_percpu_irq(unsigned int irq) {
  unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
  u32 flags;
  irq_desc* desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
  if (!desc) return;
  irq_percpu_disable(desc, cpu);
  irq_put_desc_unlock(desc, flags);
}

int can_request_irq(unsigned int irq, unsigned long irqflags) {
  u32 flags;
  irq_desc* desc = irq_get_desc_lock(irq, &flags, 0);
  if (!desc) return 0;
  int can = 0;
  if (!settings_has(desc, IRQ_NOREQUEST) && desc->action)
    can = (desc->action->flags & irqflags & IRQF_SHARED) ? 1 : 0;
  irq_put_desc_unlock(desc, flags);
  return can;
}

// ---- Enable and disable -------------------------------------------------------------

void __disable_irq(irq_desc* desc, unsigned int) {
  if (!desc->depth++) irq_disable(desc);
}

int disable_irq_nosync(unsigned int irq) {
  u32 flags;
  irq_desc* desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
  if (!desc) return -EINVAL;
  __disable_irq(desc, irq);
  irq_put_desc_busunlock(desc, flags);
  return 0;
}

void disable_irq(unsigned int irq) {
  if (!disable_irq_nosync(irq)) synchronize_irq(irq);
}

void __enable_irq(irq_desc* desc, unsigned int irq) {
  switch (desc->depth) {
    case 0:
      printk(KERN_WARNING "Unbalanced enable for IRQ %d\n", irq);
      break;
    case 1:
      // Enabled by hand: no autoprobing of this line any more.
      settings_set(desc, IRQ_NOPROBE);
      irq_enable(desc);
      check_irq_resend(desc, irq);
      desc->depth = 0;
      break;
    default:
      desc->depth--;
  }
}

void enable_irq(unsigned int irq) {
  u32 flags;
  irq_desc* desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
  if (!desc) return;
  __enable_irq(desc, irq);
  irq_put_desc_busunlock(desc, flags);
}

void synchronize_irq(unsigned int irq) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return;
  bool in_progress;
  do {
    while (__atomic_load_n(&desc->irq_data.state, __ATOMIC_ACQUIRE) & IRQ_STATE_IN_PROGRESS) checkpoint();
    u32 flags = spin_lock_irqsave(&desc->lock);
    in_progress = irqd_has(desc, IRQ_STATE_IN_PROGRESS);
    spin_unlock_irqrestore(&desc->lock, flags);
  } while (in_progress);
  // Threads still running: wait for the last one to finish.
  while (atomic_read(&desc->active_threads)) schedule();
}

// ---- Wakeup arming ----------------------------------------------------------------------

namespace {

int set_irq_wake_real(irq_desc* desc, unsigned int on) {
  irq_chip* chip = desc->irq_data.chip;
  if (chip->flags & IRQCHIP_NO_SET_WAKE) return 0;
  if (!chip->irq_set_wake) return -ENXIO;
  return chip->irq_set_wake(&desc->irq_data, on);
}

}  // namespace

int irq_set_irq_wake(unsigned int irq, unsigned int on) {
  u32 flags;
  irq_desc* desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
  if (!desc) return -EINVAL;
  int ret = 0;
  if (on) {
    if (desc->wake_depth++ == 0) {
      ret = set_irq_wake_real(desc, on);
      if (ret) desc->wake_depth = 0;
      else irqd_set(desc, IRQ_STATE_WAKEUP);
    }
  } else if (desc->wake_depth == 0) {
    printk(KERN_WARNING "Unbalanced IRQ %d wake disable\n", irq);
  } else if (--desc->wake_depth == 0) {
    ret = set_irq_wake_real(desc, on);
    if (ret) desc->wake_depth = 1;
    else irqd_clear(desc, IRQ_STATE_WAKEUP);
  }
  irq_put_desc_busunlock(desc, flags);
  return ret;
}

// ---- Trigger type ------------------------------------------------------------------------

int __irq_set_trigger(irq_desc* desc, unsigned int irq, unsigned long flags) {
  irq_chip* chip = desc->irq_data.chip;
  if (!chip || !chip->irq_set_type) return 0;
  u32 type = static_cast<u32>(flags) & IRQ_TRIGGER_MASK;
  bool unmask = false;
  if (chip->flags & IRQCHIP_TYPE_WHILE_MASKED) {
    if (!irqd_has(desc, IRQ_STATE_MASKED)) mask_irq(desc);
    if (!irqd_has(desc, IRQ_STATE_DISABLED)) unmask = true;
  }
  int ret = chip->irq_set_type(&desc->irq_data, type);
  switch (ret) {
    case 0:
      desc->irq_data.state = (desc->irq_data.state & ~IRQ_TRIGGER_MASK) | type;
      [[fallthrough]];
    case 1:
      settings_set_trigger(desc, irqd_trigger(desc));
      if (irqd_trigger(desc) & IRQ_TRIGGER_LEVEL_MASK) {
        settings_set(desc, IRQ_LEVEL);
        irqd_set(desc, IRQ_STATE_LEVEL);
      } else {
        settings_clear(desc, IRQ_LEVEL);
        irqd_clear(desc, IRQ_STATE_LEVEL);
      }
      ret = 0;
      break;
    default:
      printk(KERN_ERR "genirq: Setting trigger mode %lu for irq %u failed (%pF)\n", static_cast<unsigned long>(type),
             irq, reinterpret_cast<void*>(chip->irq_set_type));
  }
  if (unmask) unmask_irq(desc);
  return ret;
}

}  // namespace zelvo
