// The records that the threads of one process share: the process state
// (signal_struct) and the handler table (sighand_struct), with the resource
// limits and the list lock of all tasks.
#pragma once

#include <asm/atomic.h>
#include <zelvo/cputimer.h>
#include <zelvo/hrtimer.h>
#include <zelvo/sched.h>
#include <zelvo/mutex.h>
#include <zelvo/signal_types.h>
#include <zelvo/spinlock.h>
#include <zelvo/wait.h>

namespace zelvo {

struct tty_struct;

// ---- Resource limits --------------------------------------------------------

inline constexpr int RLIMIT_CPU = 0;
inline constexpr int RLIMIT_FSIZE = 1;
inline constexpr int RLIMIT_DATA = 2;
inline constexpr int RLIMIT_STACK = 3;
inline constexpr int RLIMIT_CORE = 4;
inline constexpr int RLIMIT_NOFILE = 5;
inline constexpr int RLIMIT_AS = 6;
inline constexpr int RLIMIT_RSS = 7;
inline constexpr int RLIMIT_NPROC = 8;
inline constexpr int RLIMIT_MEMLOCK = 9;
inline constexpr int RLIMIT_LOCKS = 10;
inline constexpr int RLIMIT_SIGPENDING = 11;
inline constexpr int RLIMIT_MSGQUEUE = 12;
inline constexpr int RLIMIT_NICE = 13;
inline constexpr int RLIMIT_RTPRIO = 14;
inline constexpr int RLIMIT_RTTIME = 15;
inline constexpr int RLIM_NLIMITS = 16;
inline constexpr u32 RLIM_INFINITY = 0x7FFFFFFF;

struct rlimit {
  u32 rlim_cur;
  u32 rlim_max;
};

// ---- Process state ------------------------------------------------------------

struct signal_struct {
  atomic_t sigcnt;  // references held by tasks and others
  atomic_t live;    // threads not yet exiting
  int nr_threads;
  waitqueue_head wait_chldexit;  // where wait calls sleep
  task_struct* curr_target;      // where the search for a thread to wake starts
  sigpending shared_pending;     // process-directed signals
  int group_exit_code;
  int notify_count;  // with group_exit_task: exec and group exit wait for threads
  task_struct* group_exit_task;
  int group_stop_count;
  u32 flags;  // SIGNAL_F_*
  unsigned is_child_subreaper : 1;
  unsigned has_child_subreaper : 1;
  list_head posix_timers;
  hrtimer real_timer;  // ITIMER_REAL
  struct pid* leader_pid;
  ktime_t it_real_incr;
  cpu_itimer it[2];         // ITIMER_PROF, ITIMER_VIRTUAL
  group_cputimer cputimer;  // the group's CPU time while process timers need it
  task_cputime_expires cputime_expires;  // process CPU timers
  list_head cpu_timers[3];
  struct pid* tty_old_pgrp;
  int leader;  // session leader
  tty_struct* tty;
  unsigned long utime, stime, cutime, cstime, gtime, cgtime;
  cputime prev_cputime;
  unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
  unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
  unsigned long inblock, oublock, cinblock, coublock;
  unsigned long maxrss, cmaxrss;
  u64 sum_sched_runtime;
  struct rlimit rlim[RLIM_NLIMITS];
  u32 oom_flags;
  s16 oom_score_adj;
  s16 oom_score_adj_min;
  // Held across exec and trace attach.
  mutex cred_guard_mutex;
};

inline bool signal_group_exit(const signal_struct* sig) {
  return (sig->flags & SIGNAL_F_GROUP_EXIT) || sig->group_exit_task;
}

// ---- Handler table --------------------------------------------------------------

struct sighand_struct {
  atomic_t count;  // users
  k_sigaction action[_NSIG];
  spinlock siglock;  // taken with interrupts disabled
  waitqueue_head signalfd_wqh;
};

// Expiry function of a process's real_timer.
hrtimer_restart it_real_fn(hrtimer* timer);

// The boot task's records; every process inherits copies of them.
extern signal_struct init_signals;
extern sighand_struct init_sighand;

// Guards all parent, child and thread-group links and the process list;
// writers disable interrupts.
extern rwlock tasklist_lock;

inline u32 task_rlimit(const task_struct* task, int limit) { return task->signal->rlim[limit].rlim_cur; }
inline u32 rlimit(int limit) { return task_rlimit(get_current(), limit); }

// ---- Thread-group helpers ---------------------------------------------------------

inline bool thread_group_leader(const task_struct* p) { return p->exit_signal >= 0; }
inline bool thread_group_empty(const task_struct* p) { return list_empty(&p->thread_group); }
inline bool delay_group_leader(const task_struct* p) { return thread_group_leader(p) && !thread_group_empty(p); }
inline task_struct* next_thread(const task_struct* p) {
  return list_entry(p->thread_group.next, task_struct, thread_group);
}
inline bool same_thread_group(const task_struct* a, const task_struct* b) { return a->signal == b->signal; }
inline int get_nr_threads(const task_struct* p) { return p->signal->nr_threads; }
inline struct pid* task_pid(task_struct* task) { return task->pids[PIDTYPE_PID].pid; }
inline struct pid* task_pgrp(task_struct* task) { return task->group_leader->pids[PIDTYPE_PGID].pid; }
inline struct pid* task_session(task_struct* task) { return task->group_leader->pids[PIDTYPE_SID].pid; }
inline bool is_global_init(const task_struct* p) { return p->pid == 1; }

}  // namespace zelvo
