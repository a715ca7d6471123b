// The sending system calls: kill, tkill, tgkill and the two queueing
// calls, with the permission rule every sender from user space passes.
#include <asm/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/pid.h>
#include <zelvo/printk.h>
#include <zelvo/signal_calls.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// Sent by the kernel: special records and codes above zero.
bool si_fromuser(const siginfo* info) {
  return info == SEND_SIG_NOINFO || (!is_si_special(info) && info->si_code <= 0);
}

// Same user: the caller's effective or real uid is the target's saved or
// real one, or the caller may kill in the target's namespace.
bool kill_ok_by_cred(task_struct* t) {
  const cred* c = current_cred();
  const cred* tc = __task_cred(t);
  if (uid_eq(c->euid, tc->suid) || uid_eq(c->euid, tc->uid) || uid_eq(c->uid, tc->suid) || uid_eq(c->uid, tc->uid))
    return true;
  return ns_capable(tc->user_ns, CAP_KILL);
}

void fill_user_info(siginfo* info, int sig, s32 code) {
  memset(info, 0, sizeof *info);
  info->si_signo = sig;
  info->si_code = code;
  info->_sifields._kill._pid = task_tgid_nr_ns(get_current(), task_active_pid_ns(get_current()));
  info->_sifields._kill._uid = from_kuid_munged(current_user_ns(), current_cred()->uid);
}

// Every process except the caller's and those numbered 0 and 1.
int kill_every_other_process(int sig, siginfo* info) {
  int retval = 0, count = 0;
  task_struct* cur = get_current();
  task_struct* p;
  list_for_each_entry(p, &init_task.tasks, tasks) {
    if (pid_vnr(task_pid(p)) <= 1 || same_thread_group(p, cur)) continue;
    int err = group_send_sig_info(sig, info, p);
    ++count;
    if (err != -EPERM) retval = err;
  }
  return count ? retval : -ESRCH;
}

int kill_something_info(int sig, siginfo* info, s32 pid) {
  if (pid > 0) {
    rcu_read_lock();
    int ret = kill_pid_info(sig, info, find_vpid(pid));
    rcu_read_unlock();
    return ret;
  }
  // No process group can have the number -(-2^31).
  if (pid == static_cast<s32>(0x80000000u)) return -ESRCH;
  read_lock(&tasklist_lock);
  int ret;
  if (pid == 0) ret = __kill_pgrp_info(sig, info, task_pgrp(get_current()));
  else if (pid < -1) ret = __kill_pgrp_info(sig, info, find_vpid(-pid));
  else ret = kill_every_other_process(sig, info);
  read_unlock(&tasklist_lock);
  return ret;
}

int do_send_specific(s32 tgid, s32 pid, int sig, siginfo* info) {
  int error = -ESRCH;
  rcu_read_lock();
  task_struct* p = find_task_by_vpid(pid);
  if (p && (tgid <= 0 || task_tgid_nr_ns(p, task_active_pid_ns(get_current())) == tgid)) {
    error = check_kill_permission(sig, info, p);
    if (!error && sig) {
      error = do_send_sig_info(sig, info, p, false);
      // The thread died meanwhile: as if it had taken the signal.
      if (error == -ESRCH) error = 0;
    }
  }
  rcu_read_unlock();
  return error;
}

int do_tkill(s32 tgid, s32 pid, int sig) {
  siginfo info;
  fill_user_info(&info, sig, SI_TKILL);
  return do_send_specific(tgid, pid, sig, &info);
}

// A user program may not pose as the kernel or as tkill towards others.
bool forged_info(const siginfo* info, s32 target, s32 own) {
  if (info->si_code < 0 && info->si_code != SI_TKILL) return false;
  if (target == own) return false;
  if (info->si_code < 0) WARN_ON_ONCE(true);
  return true;
}

s32 own_thread_id() { return pid_vnr(task_pid(get_current())); }

}  // namespace

int kill_pid_info_as_cred(int sig, siginfo* info, struct pid* pid, const cred* c, u32 secid) {
  (void)secid;  // no security module to ask
  if (!valid_signal(sig)) return -EINVAL;
  rcu_read_lock();
  task_struct* p = pid_task(pid, PIDTYPE_PID);
  int ret = p ? 0 : -ESRCH;
  if (p && si_fromuser(info)) {
    // The sender's user, as it was when the request was made, must be the
    // target's.
    const cred* pc = __task_cred(p);
    if (!uid_eq(c->euid, pc->suid) && !uid_eq(c->euid, pc->uid) && !uid_eq(c->uid, pc->suid) &&
        !uid_eq(c->uid, pc->uid))
      ret = -EPERM;
  }
  if (!ret && sig) ret = do_send_sig_info(sig, info, p, true);
  rcu_read_unlock();
  return ret;
}

int check_kill_permission(int sig, siginfo* info, task_struct* t) {
  if (!valid_signal(sig)) return -EINVAL;
  if (!si_fromuser(info)) return 0;
  if (same_thread_group(get_current(), t)) return 0;
  if (kill_ok_by_cred(t)) return 0;
  if (sig == SIGCONT) {
    // Job control within a session stays possible across users.
    struct pid* sid = task_session(t);
    if (!sid || sid == task_session(get_current())) return 0;
  }
  return -EPERM;
}

s32 sys_kill(s32 pid, s32 sig) {
  siginfo info;
  fill_user_info(&info, sig, SI_USER);
  return kill_something_info(sig, &info, pid);
}

s32 sys_tkill(s32 pid, s32 sig) {
  if (pid <= 0) return -EINVAL;
  return do_tkill(0, pid, sig);
}

s32 sys_tgkill(s32 tgid, s32 pid, s32 sig) {
  if (pid <= 0 || tgid <= 0) return -EINVAL;
  return do_tkill(tgid, pid, sig);
}

s32 sys_rt_sigqueueinfo(s32 pid, s32 sig, u32 uinfo) {
  siginfo info;
  if (copy_from_user(&info, uinfo, sizeof info)) return -EFAULT;
  if (forged_info(&info, pid, own_thread_id())) return -EPERM;
  info.si_signo = sig;
  return kill_proc_info(sig, &info, pid);
}

s32 sys_rt_tgsigqueueinfo(s32 tgid, s32 pid, s32 sig, u32 uinfo) {
  siginfo info;
  if (copy_from_user(&info, uinfo, sizeof info)) return -EFAULT;
  if (pid <= 0 || tgid <= 0) return -EINVAL;
  if (forged_info(&info, pid, own_thread_id())) return -EPERM;
  info.si_signo = sig;
  return do_send_specific(tgid, pid, sig, &info);
}

}  // namespace zelvo
