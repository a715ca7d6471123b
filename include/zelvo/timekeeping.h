// The wall, monotonic, raw and boot-time clocks: the timekeeper record that
// the tick advances, the calls that set it, and the readers.
#pragma once

#include <zelvo/ktime.h>
#include <zelvo/seqlock.h>
#include <zelvo/time.h>
#include <zelvo/types.h>

namespace zelvo {

struct clocksource;
struct notifier_block;

struct timekeeper {
  clocksource* clock;
  u32 mult;             // multiplier in use, nudged by the NTP correction
  u32 shift;
  u64 cycle_interval;   // counter cycles in one tick
  u64 xtime_interval;   // shifted nanoseconds one cycle_interval adds at mult
  s64 xtime_remainder;  // what a whole number of cycles misses of 1 ms
  u32 raw_interval;     // nanoseconds one cycle_interval adds to raw time
  u64 xtime_sec;        // wall seconds since 1970
  u64 xtime_nsec;       // nanoseconds within the second, << shift
  s64 ntp_error;        // lag behind NTP's time, ns << 32
  u32 ntp_error_shift;  // 32 - shift
  timespec wall_to_monotonic;
  ktime_t offs_real;    // monotonic to wall: -wall_to_monotonic
  timespec total_sleep_time;
  ktime_t offs_boot;    // monotonic to boot time: total_sleep_time
  timespec raw_time;
  seqlock_t lock;
};

// ---- Writers ----------------------------------------------------------------

void timekeeping_init();
int timekeeping_init_ops();
// The tick: adds ticks to jiffies_64 and accumulates time. The caller holds
// jiffies_lock for writing with interrupts off.
void do_timer(u32 ticks);
void xtime_update(u32 ticks);
int do_settimeofday(const timespec* ts);
int timekeeping_inject_offset(const timespec* ts);
void timekeeping_inject_sleeptime(const timespec* delta);
int timekeeping_notify(clocksource* clock);
bool timekeeping_valid_for_hres();
u64 timekeeping_max_deferment();
int pvclock_gtod_register_notifier(notifier_block* nb);
int pvclock_gtod_unregister_notifier(notifier_block* nb);
int timekeeping_suspend();
void timekeeping_resume();

// The persistent and boot clocks; the board has neither, so both read 0.
void read_persistent_clock(timespec* ts);
void read_boot_clock(timespec* ts);

// ---- Readers ----------------------------------------------------------------

u32 get_seconds();
timespec __current_kernel_time();
timespec current_kernel_time();
int __getnstimeofday(timespec* ts);
void getnstimeofday(timespec* ts);
void do_gettimeofday(timeval* tv);
ktime_t ktime_get_real();
ktime_t ktime_get();
void ktime_get_ts(timespec* ts);
void get_monotonic_boottime(timespec* ts);
ktime_t ktime_get_boottime();
void getrawmonotonic(timespec* ts);
timespec get_monotonic_coarse();
ktime_t ktime_get_monotonic_offset();
void monotonic_to_bootbased(timespec* ts);
void getboottime(timespec* ts);
void get_xtime_and_monotonic_and_sleep_offset(timespec* xtim, timespec* wtom, timespec* sleep);
ktime_t ktime_get_update_offsets(ktime_t* offs_real, ktime_t* offs_boot);

// ---- For the readers and tests ----------------------------------------------

// The record itself (tests and /proc/timer_list look at it).
extern timekeeper timekeeper_state;
extern int timekeeping_suspended;

}  // namespace zelvo
