// The clocks and timers of the system-call interface: the table of clock
// operations (k_clock) by clock id, the per-process timers (k_itimer) that
// notify by signal, and the CPU-time clocks of threads and processes.
#pragma once

#include <zelvo/alarmtimer.h>
#include <zelvo/cputimer.h>
#include <zelvo/hrtimer.h>
#include <zelvo/list.h>
#include <zelvo/rcupdate.h>
#include <zelvo/restart_block.h>
#include <zelvo/signal_types.h>
#include <zelvo/spinlock.h>
#include <zelvo/time.h>

namespace zelvo {

struct pid;
struct signal_struct;
struct task_struct;
struct timex;
struct task_cputime;

// ---- Clock ids --------------------------------------------------------------

inline constexpr s32 CLOCK_PROCESS_CPUTIME_ID = 2;
inline constexpr s32 CLOCK_THREAD_CPUTIME_ID = 3;
inline constexpr s32 CLOCK_MONOTONIC_RAW = 4;
inline constexpr s32 CLOCK_REALTIME_COARSE = 5;
inline constexpr s32 CLOCK_MONOTONIC_COARSE = 6;
inline constexpr s32 CLOCK_REALTIME_ALARM = 8;
inline constexpr s32 CLOCK_BOOTTIME_ALARM = 9;
inline constexpr s32 MAX_CLOCKS = 16;

// Negative ids: bits 0-1 the CPU clock kind (3 with bit 2 marks a clock
// device's descriptor), bit 2 per-thread, bits 3-31 the complement of the
// pid (0 = the caller).
inline constexpr s32 CPUCLOCK_CLOCK_MASK = 3;
inline constexpr s32 CPUCLOCK_PERTHREAD_MASK = 4;
inline constexpr s32 CLOCKFD = 3;
inline constexpr s32 CLOCKFD_MASK = CPUCLOCK_PERTHREAD_MASK | CPUCLOCK_CLOCK_MASK;
inline constexpr s32 CPUCLOCK_PID(s32 clock) { return ~(clock >> 3); }
inline constexpr bool CPUCLOCK_PERTHREAD(s32 clock) { return clock & CPUCLOCK_PERTHREAD_MASK; }
inline constexpr int CPUCLOCK_WHICH(s32 clock) { return clock & CPUCLOCK_CLOCK_MASK; }
inline constexpr s32 MAKE_PROCESS_CPUCLOCK(s32 pid, s32 kind) {
  return static_cast<s32>(static_cast<u32>(~pid) << 3) | kind;
}
inline constexpr s32 MAKE_THREAD_CPUCLOCK(s32 pid, s32 kind) {
  return MAKE_PROCESS_CPUCLOCK(pid, kind | CPUCLOCK_PERTHREAD_MASK);
}

inline constexpr int TIMER_ABSTIME = 1;
// A timer operation met the timer's expiry running: unlock and try again.
inline constexpr int TIMER_RETRY = 1;

inline constexpr s32 SIGEV_SIGNAL = 0;
inline constexpr s32 SIGEV_NONE = 1;
inline constexpr s32 SIGEV_THREAD = 2;
inline constexpr s32 SIGEV_THREAD_ID = 4;

inline constexpr int ITIMER_REAL = 0;
inline constexpr int ITIMER_VIRTUAL = 1;
inline constexpr int ITIMER_PROF = 2;

// ---- User records (o32) -------------------------------------------------------

struct itimerspec {
  timespec it_interval;
  timespec it_value;
};
static_assert(sizeof(itimerspec) == 16);

struct itimerval {
  timeval it_interval;
  timeval it_value;
};
static_assert(sizeof(itimerval) == 16);

struct sigevent {
  sigval_t sigev_value;
  s32 sigev_signo;
  s32 sigev_notify;
  s32 sigev_notify_thread_id;
  u8 _pad[48];
};
static_assert(sizeof(sigevent) == 64);
static_assert(offsetof(sigevent, sigev_notify_thread_id) == 12);

// ---- Timers ---------------------------------------------------------------------

// A CPU-time timer: on its target's list of its kind while armed. Times are
// jiffies (PROF, VIRT; 32-bit) or nanoseconds (SCHED).
struct cpu_timer_list {
  list_head entry;  // self-linked while not armed
  u64 expires;      // absolute; 0 = disarmed; the residual once the target is gone
  u64 incr;
  task_struct* task;  // counted reference, null once the target is gone
  int firing;         // 1 taken by the tick, -1 that firing is dropped
};

struct k_itimer {
  list_head list;  // in the owning process's posix_timers
  spinlock it_lock;
  s32 it_clock;
  s32 it_id;
  s32 it_overrun;       // since the last delivery; -1 none
  s32 it_overrun_last;  // of the last delivered expiry
  s32 it_requeue_pending;
  s32 it_sigev_notify;
  signal_struct* it_signal;  // null once deleted
  union {
    struct pid* it_pid;        // receives the signal
    task_struct* it_process;   // woken by a CPU-clock sleep's timer
  };
  sigqueue* sigq;  // preallocated; null for a CPU-clock sleep's timer
  union {
    struct {
      hrtimer timer;
      ktime_t interval;
    } real;
    cpu_timer_list cpu;
    struct {
      struct alarm alarmtimer;
      ktime_t interval;
    } alarm;
    rcu_head rcu;
  } it;
};

// The low bit of it_requeue_pending: a periodic expiry's signal is queued
// and the timer waits for its delivery to be re-armed.
inline constexpr s32 REQUEUE_PENDING = 1;

// ---- Clocks -----------------------------------------------------------------------

struct k_clock {
  int (*clock_getres)(s32 which_clock, timespec* tp);
  int (*clock_set)(s32 which_clock, const timespec* tp);
  int (*clock_get)(s32 which_clock, timespec* tp);
  int (*clock_adj)(s32 which_clock, timex* tx);
  int (*timer_create)(k_itimer* timer);
  int (*nsleep)(s32 which_clock, int flags, timespec* request, u32 rmtp);
  long (*nsleep_restart)(restart_block* restart);
  int (*timer_set)(k_itimer* timer, int flags, itimerspec* new_setting, itimerspec* old_setting);
  int (*timer_del)(k_itimer* timer);
  void (*timer_get)(k_itimer* timer, itimerspec* cur_setting);
};

// Copies the table in as clock clock_id's; refuses (with a warning) an id
// of 16 or more and a table without clock_get or clock_getres.
void posix_timers_register_clock(s32 clock_id, const k_clock* new_clock);
// The operations of a clock id, or null for an unknown one.
const k_clock* clockid_to_kclock(s32 id);

// The tables for negative ids.
extern const k_clock clock_posix_cpu;
extern const k_clock clock_posix_dynamic;

// Queues the timer's signal with the private value; 1 if the target
// ignored it (nothing queued), else 0.
int posix_timer_event(k_itimer* timer, int si_private);
// The signal code dequeued a timer's signal with a private value.
void do_schedule_next_timer(siginfo* info);
// Deletes every timer of the process (exit and exec).
void exit_itimers(signal_struct* sig);
long clock_nanosleep_restart(restart_block* restart);
int init_posix_timers();

// The hrtimer sleep of nanosleep and clock_nanosleep: 0 when the time
// passed, else a restart code (the remaining time written to rmtp).
long hrtimer_nanosleep(timespec* rqtp, u32 rmtp, hrtimer_mode mode, s32 clockid);
long hrtimer_nanosleep_restart(restart_block* restart);

// ---- CPU-time clocks ---------------------------------------------------------------

// From the tick, interrupts off, for the task that was running.
void run_posix_cpu_timers(task_struct* task);
void posix_cpu_timer_schedule(k_itimer* timer);
// Moves the group's PROF or VIRT expiry: newval relative (absolute without
// oldval), oldval absolute in and relative out. The sighand lock is held.
void set_process_cpu_timer(task_struct* task, int clock_idx, u32* newval, u32* oldval);
// The group's CPU time as process timers see it; starts the accumulator.
void thread_group_cputimer(task_struct* tsk, task_cputime* times);
// RLIMIT_CPU changed to seconds.
void update_rlimit_cpu(task_struct* task, u32 seconds);
// A thread, or a whole process, is released: its timers keep their residual.
void posix_cpu_timers_exit(task_struct* task);
void posix_cpu_timers_exit_group(task_struct* task);
int init_posix_cpu_timers();

// ---- System calls (o32 register values) -----------------------------------------------

s32 sys_timer_create(s32 which_clock, u32 timer_event_spec, u32 created_timer_id);
s32 sys_timer_settime(s32 timer_id, s32 flags, u32 new_setting, u32 old_setting);
s32 sys_timer_gettime(s32 timer_id, u32 setting);
s32 sys_timer_getoverrun(s32 timer_id);
s32 sys_timer_delete(s32 timer_id);
s32 sys_clock_settime(s32 which_clock, u32 tp);
s32 sys_clock_gettime(s32 which_clock, u32 tp);
s32 sys_clock_getres(s32 which_clock, u32 tp);
s32 sys_clock_nanosleep(s32 which_clock, s32 flags, u32 rqtp, u32 rmtp);
s32 sys_clock_adjtime(s32 which_clock, u32 utx);

// ---- Interval timers ------------------------------------------------------------------

int do_setitimer(int which, itimerval* value, itimerval* ovalue);
int do_getitimer(int which, itimerval* value);
u32 alarm_setitimer(u32 seconds);
s32 sys_setitimer(s32 which, u32 value, u32 ovalue);
s32 sys_getitimer(s32 which, u32 value);
s32 sys_alarm(u32 seconds);

}  // namespace zelvo
