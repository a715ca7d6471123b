// The periodic tick: one clock-event device per CPU drives it, first
// periodically and later as a high-resolution timer of each CPU.
#pragma once

#include <zelvo/hrtimer.h>
#include <zelvo/ktime.h>
#include <zelvo/types.h>

namespace zelvo {

struct clock_event_device;

enum tick_device_mode : u32 {
  TICK_DEV_PERIODIC = 0,
  TICK_DEV_ONESHOT = 1,
};

struct tick_device {
  clock_event_device* evtdev;
  tick_device_mode mode;
};

// Per CPU: the high-resolution timer that emulates the tick, and the idle
// statistics (always 0: the tick never stops in this system).
struct tick_sched {
  hrtimer sched_timer;
  u32 check_clocks;  // bit 0: recheck whether one-shot mode is possible
  u32 nohz_mode;
  ktime_t last_tick;
  s32 tick_stopped;
  u32 idle_jiffies;
  u32 idle_calls;
  u32 idle_sleeps;
  ktime_t idle_entrytime;
  ktime_t idle_waketime;
  ktime_t idle_exittime;
  ktime_t idle_sleeptime;
  ktime_t iowait_sleeptime;
  u32 last_jiffies;
  u32 next_jiffies;
  ktime_t idle_expires;
};

// The CPU that advances jiffies and time: -2 until the first device, -1
// when no CPU is online to take it.
extern int tick_do_timer_cpu;
extern ktime_t tick_period;
extern ktime_t tick_next_period;

void tick_init();
tick_device* tick_get_device(int cpu);
tick_sched* tick_get_tick_sched(int cpu);
bool tick_is_oneshot_available();
bool tick_oneshot_mode_active();
int tick_program_event(ktime_t expires, int force);
int tick_check_oneshot_change(int allow_nohz);
int tick_init_highres();
void tick_setup_sched_timer();
void tick_cancel_sched_timer(int cpu);
void tick_clock_notify();
void tick_oneshot_notify();
void tick_check_idle(int cpu);

// The tick's handler in periodic mode, and one tick's work.
void tick_handle_periodic(clock_event_device* dev);
void tick_periodic(int cpu);

}  // namespace zelvo
