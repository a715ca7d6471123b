// Configuration of a line (chip, flow handler, type, status bits), the line
// control operations around the chip, and the flow handlers.
#include <asm/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/percpu.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>

#include "internals.h"

namespace zelvo {

// ---- Setters ----------------------------------------------------------------------

int irq_set_chip(unsigned int irq, irq_chip* chip) {
  u32 flags;
  irq_desc* desc = irq_get_desc_lock(irq, &flags, 0);
  if (!desc) return -EINVAL;
  desc->irq_data.chip = chip ? chip : &no_irq_chip;
  irq_put_desc_unlock(desc, flags);
  // A number with a chip is never handed out again.
  irq_reserve_irqs(irq, 1);
  return 0;
}

int irq_set_irq_type(unsigned int irq, unsigned int type) {
  u32 flags;
  irq_desc* desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
  if (!desc) return -EINVAL;
  int ret = __irq_set_trigger(desc, irq, type & IRQ_TRIGGER_MASK);
  irq_put_desc_busunlock(desc, flags);
  return ret;
}

namespace {

template <typename Fn> int with_desc_locked(unsigned int irq, u32 check, Fn fn) {
  u32 flags;
  irq_desc* desc = irq_get_desc_lock(irq, &flags, check);
  if (!desc) return -EINVAL;
  fn(desc);
  irq_put_desc_unlock(desc, flags);
  return 0;
}

void mask_ack_irq(irq_desc* desc) {
  irq_chip* chip = desc->irq_data.chip;
  if (chip->irq_mask_ack) {
    chip->irq_mask_ack(&desc->irq_data);
  } else {
    if (chip->irq_mask) chip->irq_mask(&desc->irq_data);
    if (chip->irq_ack) chip->irq_ack(&desc->irq_data);
  }
  irqd_set(desc, IRQ_STATE_MASKED);
}

// Unmasks the line after its handlers ran, unless it was disabled meanwhile
// or oneshot threads still keep it masked.
void cond_unmask_irq(irq_desc* desc) {
  if (!irqd_has(desc, IRQ_STATE_DISABLED) && irqd_has(desc, IRQ_STATE_MASKED) && !desc->oneshot_mask)
    unmask_irq(desc);
}

// Whether a flow handler that found the line in progress may go on: only
// when a poller runs the handlers and lets it.
bool irq_check_poll(irq_desc* desc) {
  if (!core_has(desc, IRQS_POLLING)) return false;
  return irq_wait_for_poll(desc);
}

bool no_action_or_disabled(const irq_desc* desc) {
  return !desc->action || irqd_has(desc, IRQ_STATE_DISABLED);
}

}  // namespace

int irq_set_handler_data(unsigned int irq, void* data) {
  return with_desc_locked(irq, 0, [&](irq_desc* d) { d->irq_data.handler_data = data; });
}

int irq_set_chip_data(unsigned int irq, void* data) {
  return with_desc_locked(irq, 0, [&](irq_desc* d) { d->irq_data.chip_data = data; });
}

int irq_set_msi_desc_off(unsigned int base, unsigned int offset, msi_desc* entry) {
  return with_desc_locked(base + offset, IRQ_GET_DESC_CHECK_GLOBAL,
                          [&](irq_desc* d) { d->irq_data.msi_desc = entry; });
}

int irq_set_msi_desc(unsigned int irq, msi_desc* entry) { return irq_set_msi_desc_off(irq, 0, entry); }

irq_chip* irq_get_chip(unsigned int irq) {
  irq_data* d = irq_get_irq_data(irq);
  return d ? d->chip : nullptr;
}

void* irq_get_chip_data(unsigned int irq) {
  irq_data* d = irq_get_irq_data(irq);
  return d ? d->chip_data : nullptr;
}

void* irq_get_handler_data(unsigned int irq) {
  irq_data* d = irq_get_irq_data(irq);
  return d ? d->handler_data : nullptr;
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char* name) {
  u32 flags;
  irq_desc* desc = irq_get_desc_buslock(irq, &flags, 0);
  if (!desc) return;
  if (!handle || handle == handle_bad_irq) {
    if (desc->irq_data.chip == &no_irq_chip && !handle) {
      irqd_set(desc, IRQ_STATE_DISABLED);
    } else {
      mask_ack_irq(desc);
      irqd_set(desc, IRQ_STATE_MASKED | IRQ_STATE_DISABLED);
    }
    desc->depth = 1;
    desc->handle_irq = handle_bad_irq;
    desc->name = name;
  } else if (WARN_ON(desc->irq_data.chip == &no_irq_chip)) {
    // A real flow handler needs a chip to act on.
  } else {
    desc->handle_irq = handle;
    desc->name = name;
    if (is_chained) {
      settings_set(desc, IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD);
      irq_startup(desc, true);
    }
  }
  irq_put_desc_busunlock(desc, flags);
}

void irq_set_chip_and_handler_name(unsigned int irq, irq_chip* chip, irq_flow_handler_t handle, const char* name) {
  irq_set_chip(irq, chip);
  __irq_set_handler(irq, handle, 0, name);
}

void irq_modify_status(unsigned int irq, unsigned long clear, unsigned long set) {
  with_desc_locked(irq, 0, [&](irq_desc* desc) {
    desc->settings = (desc->settings & ~(static_cast<u32>(clear) & IRQ_SETTINGS_MODIFIABLE)) |
                     (static_cast<u32>(set) & IRQ_SETTINGS_MODIFIABLE);
    u32 state = desc->irq_data.state & ~(IRQ_TRIGGER_MASK | IRQ_STATE_NOBALANCE | IRQ_STATE_PER_CPU |
                                         IRQ_STATE_LEVEL | IRQ_STATE_MOVE_IN_PROCESS);
    if (settings_has(desc, IRQ_NOBALANCE)) state |= IRQ_STATE_NOBALANCE;
    if (settings_has(desc, IRQ_PER_CPU)) state |= IRQ_STATE_PER_CPU;
    if (settings_has(desc, IRQ_MOVE_IN_PROCESS)) state |= IRQ_STATE_MOVE_IN_PROCESS;
    if (settings_has(desc, IRQ_LEVEL)) state |= IRQ_STATE_LEVEL;
    desc->irq_data.state = state | settings_trigger(desc);
  });
}

int irq_set_percpu_devid(unsigned int irq) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc || desc->percpu_enabled) return -EINVAL;
  desc->percpu_enabled = static_cast<cpumask*>(kzalloc(sizeof(cpumask), GFP_KERNEL));
  if (!desc->percpu_enabled) return -ENOMEM;
  irq_set_status_flags(irq, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PERCPU_DEVID);
  return 0;
}

// ---- Line control -------------------------------------------------------------------

int irq_startup(irq_desc* desc, bool resend) {
  int ret = 0;
  irqd_clear(desc, IRQ_STATE_DISABLED);
  desc->depth = 0;
  irq_chip* chip = desc->irq_data.chip;
  if (chip->irq_startup) {
    ret = static_cast<int>(chip->irq_startup(&desc->irq_data));
    irqd_clear(desc, IRQ_STATE_MASKED);
  } else {
    irq_enable(desc);
  }
  if (resend) check_irq_resend(desc, desc->irq_data.irq);
  return ret;
}

void irq_shutdown(irq_desc* desc) {
  irqd_set(desc, IRQ_STATE_DISABLED);
  desc->depth = 1;
  irq_chip* chip = desc->irq_data.chip;
  if (chip->irq_shutdown) chip->irq_shutdown(&desc->irq_data);
  else if (chip->irq_disable) chip->irq_disable(&desc->irq_data);
  else if (chip->irq_mask) chip->irq_mask(&desc->irq_data);
  irqd_set(desc, IRQ_STATE_MASKED);
}

void irq_enable(irq_desc* desc) {
  irqd_clear(desc, IRQ_STATE_DISABLED);
  irq_chip* chip = desc->irq_data.chip;
  if (chip->irq_enable) chip->irq_enable(&desc->irq_data);
  else if (chip->irq_unmask) chip->irq_unmask(&desc->irq_data);
  irqd_clear(desc, IRQ_STATE_MASKED);
}

// A chip without irq_disable is disabled lazily: the line stays unmasked
// until its next interrupt finds it disabled.
void irq_disable(irq_desc* desc) {
  irqd_set(desc, IRQ_STATE_DISABLED);
  irq_chip* chip = desc->irq_data.chip;
  if (chip->irq_disable) {
    chip->irq_disable(&desc->irq_data);
    irqd_set(desc, IRQ_STATE_MASKED);
  }
}

void irq_percpu_enable(irq_desc* desc, unsigned int cpu) {
  irq_chip* chip = desc->irq_data.chip;
  if (chip->irq_enable) chip->irq_enable(&desc->irq_data);
  else if (chip->irq_unmask) chip->irq_unmask(&desc->irq_data);
  set_bit(cpu, desc->percpu_enabled->bits);
}

void irq_percpu_disable(irq_desc* desc, unsigned int cpu) {
  irq_chip* chip = desc->irq_data.chip;
  if (chip->irq_disable) chip->irq_disable(&desc->irq_data);
  else if (chip->irq_mask) chip->irq_mask(&desc->irq_data);
  clear_bit(cpu, desc->percpu_enabled->bits);
}

void mask_irq(irq_desc* desc) {
  if (desc->irq_data.chip->irq_mask) {
    desc->irq_data.chip->irq_mask(&desc->irq_data);
    irqd_set(desc, IRQ_STATE_MASKED);
  }
}

void unmask_irq(irq_desc* desc) {
  if (desc->irq_data.chip->irq_unmask) {
    desc->irq_data.chip->irq_unmask(&desc->irq_data);
    irqd_clear(desc, IRQ_STATE_MASKED);
  }
}

// A level line is still asserted, so its pending mark only goes; a lost edge
// is replayed once through the chip, if the chip can.
void check_irq_resend(irq_desc* desc, unsigned int) {
  if (settings_has(desc, IRQ_LEVEL)) {
    desc->core_state &= ~IRQS_PENDING;
    return;
  }
  if ((desc->core_state & (IRQS_PENDING | IRQS_REPLAY)) != IRQS_PENDING) return;
  desc->core_state = (desc->core_state & ~IRQS_PENDING) | IRQS_REPLAY;
  if (desc->irq_data.chip->irq_retrigger) desc->irq_data.chip->irq_retrigger(&desc->irq_data);
}

// ---- Flow handlers ----------------------------------------------------------------------

void handle_level_irq(unsigned int irq, irq_desc* desc) {
  spin_lock(&desc->lock);
  mask_ack_irq(desc);
  if (irqd_has(desc, IRQ_STATE_IN_PROGRESS) && !irq_check_poll(desc)) goto out;
  desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
  kstat_incr_irqs_this_cpu(irq, desc);
  if (no_action_or_disabled(desc)) {
    desc->core_state |= IRQS_PENDING;  // stays masked until enabled again
    goto out;
  }
  handle_irq_event(desc);
  cond_unmask_irq(desc);
out:
  spin_unlock(&desc->lock);
}

void handle_edge_irq(unsigned int irq, irq_desc* desc) {
  spin_lock(&desc->lock);
  desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
  if (irqd_has(desc, IRQ_STATE_DISABLED) || irqd_has(desc, IRQ_STATE_IN_PROGRESS) || !desc->action) {
    if (!irq_check_poll(desc)) {
      desc->core_state |= IRQS_PENDING;
      mask_ack_irq(desc);
      goto out;
    }
  }
  kstat_incr_irqs_this_cpu(irq, desc);
  desc->irq_data.chip->irq_ack(&desc->irq_data);
  do {
    if (!desc->action) {
      mask_irq(desc);
      goto out;
    }
    // An edge that came in on another CPU meanwhile masked the line there.
    if (core_has(desc, IRQS_PENDING) && !irqd_has(desc, IRQ_STATE_DISABLED) &&
        irqd_has(desc, IRQ_STATE_MASKED))
      unmask_irq(desc);
    handle_irq_event(desc);
  } while (core_has(desc, IRQS_PENDING) && !irqd_has(desc, IRQ_STATE_DISABLED));
out:
  spin_unlock(&desc->lock);
}

void handle_simple_irq(unsigned int irq, irq_desc* desc) {
  spin_lock(&desc->lock);
  if (irqd_has(desc, IRQ_STATE_IN_PROGRESS) && !irq_check_poll(desc)) goto out;
  desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
  kstat_incr_irqs_this_cpu(irq, desc);
  if (no_action_or_disabled(desc)) {
    desc->core_state |= IRQS_PENDING;
    goto out;
  }
  handle_irq_event(desc);
out:
  spin_unlock(&desc->lock);
}

void handle_fasteoi_irq(unsigned int irq, irq_desc* desc) {
  irq_chip* chip = desc->irq_data.chip;
  spin_lock(&desc->lock);
  if (irqd_has(desc, IRQ_STATE_IN_PROGRESS) && !irq_check_poll(desc)) goto out;
  desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
  kstat_incr_irqs_this_cpu(irq, desc);
  if (no_action_or_disabled(desc)) {
    desc->core_state |= IRQS_PENDING;
    mask_irq(desc);
    goto out;
  }
  if (core_has(desc, IRQS_ONESHOT)) mask_irq(desc);
  handle_irq_event(desc);
  if (core_has(desc, IRQS_ONESHOT)) cond_unmask_irq(desc);
  chip->irq_eoi(&desc->irq_data);
  spin_unlock(&desc->lock);
  return;
out:
  if (!(chip->flags & IRQCHIP_EOI_ONLY_HANDLED)) chip->irq_eoi(&desc->irq_data);
  spin_unlock(&desc->lock);
}

void handle_percpu_irq(unsigned int irq, irq_desc* desc) {
  irq_chip* chip = desc->irq_data.chip;
  kstat_incr_irqs_this_cpu(irq, desc);
  if (chip->irq_ack) chip->irq_ack(&desc->irq_data);
  handle_irq_event_percpu(desc, desc->action);
  if (chip->irq_eoi) chip->irq_eoi(&desc->irq_data);
}

void handle_percpu_devid_irq(unsigned int irq, irq_desc* desc) {
  irq_chip* chip = desc->irq_data.chip;
  irqaction* action = desc->action;
  kstat_incr_irqs_this_cpu(irq, desc);
  if (chip->irq_ack) chip->irq_ack(&desc->irq_data);
  if (action) action->handler(static_cast<int>(irq), per_cpu_ptr(static_cast<u8*>(action->percpu_dev_id),
                                                                   smp_processor_id()));
  if (chip->irq_eoi) chip->irq_eoi(&desc->irq_data);
}

void handle_nested_irq(unsigned int irq) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return;
  spin_lock_irq(&desc->lock);
  desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
  kstat_incr_irqs_this_cpu(irq, desc);
  irqaction* action = desc->action;
  if (!action || irqd_has(desc, IRQ_STATE_DISABLED)) {
    desc->core_state |= IRQS_PENDING;
    spin_unlock_irq(&desc->lock);
    return;
  }
  irqd_set(desc, IRQ_STATE_IN_PROGRESS);
  spin_unlock_irq(&desc->lock);
  irqreturn_t ret = action->thread_fn(static_cast<int>(action->irq), action->dev_id);
  if (!noirqdebug) note_interrupt(irq, desc, ret);
  spin_lock_irq(&desc->lock);
  irqd_clear(desc, IRQ_STATE_IN_PROGRESS);
  spin_unlock_irq(&desc->lock);
}

void handle_bad_irq(unsigned int irq, irq_desc* desc) {
  print_irq_desc(irq, desc);
  kstat_incr_irqs_this_cpu(irq, desc);
  ack_bad_irq(irq);
}

// ---- CPU hotplug -----------------------------------------------------------------------

namespace {

void call_cpu_operation(bool online) {
  for (unsigned int irq = irq_get_next_irq(0); irq < static_cast<unsigned int>(nr_irqs);
       irq = irq_get_next_irq(irq + 1)) {
    irq_desc* desc = irq_to_desc(irq);
    u32 flags = spin_lock_irqsave(&desc->lock);
    irq_chip* chip = desc->irq_data.chip;
    void (*op)(irq_data*) = online ? chip->irq_cpu_online : chip->irq_cpu_offline;
    if (op && (!(chip->flags & IRQCHIP_HOTPLUG_IF_ENABLED) || !irqd_has(desc, IRQ_STATE_DISABLED)))
      op(&desc->irq_data);
    spin_unlock_irqrestore(&desc->lock, flags);
  }
}

}  // namespace

void irq_cpu_online() { call_cpu_operation(true); }
void irq_cpu_offline() { call_cpu_operation(false); }

}  // namespace zelvo
