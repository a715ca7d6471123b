// The CPUs a line is routed to: setting them, the default for new lines,
// the driver's hint, and the notifier told of every change.
#include <asm/bitops.h>
#include <zelvo/workqueue.h>
#include <zelvo/errno.h>

#include "internals.h"

namespace zelvo {

namespace {

// Threads adopt the line's new mask before their next run.
void irq_set_thread_affinity(irq_desc* desc) {
  for (irqaction* action = desc->action; action; action = action->next)
    if (action->thread) set_bit(IRQTF_AFFINITY, &action->thread_flags);
}

bool has_online_cpu(const cpumask* m) {
  cpumask online = cpumask_and_of(m, cpu_online_mask);
  return !cpumask_is_empty(&online);
}

// Tells the notifier of the line's present mask, from the system work
// queue, and drops the reference taken when the work was queued.
void irq_affinity_notify(work_struct* work) {
  irq_affinity_notifier* notify = container_of(work, irq_affinity_notifier, work);
  irq_desc* desc = irq_to_desc(notify->irq);
  if (desc) {
    u32 flags = spin_lock_irqsave(&desc->lock);
    cpumask mask = desc->irq_data.affinity;
    spin_unlock_irqrestore(&desc->lock, flags);
    notify->notify(notify, &mask);
  }
  kref_put(&notify->kref, notify->release);
}

}  // namespace

int irq_can_set_affinity(unsigned int irq) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc || irqd_has(desc, IRQ_STATE_PER_CPU | IRQ_STATE_NOBALANCE) || !desc->irq_data.chip ||
      !desc->irq_data.chip->irq_set_affinity)
    return 0;
  return 1;
}

int __irq_set_affinity_locked(irq_data* data, const cpumask* mask) {
  irq_desc* desc = irq_to_desc(data->irq);
  int ret = data->chip->irq_set_affinity(data, mask, false);
  switch (ret) {
    case 0:
      data->affinity = *mask;
      [[fallthrough]];
    case 1:
      irq_set_thread_affinity(desc);
      ret = 0;
      break;
    default: break;
  }
  return ret;
}

int irq_setup_affinity(unsigned int irq, irq_desc* desc, cpumask* mask) {
  if (!irq_can_set_affinity(irq)) return 0;
  const cpumask* start = &irq_default_affinity;
  if (irqd_has(desc, IRQ_STATE_AFFINITY_SET)) {
    if (has_online_cpu(&desc->irq_data.affinity)) start = &desc->irq_data.affinity;
    else irqd_clear(desc, IRQ_STATE_AFFINITY_SET);
  }
  *mask = cpumask_and_of(start, cpu_online_mask);
  return __irq_set_affinity_locked(&desc->irq_data, mask);
}

int irq_select_affinity_usr(unsigned int irq, const cpumask*) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  cpumask mask;
  u32 flags = spin_lock_irqsave(&desc->lock);
  int ret = irq_setup_affinity(irq, desc, &mask);
  spin_unlock_irqrestore(&desc->lock, flags);
  return ret;
}

int irq_set_affinity(unsigned int irq, const cpumask* mask) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  irq_affinity_notifier* notify = nullptr;
  u32 flags = spin_lock_irqsave(&desc->lock);
  int ret = -EINVAL;
  if (desc->irq_data.chip->irq_set_affinity) {
    ret = __irq_set_affinity_locked(&desc->irq_data, mask);
    notify = desc->affinity_notify;
    if (notify) kref_get(&notify->kref);
    irqd_set(desc, IRQ_STATE_AFFINITY_SET);
  }
  spin_unlock_irqrestore(&desc->lock, flags);
  // A notification already queued carries the newer mask too.
  if (notify && !schedule_work(&notify->work)) kref_put(&notify->kref, notify->release);
  return ret;
}

int irq_set_affinity_hint(unsigned int irq, const cpumask* mask) {
  u32 flags;
  irq_desc* desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
  if (!desc) return -EINVAL;
  desc->affinity_hint = mask;
  irq_put_desc_unlock(desc, flags);
  return 0;
}

int irq_set_affinity_notifier(unsigned int irq, irq_affinity_notifier* notify) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  if (notify) {
    notify->irq = irq;
    kref_init(&notify->kref);
    INIT_WORK(&notify->work, irq_affinity_notify);
  }
  u32 flags = spin_lock_irqsave(&desc->lock);
  irq_affinity_notifier* old = desc->affinity_notify;
  desc->affinity_notify = notify;
  spin_unlock_irqrestore(&desc->lock, flags);
  if (old) kref_put(&old->kref, old->release);
  return 0;
}

irq_affinity_notifier* irq_affinity_notifier_of(unsigned int irq) {
  irq_desc* desc = irq_to_desc(irq);
  if (!desc) return nullptr;
  u32 flags = spin_lock_irqsave(&desc->lock);
  irq_affinity_notifier* notify = desc->affinity_notify;
  spin_unlock_irqrestore(&desc->lock, flags);
  return notify;
}

}  // namespace zelvo
