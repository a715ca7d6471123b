// The registry of clock sources: conversion factors from a frequency, the
// list in rating order, and the choice of the clock source timekeeping uses.
#include <zelvo/clocksource.h>
#include <zelvo/mutex.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/semaphore.h>
#include <zelvo/string.h>
#include <zelvo/tick.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

namespace {

constexpr u32 OVERRIDE_LEN = 32;

// The registry's lock: every user runs in process context and may sleep.
mutex clocksource_mutex;
list_head clocksource_list = {&clocksource_list, &clocksource_list};
clocksource* curr_clocksource;
char override_name[OVERRIDE_LEN];
int finished_booting;

struct registry_guard {
  registry_guard() { mutex_lock(&clocksource_mutex); }
  ~registry_guard() { mutex_unlock(&clocksource_mutex); }
};

clocksource* entry_of(list_head* l) { return list_entry(l, clocksource, list); }

// 11 percent of mult: the most the NTP correction may move it.
u32 clocksource_max_adjustment(clocksource* cs) { return static_cast<u32>(static_cast<u64>(cs->mult) * 11 / 100); }

// The longest time the counter may go unread: a count whose product with
// the fastest adjusted multiplier fits 63 bits, at the slowest adjusted
// rate, less an eighth for safety.
u64 clocksource_max_deferment(clocksource* cs) {
  u32 fastest = cs->mult + cs->maxadj;
  u64 max_cycles = 1ull << (31 + (fastest ? __builtin_clz(fastest) : 32));
  if (max_cycles > cs->mask) max_cycles = cs->mask;
  u64 ns = (max_cycles * (cs->mult - cs->maxadj)) >> cs->shift;
  return ns - (ns >> 3);
}

// After the last entry whose rating is at least the newcomer's.
void clocksource_enqueue(clocksource* cs) {
  list_head* after = &clocksource_list;
  for (list_head* l = clocksource_list.next; l != &clocksource_list; l = l->next)
    if (entry_of(l)->rating >= cs->rating) after = l;
  list_add(&cs->list, after);
}

void clocksource_select() {
  if (!finished_booting || list_empty(&clocksource_list)) return;
  clocksource* best = entry_of(clocksource_list.next);
  for (list_head* l = clocksource_list.next; override_name[0] && l != &clocksource_list; l = l->next) {
    clocksource* cs = entry_of(l);
    if (strcmp(cs->name, override_name) != 0) continue;
    if (!(cs->flags & CLOCKSOURCE_VALID_FOR_HRES) && tick_oneshot_mode_active()) {
      printk(KERN_WARNING "Override clocksource %s is not HRT compatible. Cannot switch while in HRT/NOHZ mode\n",
             cs->name);
      override_name[0] = 0;
    } else {
      best = cs;
    }
    break;
  }
  if (curr_clocksource != best) {
    printk(KERN_INFO "Switching to clocksource %s\n", best->name);
    curr_clocksource = best;
    timekeeping_notify(curr_clocksource);
  }
}

void enqueue_and_select(clocksource* cs) {
  registry_guard guard;
  clocksource_enqueue(cs);
  if (cs->flags & CLOCKSOURCE_CONTINUOUS) cs->flags |= CLOCKSOURCE_VALID_FOR_HRES;
  clocksource_select();
}

bool warned_overflow;

}  // namespace

void clocks_calc_mult_shift(u32* mult, u32* shift, u32 from, u32 to, u32 maxsec) {
  u64 tmp = (static_cast<u64>(maxsec) * from) >> 32;
  u32 sftacc = 32;
  while (tmp) {
    tmp >>= 1;
    sftacc--;
  }
  u32 sft;
  for (sft = 32; sft > 0; sft--) {
    tmp = (static_cast<u64>(to) << sft) + from / 2;
    tmp /= from;
    if ((tmp >> sftacc) == 0) break;
  }
  *mult = static_cast<u32>(tmp);
  *shift = sft;
}

void __clocksource_updatefreq_scale(clocksource* cs, u32 scale, u32 freq) {
  u64 sec = (cs->mask - (cs->mask >> 3)) / freq / scale;
  if (!sec) sec = 1;
  else if (sec > 600 && cs->mask > 0xffffffffull) sec = 600;
  clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, 1000000000 / scale, static_cast<u32>(sec * scale));
  cs->maxadj = clocksource_max_adjustment(cs);
  while (cs->mult + cs->maxadj < cs->mult || cs->mult - cs->maxadj > cs->mult) {
    cs->mult >>= 1;
    cs->shift--;
    cs->maxadj = clocksource_max_adjustment(cs);
  }
  cs->max_idle_ns = clocksource_max_deferment(cs);
}

int __clocksource_register_scale(clocksource* cs, u32 scale, u32 freq) {
  __clocksource_updatefreq_scale(cs, scale, freq);
  enqueue_and_select(cs);
  return 0;
}

int clocksource_register(clocksource* cs) {
  cs->maxadj = clocksource_max_adjustment(cs);
  if (cs->mult + cs->maxadj < cs->mult && !warned_overflow) {
    warned_overflow = true;
    printk(KERN_WARNING "Clocksource %s might overflow on 11%% adjustment\n", cs->name);
    warn_slowpath_null("kernel/time/clocksource", 740);
  }
  cs->max_idle_ns = clocksource_max_deferment(cs);
  enqueue_and_select(cs);
  return 0;
}

void clocksource_unregister(clocksource* cs) {
  registry_guard guard;
  list_del(&cs->list);
  clocksource_select();
}

void clocksource_change_rating(clocksource* cs, int rating) {
  registry_guard guard;
  list_del(&cs->list);
  cs->rating = rating;
  clocksource_enqueue(cs);
  clocksource_select();
}

// Run only on the last CPU during system suspend, without the mutex.
void clocksource_suspend() {
  for (list_head* l = clocksource_list.prev; l != &clocksource_list; l = l->prev)
    if (entry_of(l)->suspend) entry_of(l)->suspend(entry_of(l));
}

void clocksource_resume() {
  for (list_head* l = clocksource_list.next; l != &clocksource_list; l = l->next)
    if (entry_of(l)->resume) entry_of(l)->resume(entry_of(l));
}

// There is no clock-source watchdog to tell of a long stall.
void clocksource_touch_watchdog() {}

clocksource* current_clocksource() { return curr_clocksource; }

int clocksource_done_booting() {
  {
    registry_guard guard;
    curr_clocksource = clocksource_default_clock();
  }
  registry_guard guard;
  finished_booting = 1;
  clocksource_select();
  return 0;
}
fs_initcall(clocksource_done_booting);

s32 sysfs_show_current_clocksources(char* buf) {
  registry_guard guard;
  return snprintf(buf, 4096, "%s\n", curr_clocksource ? curr_clocksource->name : "");
}

s32 sysfs_override_clocksource(const char* buf, u32 count) {
  if (count >= OVERRIDE_LEN) return -EINVAL;
  registry_guard guard;
  u32 n = count;
  if (n && buf[n - 1] == '\n') n--;
  memcpy(override_name, buf, n);
  override_name[n] = 0;
  clocksource_select();
  return static_cast<s32>(count);
}

s32 sysfs_show_available_clocksources(char* buf) {
  constexpr u32 PAGE = 4096;
  registry_guard guard;
  u32 count = 0;
  bool oneshot = tick_oneshot_mode_active();
  for (list_head* l = clocksource_list.next; l != &clocksource_list; l = l->next) {
    clocksource* cs = entry_of(l);
    if (oneshot && !(cs->flags & CLOCKSOURCE_VALID_FOR_HRES)) continue;
    u32 room = count + 2 < PAGE ? PAGE - count - 2 : 0;  // keep room for the newline
    count += static_cast<u32>(scnprintf(buf + count, room, "%s ", cs->name));
  }
  count += static_cast<u32>(scnprintf(buf + count, PAGE - count, "\n"));
  return static_cast<s32>(count);
}

namespace {

int boot_override_clocksource(char* str) {
  registry_guard guard;
  if (str) strlcpy(override_name, str, OVERRIDE_LEN);
  return 1;
}
__setup("clocksource=", boot_override_clocksource);

int boot_override_clock(char* str) {
  if (str && strcmp(str, "pmtmr") == 0) {
    printk("Warning: clock=pmtmr is deprecated. Use clocksource=acpi_pm.\n");
    char name[] = "acpi_pm";
    return boot_override_clocksource(name);
  }
  printk("Warning! clock= boot option is deprecated. Use clocksource=xyz\n");
  return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);

}  // namespace

void timecounter_init(timecounter* tc, const cyclecounter* cc, u64 start_tstamp) {
  tc->cc = cc;
  tc->cycle_last = cc->read(cc);
  tc->nsec = start_tstamp;
}

u64 timecounter_read(timecounter* tc) {
  u64 now = tc->cc->read(tc->cc);
  u64 delta = (now - tc->cycle_last) & tc->cc->mask;
  tc->nsec += (delta * tc->cc->mult) >> tc->cc->shift;
  tc->cycle_last = now;
  return tc->nsec;
}

u64 timecounter_cyc2time(timecounter* tc, u64 cycle_tstamp) {
  const cyclecounter* cc = tc->cc;
  u64 delta = (cycle_tstamp - tc->cycle_last) & cc->mask;
  // A stamp more than half the mask ahead lies in the past.
  if (delta > cc->mask / 2) {
    delta = (tc->cycle_last - cycle_tstamp) & cc->mask;
    return tc->nsec - ((delta * cc->mult) >> cc->shift);
  }
  return tc->nsec + ((delta * cc->mult) >> cc->shift);
}

}  // namespace zelvo
