// The periodic tick: one clock-event device per CPU is taken for the tick,
// and its handler advances jiffies and time on one CPU and runs the per-CPU
// tick work on every CPU.
#include <zelvo/clockchips.h>
#include <zelvo/interrupt.h>
#include <asm/irq_regs.h>
#include <asm/ptrace.h>
#include <zelvo/cpumask.h>
#include <zelvo/jiffies.h>
#include <zelvo/notifier.h>
#include <zelvo/preempt.h>
#include <zelvo/racy.h>
#include <zelvo/smp.h>
#include <zelvo/spinlock.h>
#include <zelvo/tick.h>
#include <zelvo/timekeeping.h>
#include <zelvo/timer.h>

#include "tick_internal.h"

namespace zelvo {

int tick_do_timer_cpu = -2;
ktime_t tick_period;
ktime_t tick_next_period;

namespace {

tick_device tick_cpu_device[NR_CPUS];
spinlock tick_device_lock;

bool cpumask_equal_cpu(const cpumask* mask, int cpu) {
  for (int c = 0; c < NR_CPUS; ++c)
    if (cpumask_test_cpu(c, mask) != (c == cpu)) return false;
  return true;
}

// Whether this CPU should take dev instead of its current device.
bool tick_check_new_device_wanted(clock_event_device* cur, clock_event_device* dev, int cpu) {
  if (!cpumask_test_cpu(cpu, dev->cpumask)) return false;
  if (!cpumask_equal_cpu(dev->cpumask, cpu)) {
    // A shared device serves this CPU only if its interrupt can be bound
    // here, and never replaces a device of this CPU's own.
    if (!irq_can_set_affinity(static_cast<unsigned int>(dev->irq))) return false;
    if (cur && cpumask_equal_cpu(cur->cpumask, cpu)) return false;
  }
  if (cur) {
    if ((cur->features & CE_FEAT_ONESHOT) && !(dev->features & CE_FEAT_ONESHOT)) return false;
    if (cur->rating >= dev->rating) return false;
  }
  return true;
}

void tick_setup_device(tick_device* td, clock_event_device* newdev, int cpu) {
  void (*handler)(clock_event_device*) = nullptr;
  ktime_t next_event = ktime_zero();
  if (!td->evtdev) {
    if (tick_do_timer_cpu == -2) {
      tick_do_timer_cpu = cpu;
      tick_next_period = ktime_get();
      tick_period = ktime_set(0, NSEC_PER_MSEC);
    }
    td->mode = TICK_DEV_PERIODIC;
  } else {
    handler = td->evtdev->event_handler;
    next_event = td->evtdev->next_event;
    td->evtdev->event_handler = clockevents_handle_noop;
  }
  td->evtdev = newdev;
  if (!cpumask_equal_cpu(newdev->cpumask, cpu)) {
    cpumask here = {};
    here.bits[cpu / 32] = 1u << (cpu % 32);
    irq_set_affinity(static_cast<unsigned int>(newdev->irq), &here);
  }
  if (td->mode == TICK_DEV_PERIODIC) tick_setup_periodic(newdev, 0);
  else tick_setup_oneshot(newdev, handler, next_event);
}

int tick_check_new_device(clock_event_device* newdev) {
  int cpu = smp_processor_id();
  u32 flags = spin_lock_irqsave(&tick_device_lock);
  tick_device* td = &tick_cpu_device[cpu];
  clock_event_device* cur = td->evtdev;
  if (!tick_check_new_device_wanted(cur, newdev, cpu)) {
    spin_unlock_irqrestore(&tick_device_lock, flags);
    return NOTIFY_OK;
  }
  clockevents_exchange_device(cur, newdev);
  tick_setup_device(td, newdev, cpu);
  if (newdev->features & CE_FEAT_ONESHOT) tick_oneshot_notify();
  spin_unlock_irqrestore(&tick_device_lock, flags);
  return NOTIFY_STOP;
}

void tick_handover_do_timer(int* cpup) {
  if (*cpup != tick_do_timer_cpu) return;
  int cpu = __first_cpu(cpu_online_mask);
  tick_do_timer_cpu = cpu < nr_cpu_ids ? cpu : -1;
}

void tick_shutdown(int* cpup) {
  u32 flags = spin_lock_irqsave(&tick_device_lock);
  tick_device* td = &tick_cpu_device[*cpup];
  clock_event_device* dev = td->evtdev;
  td->mode = TICK_DEV_PERIODIC;
  if (dev) {
    dev->mode = CE_MODE_UNUSED;
    clockevents_exchange_device(dev, nullptr);
    dev->event_handler = clockevents_handle_noop;
    td->evtdev = nullptr;
  }
  spin_unlock_irqrestore(&tick_device_lock, flags);
}

void tick_suspend() {
  u32 flags = spin_lock_irqsave(&tick_device_lock);
  clock_event_device* dev = tick_cpu_device[smp_processor_id()].evtdev;
  if (dev) clockevents_shutdown(dev);
  spin_unlock_irqrestore(&tick_device_lock, flags);
}

void tick_resume() {
  u32 flags = spin_lock_irqsave(&tick_device_lock);
  tick_device* td = &tick_cpu_device[smp_processor_id()];
  if (td->evtdev) {
    clockevents_set_mode(td->evtdev, CE_MODE_RESUME);
    if (td->mode == TICK_DEV_PERIODIC) tick_setup_periodic(td->evtdev, 0);
    else tick_resume_oneshot();
  }
  spin_unlock_irqrestore(&tick_device_lock, flags);
}

int tick_notify(notifier_block*, u32 reason, void* dev) {
  switch (reason) {
    case CE_NOTIFY_ADD:
      return tick_check_new_device(static_cast<clock_event_device*>(dev));
    case CE_NOTIFY_CPU_DYING:
      tick_handover_do_timer(static_cast<int*>(dev));
      break;
    case CE_NOTIFY_CPU_DEAD:
      tick_shutdown(static_cast<int*>(dev));
      break;
    case CE_NOTIFY_SUSPEND:
      tick_suspend();
      break;
    case CE_NOTIFY_RESUME:
      tick_resume();
      break;
    default:
      break;
  }
  return NOTIFY_OK;
}

notifier_block tick_notifier = {.notifier_call = tick_notify, .next = nullptr, .priority = 0};

}  // namespace

tick_device* tick_get_device(int cpu) { return &tick_cpu_device[cpu]; }

bool tick_is_oneshot_available() {
  clock_event_device* dev = tick_cpu_device[smp_processor_id()].evtdev;
  return dev && (dev->features & CE_FEAT_ONESHOT);
}

// Whether the tick interrupted user mode, from the interrupt's saved frame.
int tick_user_mode() {
  const pt_regs* regs = get_irq_regs();
  return regs && user_mode(regs);
}

void tick_periodic(int cpu) {
  if (tick_do_timer_cpu == cpu) {
    write_seqlock(&jiffies_lock);
    tick_next_period = ktime_add(tick_next_period, tick_period);
    do_timer(1);
    write_sequnlock(&jiffies_lock);
  }
  update_process_times(tick_user_mode());
}

void tick_handle_periodic(clock_event_device* dev) {
  int cpu = smp_processor_id();
  tick_periodic(cpu);
  if (dev->mode != CE_MODE_ONESHOT) return;
  ktime_t next = ktime_add(dev->next_event, tick_period);
  for (;;) {
    if (!clockevents_program_event(dev, next, false)) return;
    // The moment passed already: count the missed period where the clock
    // source can tell (the jiffies clock cannot), and try the next one.
    if (timekeeping_valid_for_hres()) tick_periodic(cpu);
    next = ktime_add(next, tick_period);
  }
}

void tick_setup_periodic(clock_event_device* dev, int) {
  dev->event_handler = tick_handle_periodic;
  if (dev->features & CE_FEAT_DUMMY) return;
  if (dev->features & CE_FEAT_PERIODIC) {
    clockevents_set_mode(dev, CE_MODE_PERIODIC);
    return;
  }
  ktime_t next;
  u32 seq;
  do {
    seq = read_seqbegin(&jiffies_lock);
    // The tick on the other CPU may be moving it on meanwhile.
    next = racy_copy(tick_next_period);
  } while (read_seqretry(&jiffies_lock, seq));
  clockevents_set_mode(dev, CE_MODE_ONESHOT);
  while (clockevents_program_event(dev, next, false)) next = ktime_add(next, tick_period);
}

void tick_init() { clockevents_register_notifier(&tick_notifier); }

}  // namespace zelvo
