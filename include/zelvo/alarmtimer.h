// Alarm timers: timers on the real-time and boot-time clocks that would
// wake the system from suspend through a real-time-clock device. The board
// has no such device, so the alarm clocks refuse their operations; the
// in-kernel interface runs the alarms as plain hrtimers.
#pragma once

#include <zelvo/hrtimer.h>
#include <zelvo/timerqueue.h>

namespace zelvo {

enum alarmtimer_type : int { ALARM_REALTIME = 0, ALARM_BOOTTIME = 1, ALARM_NUMTYPE = 2 };
enum alarmtimer_restart : int { ALARMTIMER_NORESTART = 0, ALARMTIMER_RESTART = 1 };

inline constexpr u32 ALARMTIMER_STATE_ENQUEUED = 0x01;

struct alarm {
  timerqueue_node node;  // in its base's queue; holds the expiry
  hrtimer timer;
  alarmtimer_restart (*function)(alarm* a, ktime_t now);
  alarmtimer_type type;
  u32 state;
  void* data;
};

void alarm_init(alarm* a, alarmtimer_type type, alarmtimer_restart (*function)(alarm*, ktime_t));
int alarm_start(alarm* a, ktime_t start);
// 1 cancelled, 0 was not queued, -1 its function is running.
int alarm_try_to_cancel(alarm* a);
int alarm_cancel(alarm* a);
// Moves the expiry past now by whole intervals; the number of intervals.
u64 alarm_forward(alarm* a, ktime_t now, ktime_t interval);

// The real-time-clock device alarms would use: none on this board.
struct rtc_device;
rtc_device* alarmtimer_get_rtcdev();

int alarmtimer_init();

}  // namespace zelvo
