// The registry of clock-event devices: conversion between nanoseconds and
// device cycles, programming within the device's limits, mode changes, and
// the offer of each new device to the tick layer through a notifier chain.
#include <zelvo/bug.h>
#include <zelvo/clockchips.h>
#include <zelvo/clocksource.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/notifier.h>
#include <zelvo/smp.h>
#include <zelvo/spinlock.h>
#include <zelvo/timekeeping.h>
#include <asm/irqflags.h>

namespace zelvo {

namespace {

list_head clockevent_devices = {&clockevent_devices, &clockevent_devices};
list_head clockevents_released = {&clockevents_released, &clockevents_released};
raw_notifier_head clockevents_chain;
spinlock clockevents_lock;

// One mask per CPU for devices registered without one.
cpumask single_cpu_masks[NR_CPUS];

constexpr s64 KTIME_MAX_NS = 0x7fffffffffffffffll;

int num_possible_cpus() {
  int n = 0;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) n += cpu_possible(cpu);
  return n;
}

clock_event_device* device_of(list_head* l) { return list_entry(l, clock_event_device, list); }

u64 ns_to_cycles(u64 delta, const clock_event_device* dev) { return (delta * dev->mult) >> dev->shift; }

int clockevents_program_min_delta(clock_event_device* dev) {
  u64 delta = dev->min_delta_ns;
  dev->next_event = ktime_add_ns(ktime_get(), delta);
  if (dev->mode == CE_MODE_SHUTDOWN) return 0;
  dev->retries++;
  return dev->set_next_event(static_cast<u32>(ns_to_cycles(delta, dev)), dev);
}

}  // namespace

u64 clockevent_delta2ns(u32 latch, clock_event_device* dev) {
  u64 clc = static_cast<u64>(latch) << dev->shift;
  if (dev->mult == 0) {
    dev->mult = 1;
    warn_slowpath_null("kernel/time/clockevents", 46);
  }
  clc /= dev->mult;
  if (clc < 1000) clc = 1000;
  if (clc >> 63) clc = static_cast<u64>(KTIME_MAX_NS);
  return clc;
}

void clockevents_set_mode(clock_event_device* dev, clock_event_mode mode) {
  if (dev->mode == mode) return;
  dev->set_mode(mode, dev);
  dev->mode = mode;
  if (mode == CE_MODE_ONESHOT && dev->mult == 0) {
    dev->mult = 1;
    warn_slowpath_null("kernel/time/clockevents", 80);
  }
}

void clockevents_shutdown(clock_event_device* dev) {
  clockevents_set_mode(dev, CE_MODE_SHUTDOWN);
  dev->next_event = ktime_from_tv64(static_cast<u64>(KTIME_MAX_NS));
}

int clockevents_program_event(clock_event_device* dev, ktime_t expires, bool force) {
  static bool warned_negative;
  if (ktime_tv64(expires) < 0) {
    if (!warned_negative) {
      warned_negative = true;
      warn_slowpath_null("kernel/time/clockevents", 209);
    }
    return -ETIME;
  }
  dev->next_event = expires;
  if (dev->mode == CE_MODE_SHUTDOWN) return 0;
  if (dev->features & CE_FEAT_KTIME) return dev->set_next_ktime(expires, dev);

  s64 delta = ktime_to_ns(ktime_sub(expires, ktime_get()));
  if (delta <= 0) return force ? clockevents_program_min_delta(dev) : -ETIME;

  if (delta > static_cast<s64>(dev->max_delta_ns)) delta = static_cast<s64>(dev->max_delta_ns);
  if (delta < static_cast<s64>(dev->min_delta_ns)) delta = static_cast<s64>(dev->min_delta_ns);

  int rc = dev->set_next_event(static_cast<u32>(ns_to_cycles(static_cast<u64>(delta), dev)), dev);
  return rc && force ? clockevents_program_min_delta(dev) : rc;
}

int clockevents_register_notifier(notifier_block* nb) {
  u32 flags = spin_lock_irqsave(&clockevents_lock);
  int ret = raw_notifier_chain_register(&clockevents_chain, nb);
  spin_unlock_irqrestore(&clockevents_lock, flags);
  return ret;
}

void clockevents_register_device(clock_event_device* dev) {
  BUG_ON(dev->mode != CE_MODE_UNUSED);
  if (!dev->cpumask) {
    if (num_possible_cpus() > 1) warn_slowpath_null("kernel/time/clockevents", 286);
    int cpu = smp_processor_id();
    cpumask* m = &single_cpu_masks[cpu];
    *m = cpumask{};
    m->bits[cpu / 32] |= 1u << (cpu % 32);
    dev->cpumask = m;
  }
  u32 flags = spin_lock_irqsave(&clockevents_lock);
  list_add(&dev->list, &clockevent_devices);
  raw_notifier_call_chain(&clockevents_chain, CE_NOTIFY_ADD, dev);
  // Devices a user gave back get a new chance, on another CPU for instance.
  while (!list_empty(&clockevents_released)) {
    clock_event_device* released = device_of(clockevents_released.next);
    list_del(&released->list);
    list_add(&released->list, &clockevent_devices);
    raw_notifier_call_chain(&clockevents_chain, CE_NOTIFY_ADD, released);
  }
  spin_unlock_irqrestore(&clockevents_lock, flags);
}

void clockevents_config(clock_event_device* dev, u32 freq) {
  if (!(dev->features & CE_FEAT_ONESHOT)) return;
  u32 sec = dev->max_delta_ticks / freq;
  if (!sec) sec = 1;
  clocks_calc_mult_shift(&dev->mult, &dev->shift, NSEC_PER_SEC, freq, sec);
  dev->min_delta_ns = clockevent_delta2ns(dev->min_delta_ticks, dev);
  dev->max_delta_ns = clockevent_delta2ns(dev->max_delta_ticks, dev);
}

void clockevents_config_and_register(clock_event_device* dev, u32 freq, u32 min_delta, u32 max_delta) {
  dev->min_delta_ticks = min_delta;
  dev->max_delta_ticks = max_delta;
  clockevents_config(dev, freq);
  clockevents_register_device(dev);
}

int clockevents_update_freq(clock_event_device* dev, u32 freq) {
  clockevents_config(dev, freq);
  if (dev->mode != CE_MODE_ONESHOT) return 0;
  return clockevents_program_event(dev, dev->next_event, false);
}

void clockevents_handle_noop(clock_event_device*) {}

void clockevents_exchange_device(clock_event_device* old, clock_event_device* dev) {
  u32 flags = arch_local_irq_save();
  if (old) {
    clockevents_set_mode(old, CE_MODE_UNUSED);
    list_del(&old->list);
    list_add(&old->list, &clockevents_released);
  }
  if (dev) {
    BUG_ON(dev->mode != CE_MODE_UNUSED);
    clockevents_shutdown(dev);
  }
  arch_local_irq_restore(flags);
}

void clockevents_suspend() {
  for (list_head* l = clockevent_devices.prev; l != &clockevent_devices; l = l->prev)
    if (device_of(l)->suspend) device_of(l)->suspend(device_of(l));
}

void clockevents_resume() {
  for (list_head* l = clockevent_devices.next; l != &clockevent_devices; l = l->next)
    if (device_of(l)->resume) device_of(l)->resume(device_of(l));
}

void clockevents_notify(u32 reason, void* arg) {
  u32 flags = spin_lock_irqsave(&clockevents_lock);
  raw_notifier_call_chain(&clockevents_chain, reason, arg);
  if (reason == CE_NOTIFY_CPU_DEAD) {
    int cpu = *static_cast<int*>(arg);
    while (!list_empty(&clockevents_released)) list_del(clockevents_released.next);
    for (list_head* l = clockevent_devices.next; l != &clockevent_devices;) {
      clock_event_device* dev = device_of(l);
      l = l->next;
      cpumask only = {};
      only.bits[cpu / 32] |= 1u << (cpu % 32);
      bool mine_alone = true;
      for (u32 w = 0; w < sizeof(only.bits) / sizeof(only.bits[0]); ++w)
        if (dev->cpumask->bits[w] != only.bits[w]) mine_alone = false;
      if (mine_alone) {
        BUG_ON(dev->mode != CE_MODE_UNUSED);
        list_del(&dev->list);
      }
    }
  }
  spin_unlock_irqrestore(&clockevents_lock, flags);
}

}  // namespace zelvo
