// Clock-event devices: programmable timers that raise an interrupt at a
// requested moment, and their registry.
#pragma once

#include <zelvo/cpumask.h>
#include <zelvo/ktime.h>
#include <zelvo/list.h>
#include <zelvo/types.h>

namespace zelvo {

struct notifier_block;

enum clock_event_mode : u32 {
  CE_MODE_UNUSED = 0,
  CE_MODE_SHUTDOWN = 1,
  CE_MODE_PERIODIC = 2,
  CE_MODE_ONESHOT = 3,
  CE_MODE_RESUME = 4,
};

inline constexpr u32 CE_FEAT_PERIODIC = 0x01;
inline constexpr u32 CE_FEAT_ONESHOT = 0x02;
inline constexpr u32 CE_FEAT_KTIME = 0x04;
inline constexpr u32 CE_FEAT_DUMMY = 0x10;

// Reasons sent along the clock-event notifier chain.
enum clock_event_nofitiers : u32 {
  CE_NOTIFY_ADD = 0,
  CE_NOTIFY_BROADCAST_ON,
  CE_NOTIFY_BROADCAST_OFF,
  CE_NOTIFY_BROADCAST_FORCE,
  CE_NOTIFY_BROADCAST_ENTER,
  CE_NOTIFY_BROADCAST_EXIT,
  CE_NOTIFY_SUSPEND,
  CE_NOTIFY_RESUME,
  CE_NOTIFY_CPU_DYING,
  CE_NOTIFY_CPU_DEAD,
};

struct clock_event_device {
  void (*event_handler)(clock_event_device* dev);
  int (*set_next_event)(u32 delta, clock_event_device* dev);  // delta in device cycles
  int (*set_next_ktime)(ktime_t expires, clock_event_device* dev);
  ktime_t next_event;
  u64 max_delta_ns;
  u64 min_delta_ns;
  u32 mult;  // cycles = (ns * mult) >> shift
  u32 shift;
  clock_event_mode mode;
  u32 features;
  u32 retries;
  void (*broadcast)(const cpumask* mask);
  void (*set_mode)(clock_event_mode mode, clock_event_device* dev);
  void (*suspend)(clock_event_device* dev);
  void (*resume)(clock_event_device* dev);
  u32 min_delta_ticks;
  u32 max_delta_ticks;
  const char* name;
  int rating;
  int irq;
  const cpumask* cpumask;
  list_head list;
};

void clockevents_register_device(clock_event_device* dev);
void clockevents_config_and_register(clock_event_device* dev, u32 freq, u32 min_delta, u32 max_delta);
void clockevents_config(clock_event_device* dev, u32 freq);
int clockevents_update_freq(clock_event_device* dev, u32 freq);
u64 clockevent_delta2ns(u32 latch, clock_event_device* dev);
void clockevents_set_mode(clock_event_device* dev, clock_event_mode mode);
void clockevents_shutdown(clock_event_device* dev);
// Programs dev (on its own CPU, interrupts off) for the absolute monotonic
// time expires: 0, or -ETIME when that time has passed and force is 0.
int clockevents_program_event(clock_event_device* dev, ktime_t expires, bool force);
int clockevents_register_notifier(notifier_block* nb);
void clockevents_notify(u32 reason, void* arg);
void clockevents_exchange_device(clock_event_device* old, clock_event_device* dev);
void clockevents_handle_noop(clock_event_device* dev);
void clockevents_suspend();
void clockevents_resume();

}  // namespace zelvo
