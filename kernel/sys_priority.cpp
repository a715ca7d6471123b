// getpriority and setpriority: the nice values of a process, a process
// group or every task of a user.
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/pid.h>
#include <zelvo/sched_calls.h>
#include <zelvo/security.h>
#include <zelvo/signal.h>
#include <zelvo/sys_info.h>

namespace zelvo {

namespace {

constexpr s32 PRIO_PROCESS = 0;
constexpr s32 PRIO_PGRP = 1;
constexpr s32 PRIO_USER = 2;

// Gives p the nice value if the caller may; error starts as -ESRCH and is
// the result over all matching tasks.
int set_one_prio(task_struct* p, int niceval, int error) {
  const cred* c = current_cred();
  const cred* pcred = __task_cred(p);
  if (!uid_eq(pcred->uid, c->euid) && !uid_eq(pcred->euid, c->euid) && !ns_capable(pcred->user_ns, CAP_SYS_NICE))
    return -EPERM;
  if (niceval < task_nice(p) && !can_nice(p, niceval)) return -EACCES;
  int no_nice = cap_task_setnice(p, niceval);
  if (no_nice) return no_nice;
  if (error == -ESRCH) error = 0;
  set_user_nice(p, niceval);
  return error;
}

// Calls fn on every task that which and who select (tasklist_lock held);
// false for an unknown user.
template <typename Fn> bool for_each_selected(s32 which, s32 who, Fn fn) {
  task_struct* curr = get_current();
  if (which == PRIO_PROCESS) {
    task_struct* p = who ? find_task_by_vpid(who) : curr;
    if (p) fn(p);
    return true;
  }
  if (which == PRIO_PGRP) {
    struct pid* pgrp = who ? find_vpid(who) : task_pgrp(curr);
    if (!pgrp) return true;
    task_struct* leader;
    hlist_for_each_entry(leader, &pgrp->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node) {
      task_struct* t = leader;
      do fn(t);
      while ((t = next_thread(t)) != leader);
    }
    return true;
  }
  const cred* c = current_cred();
  kuid_t uid = who ? make_kuid(c->user_ns, static_cast<u32>(who)) : c->uid;
  user_struct* user = nullptr;
  if (!uid_eq(uid, c->uid)) {
    user = find_user(uid);
    if (!user) return false;
  }
  task_struct* g;
  list_for_each_entry(g, &init_task.tasks, tasks) {
    task_struct* t = g;
    do {
      if (uid_eq(__task_cred(t)->uid, uid)) fn(t);
    } while ((t = next_thread(t)) != g);
  }
  if (user) free_uid(user);
  return true;
}

}  // namespace

s32 sys_setpriority(s32 which, s32 who, s32 niceval) {
  if (which > PRIO_USER || which < PRIO_PROCESS) return -EINVAL;
  if (niceval < -20) niceval = -20;
  if (niceval > 19) niceval = 19;
  int error = -ESRCH;
  rcu_read_lock();
  read_lock(&tasklist_lock);
  for_each_selected(which, who, [&](task_struct* p) { error = set_one_prio(p, niceval, error); });
  read_unlock(&tasklist_lock);
  rcu_read_unlock();
  return error;
}

s32 sys_getpriority(s32 which, s32 who) {
  if (which > PRIO_USER || which < PRIO_PROCESS) return -EINVAL;
  s32 retval = -ESRCH;
  rcu_read_lock();
  read_lock(&tasklist_lock);
  for_each_selected(which, who, [&](task_struct* p) {
    s32 niceval = 20 - task_nice(p);
    if (niceval > retval) retval = niceval;
  });
  read_unlock(&tasklist_lock);
  rcu_read_unlock();
  return retval;
}

}  // namespace zelvo
