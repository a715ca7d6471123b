// ioprio_set and ioprio_get: the I/O priority of a thread, of every thread
// of a process group or of every thread of a user.
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/iocontext.h>
#include <zelvo/ioprio.h>
#include <zelvo/pid.h>
#include <zelvo/sched.h>
#include <zelvo/security.h>
#include <zelvo/signal.h>

namespace zelvo {

int set_task_ioprio(task_struct* task, int ioprio) {
  const cred* c = current_cred();
  const cred* tcred = __task_cred(task);
  if (!uid_eq(tcred->uid, c->euid) && !uid_eq(tcred->uid, c->uid) && !capable(CAP_SYS_NICE)) return -EPERM;
  int err = cap_task_setioprio(task, ioprio);
  if (err) return err;
  // Without memory the priority is simply not recorded; the caller still
  // sees success, as the task keeps running at its derived priority.
  if (io_context* ioc = get_task_io_context(task, GFP_ATOMIC, -1)) {
    ioc->ioprio = static_cast<u16>(ioprio);
    put_io_context(ioc);
  }
  return 0;
}

namespace {

int check_ioprio_value(int ioprio) {
  int cls = IOPRIO_PRIO_CLASS(ioprio);
  int data = IOPRIO_PRIO_DATA(ioprio);
  switch (cls) {
    case IOPRIO_CLASS_RT:
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      [[fallthrough]];
    case IOPRIO_CLASS_BE:
      return data >= IOPRIO_BE_NR ? -EINVAL : 0;
    case IOPRIO_CLASS_IDLE:
      return 0;
    case IOPRIO_CLASS_NONE:
      return data ? -EINVAL : 0;
    default:
      return -EINVAL;
  }
}

int get_task_ioprio(task_struct* p) {
  task_lock(p);
  int ret = p->io_context ? p->io_context->ioprio : IOPRIO_NORM;
  task_unlock(p);
  return ret;
}

// Calls fn on each thread that which and who select, under the task list
// lock. fn returns false to skip the rest of that process's threads (set)
// or of the whole walk (user). Returns -ESRCH for an unknown user, else 0.
template <typename Fn> int for_each_ioprio_target(s32 which, s32 who, Fn fn) {
  task_struct* curr = get_current();
  if (which == IOPRIO_WHO_PROCESS) {
    task_struct* p = who ? find_task_by_vpid(who) : curr;
    if (p) fn(p);
    return 0;
  }
  if (which == IOPRIO_WHO_PGRP) {
    struct pid* pgrp = who ? find_vpid(who) : task_pgrp(curr);
    if (!pgrp) return 0;
    task_struct* leader;
    hlist_for_each_entry(leader, &pgrp->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node) {
      task_struct* t = leader;
      do {
        if (!fn(t)) break;
      } while ((t = next_thread(t)) != leader);
    }
    return 0;
  }
  if (who == -1) return -ESRCH;
  const cred* c = current_cred();
  kuid_t uid = who ? make_kuid(c->user_ns, static_cast<u32>(who)) : c->uid;
  user_struct* user = nullptr;
  if (!uid_eq(uid, c->uid)) {
    user = find_user(uid);
    if (!user) return -ESRCH;
  }
  task_struct* g;
  list_for_each_entry(g, &init_task.tasks, tasks) {
    task_struct* t = g;
    bool go_on = true;
    do {
      if (uid_eq(__task_cred(t)->uid, uid)) go_on = fn(t);
    } while (go_on && (t = next_thread(t)) != g);
    if (!go_on) break;
  }
  if (user) free_uid(user);
  return 0;
}

bool valid_which(s32 which) { return which >= IOPRIO_WHO_PROCESS && which <= IOPRIO_WHO_USER; }

}  // namespace

s32 sys_ioprio_set(s32 which, s32 who, s32 ioprio) {
  int ret = check_ioprio_value(ioprio);
  if (ret) return ret;
  if (!valid_which(which)) return -EINVAL;
  ret = -ESRCH;
  rcu_read_lock();
  read_lock(&tasklist_lock);
  int walk = for_each_ioprio_target(which, who, [&](task_struct* p) {
    ret = set_task_ioprio(p, ioprio);
    return ret == 0;
  });
  read_unlock(&tasklist_lock);
  rcu_read_unlock();
  return walk ? walk : ret;
}

s32 sys_ioprio_get(s32 which, s32 who) {
  if (!valid_which(which)) return -EINVAL;
  s32 ret = -ESRCH;
  rcu_read_lock();
  read_lock(&tasklist_lock);
  int walk = for_each_ioprio_target(which, who, [&](task_struct* p) {
    int prio = get_task_ioprio(p);
    ret = ret == -ESRCH ? prio : ioprio_best(static_cast<u16>(ret), static_cast<u16>(prio));
    return true;
  });
  read_unlock(&tasklist_lock);
  rcu_read_unlock();
  return walk ? walk : ret;
}

}  // namespace zelvo
