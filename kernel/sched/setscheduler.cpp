// Changing a task's policy, real-time priority and nice value. Every change
// dequeues the task, changes it, requeues it and tells its classes, so that
// they see one consistent transition.
#include "sched.h"

#include <zelvo/bug.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/hardirq.h>
#include <zelvo/rtmutex.h>
#include <zelvo/sched_calls.h>
#include <zelvo/security.h>
#include <zelvo/signal_struct.h>

namespace zelvo {

namespace {

bool valid_policy(int policy) {
  return policy == SCHED_NORMAL || policy == SCHED_FIFO || policy == SCHED_RR || policy == SCHED_BATCH ||
         policy == SCHED_IDLE;
}

bool rt_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

// The priority without inheritance boosting.
int normal_prio(const task_struct* p) {
  if (task_has_rt_policy(p)) return MAX_RT_PRIO - 1 - static_cast<int>(p->rt_priority);
  return p->static_prio;
}

// Whether the caller's effective user is the target's effective or real one.
bool check_same_owner(task_struct* p) {
  const cred* c = current_cred();
  rcu_read_lock();
  const cred* pcred = __task_cred(p);
  bool match = uid_eq(c->euid, pcred->euid) || uid_eq(c->euid, pcred->uid);
  rcu_read_unlock();
  return match;
}

// The checks an unprivileged caller must pass to give p policy and prio.
int check_unprivileged(task_struct* p, int policy, u32 prio, bool reset_on_fork) {
  if (rt_policy(policy)) {
    u32 rlim_rtprio = task_rlimit(p, RLIMIT_RTPRIO);
    if (static_cast<u32>(policy) != p->policy && !rlim_rtprio) return -EPERM;
    if (prio > p->rt_priority && prio > rlim_rtprio) return -EPERM;
  }
  if (p->policy == SCHED_IDLE && policy != SCHED_IDLE && !can_nice(p, task_nice(p))) return -EPERM;
  if (!check_same_owner(p)) return -EPERM;
  if (p->sched_reset_on_fork && !reset_on_fork) return -EPERM;
  return 0;
}

void __setscheduler(task_struct* p, int policy, u32 prio) {
  p->policy = static_cast<u32>(policy);
  p->rt_priority = prio;
  p->normal_prio = normal_prio(p);
  p->prio = rt_mutex_getprio(p);
  p->sched_class = rt_prio(p->prio) ? &rt_sched_class : &fair_sched_class;
  set_load_weight(p);
}

int __sched_setscheduler(task_struct* p, int policy, const sched_param* param, bool user) {
  BUG_ON(in_interrupt());
  int oldpolicy = -1;
  for (;;) {
    bool reset_on_fork;
    if (policy < 0) {
      reset_on_fork = p->sched_reset_on_fork;
      policy = oldpolicy = static_cast<int>(p->policy);
    } else {
      reset_on_fork = policy & SCHED_RESET_ON_FORK;
      policy &= ~SCHED_RESET_ON_FORK;
      if (!valid_policy(policy)) return -EINVAL;
    }
    if (param->sched_priority < 0 || param->sched_priority > MAX_USER_RT_PRIO - 1) return -EINVAL;
    if (rt_policy(policy) != (param->sched_priority != 0)) return -EINVAL;
    u32 prio = static_cast<u32>(param->sched_priority);
    if (user && !capable(CAP_SYS_NICE)) {
      int err = check_unprivileged(p, policy, prio, reset_on_fork);
      if (err) return err;
    }
    if (user) {
      int err = cap_task_setscheduler(p);
      if (err) return err;
    }
    u32 flags;
    rq* rq = task_rq_lock(p, &flags);
    if (p == rq->stop) {
      task_rq_unlock(rq, p, flags);
      return -EINVAL;
    }
    // Nothing to change; a reset-on-fork flag alone is not applied either.
    if (static_cast<u32>(policy) == p->policy && (!rt_policy(policy) || prio == p->rt_priority)) {
      task_rq_unlock(rq, p, flags);
      return 0;
    }
    // Someone changed the policy we meant to keep: check again.
    if (oldpolicy != -1 && static_cast<u32>(oldpolicy) != p->policy) {
      policy = oldpolicy = -1;
      task_rq_unlock(rq, p, flags);
      continue;
    }
    bool on_rq = p->on_rq;
    bool running = rq->curr == p;
    if (on_rq) dequeue_task(rq, p, 0);
    if (running) p->sched_class->put_prev_task(rq, p);
    p->sched_reset_on_fork = reset_on_fork;
    int oldprio = p->prio;
    const sched_class* prev_class = p->sched_class;
    __setscheduler(p, policy, prio);
    if (running) p->sched_class->set_curr_task(rq);
    if (on_rq) enqueue_task(rq, p, 0);
    check_class_changed(rq, p, prev_class, oldprio);
    task_rq_unlock(rq, p, flags);
    rt_mutex_adjust_pi(p);
    return 0;
  }
}

}  // namespace

int task_nice(const task_struct* p) { return PRIO_TO_NICE(p->static_prio); }

int task_prio(const task_struct* p) { return p->prio - MAX_RT_PRIO; }

void set_user_nice(task_struct* p, int nice) {
  if (task_nice(p) == nice || nice < -20 || nice > 19) return;
  u32 flags;
  rq* rq = task_rq_lock(p, &flags);
  // A real-time task keeps its priority; the nice value counts once it
  // returns to a normal policy.
  if (task_has_rt_policy(p)) {
    p->static_prio = NICE_TO_PRIO(nice);
    task_rq_unlock(rq, p, flags);
    return;
  }
  bool on_rq = p->on_rq;
  if (on_rq) dequeue_task(rq, p, 0);
  p->static_prio = NICE_TO_PRIO(nice);
  set_load_weight(p);
  int old_prio = p->prio;
  p->normal_prio = normal_prio(p);
  // A task boosted by priority inheritance keeps its boost.
  if (!rt_prio(old_prio)) p->prio = p->normal_prio;
  int delta = p->prio - old_prio;
  if (on_rq) {
    enqueue_task(rq, p, 0);
    if (delta < 0 || (delta > 0 && task_running(rq, p))) resched_task(rq->curr);
  }
  task_rq_unlock(rq, p, flags);
}

bool can_nice(const task_struct* p, int nice) {
  u32 nice_rlim = static_cast<u32>(20 - nice);
  return nice_rlim <= task_rlimit(p, RLIMIT_NICE) || capable(CAP_SYS_NICE);
}

int sched_setscheduler(task_struct* p, int policy, const sched_param* param) {
  return __sched_setscheduler(p, policy, param, true);
}

int sched_setscheduler_nocheck(task_struct* p, int policy, const sched_param* param) {
  return __sched_setscheduler(p, policy, param, false);
}

s32 sys_nice(s32 increment) {
  if (increment < -40) increment = -40;
  if (increment > 40) increment = 40;
  task_struct* curr = get_current();
  int nice = task_nice(curr) + increment;
  if (nice < -20) nice = -20;
  if (nice > 19) nice = 19;
  if (increment < 0 && !can_nice(curr, nice)) return -EPERM;
  int err = cap_task_setnice(curr, nice);
  if (err) return err;
  set_user_nice(curr, nice);
  return 0;
}

}  // namespace zelvo
