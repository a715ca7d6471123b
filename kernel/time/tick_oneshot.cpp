// The tick device in one-shot mode: programming it for the high-resolution
// timers, and the switch from periodic to one-shot service.
#include <zelvo/clockchips.h>
#include <zelvo/errno.h>
#include <zelvo/hrtimer.h>
#include <zelvo/printk.h>
#include <zelvo/smp.h>
#include <zelvo/timekeeping.h>
#include <asm/irqflags.h>

#include "tick_internal.h"

namespace zelvo {

int tick_program_event(ktime_t expires, int force) {
  clock_event_device* dev = tick_get_device(smp_processor_id())->evtdev;
  return clockevents_program_event(dev, expires, force != 0);
}

int tick_resume_oneshot() {
  clock_event_device* dev = tick_get_device(smp_processor_id())->evtdev;
  clockevents_set_mode(dev, CE_MODE_ONESHOT);
  clockevents_program_event(dev, ktime_get(), true);
  return 0;
}

void tick_setup_oneshot(clock_event_device* newdev, void (*handler)(clock_event_device*), ktime_t next_event) {
  newdev->event_handler = handler;
  clockevents_set_mode(newdev, CE_MODE_ONESHOT);
  clockevents_program_event(newdev, next_event, true);
}

int tick_switch_to_oneshot(void (*handler)(clock_event_device*)) {
  tick_device* td = tick_get_device(smp_processor_id());
  clock_event_device* dev = td->evtdev;
  if (!dev || !(dev->features & CE_FEAT_ONESHOT) || (dev->features & CE_FEAT_DUMMY)) {
    printk(KERN_INFO "Clockevents: could not switch to one-shot mode:");
    if (!dev) printk(" no tick device\n");
    else if (dev->features & CE_FEAT_DUMMY) printk(" %s is not functional.\n", dev->name);
    else printk(" %s does not support one-shot mode.\n", dev->name);
    return -EINVAL;
  }
  td->mode = TICK_DEV_ONESHOT;
  dev->event_handler = handler;
  clockevents_set_mode(dev, CE_MODE_ONESHOT);
  return 0;
}

bool tick_oneshot_mode_active() {
  u32 flags = arch_local_irq_save();
  bool ret = tick_get_device(smp_processor_id())->mode == TICK_DEV_ONESHOT;
  arch_local_irq_restore(flags);
  return ret;
}

int tick_init_highres() { return tick_switch_to_oneshot(hrtimer_interrupt); }

}  // namespace zelvo
