// The timer wheel: one-shot callbacks due at a time in jiffies, kept per
// CPU in a five-level wheel that the TIMER softirq processes every jiffy.
#pragma once

#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct tvec_base;

// Low bits of timer_list::base.
inline constexpr uintptr_t TIMER_DEFERRABLE = 0x1;
inline constexpr uintptr_t TIMER_IRQSAFE = 0x2;
inline constexpr uintptr_t TIMER_FLAG_MASK = 0x3;

// The previous link of a timer taken out of its wheel.
inline list_head* const TIMER_ENTRY_POISON = reinterpret_cast<list_head*>(0x00200200);

struct timer_list {
  list_head entry;  // next empty: not pending
  u32 expires;      // in jiffies
  uintptr_t base;   // tvec_base of the holding wheel | flags
  void (*function)(unsigned long data);
  unsigned long data;
  s32 slack;  // jiffies the expiry may be delayed; -1 automatic
};

inline constexpr int TVR_BITS = 8;
inline constexpr int TVN_BITS = 6;
inline constexpr int TVR_SIZE = 1 << TVR_BITS;
inline constexpr int TVN_SIZE = 1 << TVN_BITS;

struct tvec_base {
  spinlock lock;
  timer_list* running_timer;
  u32 timer_jiffies;  // the next jiffy whose slot is processed
  list_head tv1[TVR_SIZE];
  list_head tv2[TVN_SIZE];
  list_head tv3[TVN_SIZE];
  list_head tv4[TVN_SIZE];
  list_head tv5[TVN_SIZE];
};

extern tvec_base boot_tvec_bases;
// Each CPU's wheel.
tvec_base* tvec_base_of(int cpu);

void init_timer_key(timer_list* timer, u32 flags, const char* name, void* key);
inline void init_timer(timer_list* timer) { init_timer_key(timer, 0, nullptr, nullptr); }
inline void setup_timer(timer_list* timer, void (*fn)(unsigned long), unsigned long data) {
  init_timer(timer);
  timer->function = fn;
  timer->data = data;
}
inline bool timer_pending(const timer_list* timer) { return timer->entry.next != nullptr; }
void set_timer_slack(timer_list* timer, s32 slack_hz);

int mod_timer(timer_list* timer, u32 expires);
int mod_timer_pinned(timer_list* timer, u32 expires);
int mod_timer_pending(timer_list* timer, u32 expires);
void add_timer(timer_list* timer);
void add_timer_on(timer_list* timer, int cpu);
int del_timer(timer_list* timer);
int try_to_del_timer_sync(timer_list* timer);
int del_timer_sync(timer_list* timer);

u32 __round_jiffies(u32 j, int cpu);
u32 __round_jiffies_relative(u32 j, int cpu);
u32 round_jiffies(u32 j);
u32 round_jiffies_relative(u32 j);
u32 __round_jiffies_up(u32 j, int cpu);
u32 __round_jiffies_up_relative(u32 j, int cpu);
u32 round_jiffies_up(u32 j);
u32 round_jiffies_up_relative(u32 j);

s32 schedule_timeout_interruptible(s32 timeout);
s32 schedule_timeout_killable(s32 timeout);
s32 schedule_timeout_uninterruptible(s32 timeout);
void msleep(u32 msecs);
u32 msleep_interruptible(u32 msecs);

// Called on every tick of a CPU; user_tick is 1 when it interrupted user
// mode.
void update_process_times(int user_tick);
void run_local_timers();
// The CPU preparation notifier's work; 1 on success, 0x800d when the
// wheel of a new CPU cannot be allocated.
int timer_cpu_notify(u32 action, int cpu);
// Start-up: prepares the boot CPU's wheel and opens the TIMER softirq.
void init_timers();
// After jiffies was set back behind a wheel that had already processed the
// jiffies in between (only tests move the clock so), files the wheels'
// timers again so that each still waits the ticks it had left, instead of
// nothing running until the clock catches up.
void timers_follow_jiffies_back();

}  // namespace zelvo
