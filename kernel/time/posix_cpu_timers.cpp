// CPU-time clocks and timers of threads and processes: reading the clocks,
// arming, reading, re-arming and deleting timers on them, and the group
// expiries that the interval timers and the CPU-time limit use. The tick's
// check is in posix_cpu_tick.cpp, sleeping in posix_cpu_sleep.cpp.
#include "posix_cpu_timers.h"

#include <asm/irqflags.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/sched_cputime.h>
#include <zelvo/signal.h>

namespace zelvo {

namespace cpu_timer {

u32 onecputick;

bool has_group_leader_pid(const task_struct* p) { return p->pid == p->tgid; }

u64 sample_mask(int kind, u64 v) { return kind == CPUCLOCK_SCHED ? v : static_cast<u32>(v); }

void sample_to_timespec(s32 which_clock, u64 sample, timespec* tp) {
  if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED) *tp = ns_to_timespec(static_cast<s64>(sample));
  else jiffies_to_timespec(static_cast<u32>(sample), tp);
}

u64 timespec_to_sample(s32 which_clock, const timespec& tp) {
  if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED)
    return static_cast<u64>(tp.tv_sec) * NSEC_PER_SEC + static_cast<u64>(tp.tv_nsec);
  return timespec_to_jiffies(tp);
}

u64 sample_of(int kind, const task_cputime& t) {
  switch (kind) {
    case CPUCLOCK_PROF: return static_cast<u32>(t.utime + t.stime);
    case CPUCLOCK_VIRT: return t.utime;
    default: return t.sum_exec_runtime;
  }
}

u64 cpu_clock_sample(int kind, task_struct* p) {
  if (kind == CPUCLOCK_SCHED) return task_sched_runtime(p);
  return sample_of(kind, task_cputime{p->utime, p->stime, 0});
}

u64 cpu_clock_sample_group(int kind, task_struct* p) {
  task_cputime t;
  thread_group_cputime(p, &t);
  return sample_of(kind, t);
}

u64 cpu_timer_sample_group(int kind, task_struct* p) {
  task_cputime t;
  thread_group_cputimer(p, &t);
  if (kind == CPUCLOCK_SCHED) return t.sum_exec_runtime + task_delta_exec(p);
  return sample_of(kind, t);
}

// The least expiry after now of the form expires + k * incr; k more overruns.
void bump_cpu_timer(k_itimer* timer, u64 now) {
  int kind = CPUCLOCK_WHICH(timer->it_clock);
  u64 incr = timer->it.cpu.incr;
  if (incr == 0 || now < timer->it.cpu.expires) return;
  u64 delta = sample_mask(kind, now + incr - timer->it.cpu.expires);
  int i = 0;
  // Doubled increments step over the bulk of delta in few iterations.
  for (; incr < delta - incr; ++i) incr <<= 1;
  for (; i >= 0; incr >>= 1, --i) {
    if (delta < incr) continue;
    timer->it.cpu.expires = sample_mask(kind, timer->it.cpu.expires + incr);
    timer->it_overrun += 1 << i;
    delta -= incr;
  }
}

// The target is dead: the timer keeps what was left of it, never below 0,
// and lets go of the target. Its release turns the expiries of the timers
// still on its lists into what was left; one taken off here is converted
// here. The task-list lock is held for reading.
void clear_dead_task(k_itimer* timer, u64 now) {
  task_struct* p = timer->it.cpu.task;
  if (p->sighand) {
    spin_lock(&p->sighand->siglock);
    list_del_init(&timer->it.cpu.entry);
    u64 expires = timer->it.cpu.expires;
    timer->it.cpu.expires = expires > now ? expires - now : 0;
    spin_unlock(&p->sighand->siglock);
  }
  put_task_struct(p);
  timer->it.cpu.task = nullptr;
}

// Onto the target's list of its kind in expiry order (the sighand lock is
// held), lowering the cached earliest expiry when it became the first.
void arm_timer(k_itimer* timer) {
  task_struct* p = timer->it.cpu.task;
  int kind = CPUCLOCK_WHICH(timer->it_clock);
  list_head* head;
  task_cputime_expires* cexp;
  if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
    head = p->cpu_timers;
    cexp = &p->cputime_expires;
  } else {
    head = p->signal->cpu_timers;
    cexp = &p->signal->cputime_expires;
  }
  head += kind;
  cpu_timer_list* nt = &timer->it.cpu;
  list_head* listpos = head;
  for (list_head* pos = head->next; pos != head; pos = pos->next) {
    cpu_timer_list* next = list_entry(pos, cpu_timer_list, entry);
    if (nt->expires < next->expires) break;
    listpos = pos;
  }
  list_add(&nt->entry, listpos);
  if (listpos != head) return;
  u64 exp = nt->expires;
  switch (kind) {
    case CPUCLOCK_PROF:
      if (cexp->prof_exp == 0 || cexp->prof_exp > exp) cexp->prof_exp = static_cast<u32>(exp);
      break;
    case CPUCLOCK_VIRT:
      if (cexp->virt_exp == 0 || cexp->virt_exp > exp) cexp->virt_exp = static_cast<u32>(exp);
      break;
    default:
      if (cexp->sched_exp == 0 || cexp->sched_exp > exp) cexp->sched_exp = exp;
      break;
  }
}

// The timer's expiry was reached (timer locked).
void cpu_timer_fire(k_itimer* timer) {
  if ((timer->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
    timer->it.cpu.expires = 0;
  } else if (!timer->sigq) {
    // The timer of a CPU-clock sleep wakes its sleeper.
    wake_up_process(timer->it_process);
    timer->it.cpu.expires = 0;
  } else if (timer->it.cpu.incr == 0) {
    posix_timer_event(timer, 0);
    timer->it.cpu.expires = 0;
  } else if (posix_timer_event(timer, ++timer->it_requeue_pending)) {
    // Ignored: nobody will deliver it, so re-arm now.
    posix_cpu_timer_schedule(timer);
  }
}

}  // namespace cpu_timer

using namespace cpu_timer;

namespace {

// 0 for a CPU clock id the caller may use, else -EINVAL.
int check_clock(s32 which_clock) {
  s32 pid = CPUCLOCK_PID(which_clock);
  if (CPUCLOCK_WHICH(which_clock) >= CPUCLOCK_MAX) return -EINVAL;
  if (pid == 0) return 0;
  int error = 0;
  rcu_read_lock();
  task_struct* p = find_task_by_vpid(pid);
  if (!p || !(CPUCLOCK_PERTHREAD(which_clock) ? same_thread_group(p, get_current()) : has_group_leader_pid(p)))
    error = -EINVAL;
  rcu_read_unlock();
  return error;
}

int posix_cpu_clock_getres(s32 which_clock, timespec* tp) {
  int error = check_clock(which_clock);
  if (!error) *tp = timespec{0, CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED ? 1 : NSEC_PER_MSEC};
  return error;
}

// CPU clocks only count.
int posix_cpu_clock_set(s32 which_clock, const timespec*) {
  int error = check_clock(which_clock);
  return error ? error : -EPERM;
}

int posix_cpu_clock_get(s32 which_clock, timespec* tp) {
  s32 pid = CPUCLOCK_PID(which_clock);
  int kind = CPUCLOCK_WHICH(which_clock);
  if (kind >= CPUCLOCK_MAX) return -EINVAL;
  task_struct* cur = get_current();
  u64 rtn = 0;
  int error = -EINVAL;
  if (pid == 0) {
    if (CPUCLOCK_PERTHREAD(which_clock)) {
      rtn = cpu_clock_sample(kind, cur);
    } else {
      read_lock(&tasklist_lock);
      rtn = cpu_clock_sample_group(kind, cur);
      read_unlock(&tasklist_lock);
    }
    error = 0;
  } else {
    rcu_read_lock();
    task_struct* p = find_task_by_vpid(pid);
    if (p) {
      if (CPUCLOCK_PERTHREAD(which_clock)) {
        if (same_thread_group(p, cur)) {
          rtn = cpu_clock_sample(kind, p);
          error = 0;
        }
      } else {
        read_lock(&tasklist_lock);
        if (thread_group_leader(p) && p->sighand) {
          rtn = cpu_clock_sample_group(kind, p);
          error = 0;
        }
        read_unlock(&tasklist_lock);
      }
    }
    rcu_read_unlock();
  }
  if (!error) sample_to_timespec(which_clock, rtn, tp);
  return error;
}

int posix_cpu_timer_create(k_itimer* new_timer) {
  s32 clock = new_timer->it_clock;
  s32 pid = CPUCLOCK_PID(clock);
  if (CPUCLOCK_WHICH(clock) >= CPUCLOCK_MAX) return -EINVAL;
  INIT_LIST_HEAD(&new_timer->it.cpu.entry);
  task_struct* cur = get_current();
  rcu_read_lock();
  task_struct* p;
  if (CPUCLOCK_PERTHREAD(clock)) {
    p = pid == 0 ? cur : find_task_by_vpid(pid);
    if (p && !same_thread_group(p, cur)) p = nullptr;
  } else {
    p = pid == 0 ? cur->group_leader : find_task_by_vpid(pid);
    if (p && !has_group_leader_pid(p)) p = nullptr;
  }
  new_timer->it.cpu.task = p;
  if (p) get_task_struct(p);
  rcu_read_unlock();
  return p ? 0 : -EINVAL;
}

int posix_cpu_timer_del(k_itimer* timer) {
  task_struct* p = timer->it.cpu.task;
  if (!p) return 0;
  int ret = 0;
  read_lock(&tasklist_lock);
  if (!p->sighand) {
    // Reaped: its release took every timer off its lists.
    BUG_ON(!list_empty(&timer->it.cpu.entry));
  } else {
    spin_lock(&p->sighand->siglock);
    if (timer->it.cpu.firing) ret = TIMER_RETRY;
    else list_del_init(&timer->it.cpu.entry);
    spin_unlock(&p->sighand->siglock);
  }
  read_unlock(&tasklist_lock);
  if (!ret) {
    put_task_struct(p);
    timer->it.cpu.task = nullptr;
  }
  return ret;
}

void posix_cpu_timer_get(k_itimer* timer, itimerspec* itp) {
  s32 clock = timer->it_clock;
  int kind = CPUCLOCK_WHICH(clock);
  task_struct* p = timer->it.cpu.task;
  sample_to_timespec(clock, timer->it.cpu.incr, &itp->it_interval);
  if (timer->it.cpu.expires == 0) {
    itp->it_value = timespec{0, 0};
    return;
  }
  if (!p) {
    // The residual of a target that is gone.
    sample_to_timespec(clock, timer->it.cpu.expires, &itp->it_value);
    return;
  }
  u64 now;
  bool dead;
  read_lock(&tasklist_lock);
  if (CPUCLOCK_PERTHREAD(clock)) {
    now = cpu_clock_sample(kind, p);
    dead = p->exit_state != 0;
  } else {
    if (!p->sighand) {
      // No sample can be taken any more: call the timer disarmed.
      put_task_struct(p);
      timer->it.cpu.task = nullptr;
      timer->it.cpu.expires = 0;
      read_unlock(&tasklist_lock);
      itp->it_value = timespec{0, 0};
      return;
    }
    now = cpu_timer_sample_group(kind, p);
    dead = p->exit_state && thread_group_empty(p);
  }
  if (dead) clear_dead_task(timer, now);
  read_unlock(&tasklist_lock);
  if (dead) {
    sample_to_timespec(clock, timer->it.cpu.expires, &itp->it_value);
    return;
  }
  if (now < timer->it.cpu.expires) sample_to_timespec(clock, timer->it.cpu.expires - now, &itp->it_value);
  else itp->it_value = timespec{0, 1};  // due: about to fire
}

int process_cpu_clock_getres(s32, timespec* tp) { return posix_cpu_clock_getres(CPU_PROCESS_SCHED, tp); }
int process_cpu_clock_get(s32, timespec* tp) { return posix_cpu_clock_get(CPU_PROCESS_SCHED, tp); }
int process_cpu_timer_create(k_itimer* timer) {
  timer->it_clock = CPU_PROCESS_SCHED;
  return posix_cpu_timer_create(timer);
}
int process_cpu_nsleep(s32, int flags, timespec* rqtp, u32 rmtp) {
  return posix_cpu_nsleep(CPU_PROCESS_SCHED, flags, rqtp, rmtp);
}
long process_cpu_nsleep_restart(restart_block*) { return -EINVAL; }
int thread_cpu_clock_getres(s32, timespec* tp) { return posix_cpu_clock_getres(CPU_THREAD_SCHED, tp); }
int thread_cpu_clock_get(s32, timespec* tp) { return posix_cpu_clock_get(CPU_THREAD_SCHED, tp); }
int thread_cpu_timer_create(k_itimer* timer) {
  timer->it_clock = CPU_THREAD_SCHED;
  return posix_cpu_timer_create(timer);
}

}  // namespace

int posix_cpu_timer_set(k_itimer* timer, int flags, itimerspec* new_setting, itimerspec* old_setting) {
  s32 clock = timer->it_clock;
  int kind = CPUCLOCK_WHICH(clock);
  task_struct* p = timer->it.cpu.task;
  if (!p) return -ESRCH;
  u64 new_expires = timespec_to_sample(clock, new_setting->it_value);

  read_lock(&tasklist_lock);
  if (!p->sighand) {
    // The target was reaped: the timer has nothing left to arm on.
    read_unlock(&tasklist_lock);
    put_task_struct(p);
    timer->it.cpu.task = nullptr;
    return -ESRCH;
  }
  u64 old_incr = timer->it.cpu.incr;
  spin_lock(&p->sighand->siglock);
  u64 old_expires = timer->it.cpu.expires;
  int ret = 0;
  if (timer->it.cpu.firing) {
    // The tick has it on its list: drop that firing and have the caller
    // try again once the tick let go of it.
    timer->it.cpu.firing = -1;
    ret = TIMER_RETRY;
  } else {
    list_del_init(&timer->it.cpu.entry);
  }

  u64 val = CPUCLOCK_PERTHREAD(clock) ? cpu_clock_sample(kind, p) : cpu_timer_sample_group(kind, p);
  if (old_setting) {
    if (old_expires == 0) {
      old_setting->it_value = timespec{0, 0};
    } else {
      bump_cpu_timer(timer, val);
      if (val < timer->it.cpu.expires) sample_to_timespec(clock, timer->it.cpu.expires - val, &old_setting->it_value);
      else old_setting->it_value = timespec{0, 1};
    }
  }
  if (ret) {
    spin_unlock(&p->sighand->siglock);
    read_unlock(&tasklist_lock);
  } else {
    if (new_expires != 0 && !(flags & TIMER_ABSTIME)) new_expires = sample_mask(kind, new_expires + val);
    timer->it.cpu.expires = new_expires;
    if (new_expires != 0 && val < new_expires) arm_timer(timer);
    spin_unlock(&p->sighand->siglock);
    read_unlock(&tasklist_lock);

    timer->it.cpu.incr = timespec_to_sample(clock, new_setting->it_interval);
    timer->it_requeue_pending = (timer->it_requeue_pending + 2) & ~REQUEUE_PENDING;
    timer->it_overrun_last = 0;
    timer->it_overrun = -1;
    // Already due: fire now, even if the target never runs again.
    if (new_expires != 0 && !(val < new_expires)) cpu_timer_fire(timer);
  }
  if (old_setting) sample_to_timespec(clock, old_incr, &old_setting->it_interval);
  return ret;
}

void posix_cpu_timer_schedule(k_itimer* timer) {
  task_struct* p = timer->it.cpu.task;
  int kind = CPUCLOCK_WHICH(timer->it_clock);
  if (p) {
    bool armed_or_gone = false;
    read_lock(&tasklist_lock);
    if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
      u64 now = cpu_clock_sample(kind, p);
      bump_cpu_timer(timer, now);
      if (p->exit_state) {
        clear_dead_task(timer, now);
        read_unlock(&tasklist_lock);
        armed_or_gone = true;
      } else {
        spin_lock(&p->sighand->siglock);
      }
    } else {
      if (!p->sighand) {
        put_task_struct(p);
        timer->it.cpu.task = nullptr;
        timer->it.cpu.expires = 0;
        read_unlock(&tasklist_lock);
        armed_or_gone = true;
      } else if (p->exit_state && thread_group_empty(p)) {
        clear_dead_task(timer, cpu_timer_sample_group(kind, p));
        read_unlock(&tasklist_lock);
        armed_or_gone = true;
      } else {
        spin_lock(&p->sighand->siglock);
        bump_cpu_timer(timer, cpu_timer_sample_group(kind, p));
      }
    }
    if (!armed_or_gone) {
      BUG_ON(!arch_irqs_disabled());
      arm_timer(timer);
      spin_unlock(&p->sighand->siglock);
      read_unlock(&tasklist_lock);
    }
  }
  timer->it_overrun_last = timer->it_overrun;
  timer->it_overrun = -1;
  ++timer->it_requeue_pending;
}

void thread_group_cputimer(task_struct* tsk, task_cputime* times) {
  group_cputimer* c = &tsk->signal->cputimer;
  u32 flags;
  if (!__atomic_load_n(&c->running, __ATOMIC_RELAXED)) {
    // Start it from the group's present totals; charges come in from now on.
    task_cputime sum;
    thread_group_cputime(tsk, &sum);
    flags = spin_lock_irqsave(&c->lock);
    __atomic_store_n(&c->running, 1, __ATOMIC_RELAXED);
    if (sum.utime > c->utime) c->utime = sum.utime;
    if (sum.stime > c->stime) c->stime = sum.stime;
    if (sum.sum_exec_runtime > c->sum_exec_runtime) c->sum_exec_runtime = sum.sum_exec_runtime;
  } else {
    flags = spin_lock_irqsave(&c->lock);
  }
  *times = task_cputime{c->utime, c->stime, c->sum_exec_runtime};
  spin_unlock_irqrestore(&c->lock, flags);
}

void set_process_cpu_timer(task_struct* tsk, int clock_idx, u32* newval, u32* oldval) {
  BUG_ON(clock_idx == CPUCLOCK_SCHED);
  u32 now = static_cast<u32>(cpu_timer_sample_group(clock_idx, tsk));
  if (oldval) {
    // The old expiry goes back as the time that was left, at least a jiffy.
    if (*oldval) *oldval = *oldval <= now ? 1 : *oldval - now;
    if (!*newval) return;
    *newval += now;
  }
  task_cputime_expires* cexp = &tsk->signal->cputime_expires;
  u32* exp = clock_idx == CPUCLOCK_PROF ? &cexp->prof_exp : &cexp->virt_exp;
  if (*exp == 0 || *exp > *newval) *exp = *newval;
}

void update_rlimit_cpu(task_struct* task, u32 seconds) {
  u32 cputime = seconds * HZ;
  spin_lock_irq(&task->sighand->siglock);
  set_process_cpu_timer(task, CPUCLOCK_PROF, &cputime, nullptr);
  spin_unlock_irq(&task->sighand->siglock);
}

namespace {

// Unlinks the timers of a released thread or process; each keeps the time
// it had left.
void cleanup_timers(list_head* head, cputime_t utime, cputime_t stime, u64 sum_exec_runtime) {
  u64 left_of[CPUCLOCK_MAX] = {static_cast<u32>(utime + stime), utime, sum_exec_runtime};
  for (int kind = 0; kind < CPUCLOCK_MAX; ++kind) {
    while (!list_empty(&head[kind])) {
      cpu_timer_list* t = list_entry(head[kind].next, cpu_timer_list, entry);
      list_del_init(&t->entry);
      t->expires = t->expires > left_of[kind] ? t->expires - left_of[kind] : 0;
    }
  }
}

}  // namespace

void posix_cpu_timers_exit(task_struct* tsk) {
  cleanup_timers(tsk->cpu_timers, tsk->utime, tsk->stime, tsk->se.sum_exec_runtime);
}

void posix_cpu_timers_exit_group(task_struct* tsk) {
  signal_struct* sig = tsk->signal;
  cleanup_timers(sig->cpu_timers, tsk->utime + static_cast<cputime_t>(sig->utime),
                 tsk->stime + static_cast<cputime_t>(sig->stime), tsk->se.sum_exec_runtime + sig->sum_sched_runtime);
}

const k_clock clock_posix_cpu = {
    .clock_getres = posix_cpu_clock_getres,
    .clock_set = posix_cpu_clock_set,
    .clock_get = posix_cpu_clock_get,
    .clock_adj = nullptr,
    .timer_create = posix_cpu_timer_create,
    .nsleep = posix_cpu_nsleep,
    .nsleep_restart = posix_cpu_nsleep_restart,
    .timer_set = posix_cpu_timer_set,
    .timer_del = posix_cpu_timer_del,
    .timer_get = posix_cpu_timer_get,
};

int init_posix_cpu_timers() {
  const k_clock process = {.clock_getres = process_cpu_clock_getres,
                           .clock_get = process_cpu_clock_get,
                           .timer_create = process_cpu_timer_create,
                           .nsleep = process_cpu_nsleep,
                           .nsleep_restart = process_cpu_nsleep_restart};
  const k_clock thread = {
      .clock_getres = thread_cpu_clock_getres, .clock_get = thread_cpu_clock_get, .timer_create = thread_cpu_timer_create};
  posix_timers_register_clock(CLOCK_PROCESS_CPUTIME_ID, &process);
  posix_timers_register_clock(CLOCK_THREAD_CPUTIME_ID, &thread);
  timespec ts;
  jiffies_to_timespec(1, &ts);
  onecputick = static_cast<u32>(ts.tv_nsec);
  WARN_ON(ts.tv_sec != 0);
  return 0;
}
device_initcall(init_posix_cpu_timers);

}  // namespace zelvo
