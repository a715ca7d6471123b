// Fixtures of the clock and timer tests: processes and signals as start-up
// leaves them, the clocks registered, a test clock source that moves only
// when the test says so, and kernel buffers passed as user addresses (the
// test threads run with the kernel's address limit).
#pragma once

#include "../ktest_signals.h"
#include "ktest_clocksource.h"

#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <zelvo/clocksource.h>
#include <zelvo/idr.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/posix-timers.h>
#include <zelvo/printk.h>
#include <zelvo/sched_cputime.h>
#include <zelvo/signal.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/timer.h>

namespace zelvo::ktest {

// A 1 MHz counter (1 cycle = 1 us) that the tests move.
inline u64 timer_test_us;
inline u64 timer_test_read(clocksource*) { return timer_test_us; }
inline clocksource timer_test_cs = {.read = timer_test_read, .cycle_last = 0, .mask = 0xffffffff, .mult = 0,
                                    .shift = 0, .max_idle_ns = 0, .maxadj = 0, .name = "us",
                                    .list = {nullptr, nullptr}, .rating = 1, .enable = nullptr,
                                    .disable = nullptr, .flags = CLOCKSOURCE_CONTINUOUS, .suspend = nullptr,
                                    .resume = nullptr};

inline constexpr u32 USER_HANDLER = 0x00401000;

// Call before run_in_thread: the clock moves only through ticks().
inline void timers_up() {
  tasks_up();
  if (!sigqueue_cachep) signals_init();
  idr_init_cache();
  init_posix_timers();
  init_posix_cpu_timers();
  timekeeping_init();
  timer_test_us = 0;
  __clocksource_updatefreq_scale(&timer_test_cs, 1, 1000000);
  switch_clocksource(&timer_test_cs);
}

// For a test's lifetime. At its end the jiffies and the clock go back, so
// that no work of later tests comes due early, and what the test freed
// through RCU is freed.
struct timers_fixture {
  u64 saved_jiffies = jiffies_64;
  timers_fixture() { timers_up(); }
  ~timers_fixture() {
    jiffies_64 = saved_jiffies;
    timers_follow_jiffies_back();
    timekeeping_init();
    flush_reaped();
  }
  timers_fixture(const timers_fixture&) = delete;
  timers_fixture& operator=(const timers_fixture&) = delete;
};

// Moves the clocks on by ms ticks; the low-resolution hrtimers run unless
// run_timers is false (due timers then stay queued).
inline void ticks(u32 ms, bool run_timers = true) {
  timer_test_us += 1000ull * ms;
  u32 flags = write_seqlock_irqsave(&jiffies_lock);
  do_timer(ms);
  write_sequnlock_irqrestore(&jiffies_lock, flags);
  if (!run_timers) return;
  flags = arch_local_irq_save();
  hrtimer_run_queues();
  arch_local_irq_restore(flags);
}

// One millisecond per round of a test that runs programs: their sleeps and
// time-outs, the high-resolution timers and the timer wheel come due.
inline void one_ms() {
  ticks(1);
  raise_softirq(TIMER_SOFTIRQ);
  do_softirq();
}

// Charges n ticks of CPU time to the current task, each followed by the
// tick's CPU-timer check.
inline void cpu_ticks(u32 n, bool user = false) {
  for (u32 i = 0; i < n; ++i) {
    u32 flags = arch_local_irq_save();
    if (user) account_user_time(get_current(), 1, 1);
    else account_system_time(get_current(), 0, 1, 1);
    run_posix_cpu_timers(get_current());
    arch_local_irq_restore(flags);
  }
}

inline void catch_signal(int sig, u32 handler = USER_HANDLER) {
  get_current()->sighand->action[sig - 1].sa.sa_handler = handler;
}

// Dequeues the next signal as the return to user mode would.
inline int take(siginfo* info) {
  task_struct* cur = get_current();
  spin_lock_irq(&cur->sighand->siglock);
  int sig = dequeue_signal(cur, &cur->blocked, info);
  spin_unlock_irq(&cur->sighand->siglock);
  return sig;
}

inline timespec ms_ts(s32 ms) { return timespec{ms / 1000, (ms % 1000) * NSEC_PER_MSEC}; }
inline itimerspec setting(s32 value_ms, s32 interval_ms) { return itimerspec{ms_ts(interval_ms), ms_ts(value_ms)}; }

// Creates a timer; its id, or the negative error.
inline s32 make_timer(s32 clock, sigevent* event) {
  s32 id = -1;
  s32 err = sys_timer_create(clock, event ? uaddr(event) : 0, uaddr(&id));
  return err ? err : id;
}

inline s32 arm(s32 id, itimerspec spec, s32 flags = 0) { return sys_timer_settime(id, flags, uaddr(&spec), 0); }

inline itimerspec read_timer(s32 id) {
  itimerspec cur;
  memset(&cur, 0xee, sizeof cur);
  s32 err = sys_timer_gettime(id, uaddr(&cur));
  if (err) cur.it_value.tv_sec = err;
  return cur;
}

inline sigevent signal_event(int signo, s32 value, s32 notify = SIGEV_SIGNAL, s32 tid = 0) {
  sigevent ev;
  memset(&ev, 0, sizeof ev);
  ev.sigev_value.sival_int = value;
  ev.sigev_signo = signo;
  ev.sigev_notify = notify;
  ev.sigev_notify_thread_id = tid;
  return ev;
}

}  // namespace zelvo::ktest
