// CPU time of a whole thread group, and the run time of a task including
// the part not yet charged by its class: what the CPU-time clocks and
// timers read. While a group's accumulator runs, every charge to one of
// its threads is added to it as well.
#include "sched.h"

#include <zelvo/rcupdate.h>
#include <zelvo/sched_cputime.h>
#include <zelvo/signal_struct.h>

namespace zelvo {

namespace {

// Runs only while process timers need it; an exiting thread's time goes to
// the group's totals instead.
group_cputimer* running_cputimer(task_struct* tsk) {
  signal_struct* sig = tsk->signal;
  if (!sig || !__atomic_load_n(&sig->cputimer.running, __ATOMIC_RELAXED) || tsk->exit_state) return nullptr;
  return &sig->cputimer;
}

}  // namespace

void account_group_user_time(task_struct* tsk, cputime_t cputime) {
  group_cputimer* c = running_cputimer(tsk);
  if (!c) return;
  spin_lock(&c->lock);
  c->utime += cputime;
  spin_unlock(&c->lock);
}

void account_group_system_time(task_struct* tsk, cputime_t cputime) {
  group_cputimer* c = running_cputimer(tsk);
  if (!c) return;
  spin_lock(&c->lock);
  c->stime += cputime;
  spin_unlock(&c->lock);
}

void account_group_exec_runtime(task_struct* tsk, u64 ns) {
  group_cputimer* c = running_cputimer(tsk);
  if (!c) return;
  spin_lock(&c->lock);
  c->sum_exec_runtime += ns;
  spin_unlock(&c->lock);
}

void thread_group_cputime(task_struct* tsk, task_cputime* times) {
  signal_struct* sig = tsk->signal;
  times->utime = static_cast<cputime_t>(sig->utime);
  times->stime = static_cast<cputime_t>(sig->stime);
  times->sum_exec_runtime = sig->sum_sched_runtime;
  rcu_read_lock();
  // A reaped task's thread list is no longer its group's.
  if (tsk->pids[PIDTYPE_PID].pid) {
    task_struct* t = tsk;
    do {
      times->utime += t->utime;
      times->stime += t->stime;
      times->sum_exec_runtime += task_sched_runtime(t);
      t = next_thread(t);
    } while (t != tsk);
  }
  rcu_read_unlock();
}

}  // namespace zelvo
