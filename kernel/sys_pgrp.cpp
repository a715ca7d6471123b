// Process groups and sessions: setpgid, getpgid, getpgrp, getsid, setsid.
#include <zelvo/errno.h>
#include <zelvo/pid.h>
#include <zelvo/signal.h>
#include <zelvo/sys_info.h>
#include <zelvo/tty.h>
#include <zelvo/wait_child.h>

namespace zelvo {

namespace {

s32 task_pid_vnr(task_struct* t) { return pid_vnr(task_pid(t)); }

// The rules of setpgid with tasklist_lock held for writing.
s32 change_pgrp(s32 pid, s32 pgid) {
  task_struct* group_leader = get_current()->group_leader;
  task_struct* p = find_task_by_vpid(pid);
  if (!p) return -ESRCH;
  if (!thread_group_leader(p)) return -EINVAL;
  if (same_thread_group(p->real_parent, group_leader)) {
    // A child of the caller: in its session and still running its
    // parent's program.
    if (task_session(p) != task_session(group_leader)) return -EPERM;
    if (p->did_exec) return -EACCES;
  } else if (p != group_leader) {
    return -ESRCH;
  }
  if (p->signal->leader) return -EPERM;
  struct pid* pgrp = task_pid(p);
  if (pgid != pid) {
    struct pid* target = find_vpid(pgid);
    task_struct* member = target ? pid_task(target, PIDTYPE_PGID) : nullptr;
    if (!member || task_session(member) != task_session(group_leader)) return -EPERM;
    pgrp = target;
  }
  if (task_pgrp(p) != pgrp) change_pid(p, PIDTYPE_PGID, pgrp);
  return 0;
}

}  // namespace

s32 sys_setpgid(s32 pid, s32 pgid) {
  if (!pid) pid = task_pid_vnr(get_current()->group_leader);
  if (!pgid) pgid = pid;
  if (pgid < 0) return -EINVAL;
  _raw_write_lock_irq(&tasklist_lock);
  s32 err = change_pgrp(pid, pgid);
  write_unlock_irq(&tasklist_lock);
  return err;
}

namespace {

s32 group_of(s32 pid, struct pid* (*which)(task_struct*)) {
  rcu_read_lock();
  task_struct* p = pid ? find_task_by_vpid(pid) : get_current();
  struct pid* grp = p ? which(p) : nullptr;
  s32 ret = grp ? pid_vnr(grp) : -ESRCH;
  rcu_read_unlock();
  return ret;
}

}  // namespace

s32 sys_getpgid(s32 pid) { return group_of(pid, task_pgrp); }
s32 sys_getpgrp() { return sys_getpgid(0); }
s32 sys_getsid(s32 pid) { return group_of(pid, task_session); }

s32 sys_setsid() {
  task_struct* group_leader = get_current()->group_leader;
  struct pid* sid = task_pid(group_leader);
  s32 session = pid_vnr(sid);
  s32 err = -EPERM;
  _raw_write_lock_irq(&tasklist_lock);
  // Neither a session leader already, nor the number of an existing group.
  if (!group_leader->signal->leader && !pid_task(sid, PIDTYPE_PGID)) {
    group_leader->signal->leader = 1;
    __set_special_pids(sid);
    // The controlling terminal goes.
    proc_clear_tty(group_leader);
    err = session;
  }
  write_unlock_irq(&tasklist_lock);
  return err;
}

}  // namespace zelvo
