// Clock sources: free-running counters that timekeeping reads between
// ticks, their registry and selection, and driver-kept timecounters.
#pragma once

#include <zelvo/list.h>
#include <zelvo/types.h>

namespace zelvo {

inline constexpr u32 CLOCKSOURCE_CONTINUOUS = 0x01;
inline constexpr u32 CLOCKSOURCE_VALID_FOR_HRES = 0x20;

struct clocksource {
  u64 (*read)(clocksource* cs);
  u64 cycle_last;  // counter value at the last accumulation (timekeeping's)
  u64 mask;        // valid bits of the counter
  u32 mult;        // ns = (cycles * mult) >> shift
  u32 shift;
  u64 max_idle_ns;  // longest time the counter may go unread
  u32 maxadj;       // largest change timekeeping may make to mult
  const char* name;
  list_head list;
  int rating;
  int (*enable)(clocksource* cs);
  void (*disable)(clocksource* cs);
  u32 flags;
  void (*suspend)(clocksource* cs);
  void (*resume)(clocksource* cs);
};

// Nanoseconds of a cycle count at a multiplier and shift.
inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift) { return static_cast<s64>((cycles * mult) >> shift); }

// For a clock source whose mult and shift are filled in. Returns 0.
int clocksource_register(clocksource* cs);
// For a clock source that gives its frequency: freq / scale counts per
// second. Returns 0.
int __clocksource_register_scale(clocksource* cs, u32 scale, u32 freq);
inline int clocksource_register_hz(clocksource* cs, u32 hz) { return __clocksource_register_scale(cs, 1, hz); }
void __clocksource_updatefreq_scale(clocksource* cs, u32 scale, u32 freq);
void clocksource_unregister(clocksource* cs);
void clocksource_change_rating(clocksource* cs, int rating);
void clocksource_suspend();
void clocksource_resume();
void clocksource_touch_watchdog();

// The multiplier and shift converting values at rate from into rate to,
// without overflow for maxsec seconds.
void clocks_calc_mult_shift(u32* mult, u32* shift, u32 from, u32 to, u32 maxsec);

// The jiffies clock source, on which timekeeping starts.
clocksource* clocksource_default_clock();
int register_refined_jiffies(s32 cycles_per_second);

// The clock source the selection last chose (null before boot completes),
// and the override name of "clocksource=" or the sysfs file.
clocksource* current_clocksource();
// The registry's sysfs text: the current name and a newline.
s32 sysfs_show_current_clocksources(char* buf);
// Sets the override from written text; the byte count or -EINVAL.
s32 sysfs_override_clocksource(const char* buf, u32 count);
// The names in rating order, each followed by a space, then a newline.
s32 sysfs_show_available_clocksources(char* buf);

// The initcalls of the registry, for tests and the start-up tables.
int init_jiffies_clocksource();
int clocksource_done_booting();

// A counter kept by a driver.
struct cyclecounter {
  u64 (*read)(const cyclecounter* cc);
  u64 mask;
  u32 mult;
  u32 shift;
};

struct timecounter {
  const cyclecounter* cc;
  u64 cycle_last;
  u64 nsec;
};

void timecounter_init(timecounter* tc, const cyclecounter* cc, u64 start_tstamp);
u64 timecounter_read(timecounter* tc);
u64 timecounter_cyc2time(timecounter* tc, u64 cycle_tstamp);

}  // namespace zelvo
