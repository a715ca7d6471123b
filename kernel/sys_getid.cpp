// The process and user identity queries of the calling thread: its process
// and thread numbers as seen from its own pid namespace, and its real and
// effective user and group ids.
#include <zelvo/cred.h>
#include <zelvo/pid.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/sys_identity.h>

namespace zelvo {

s32 sys_getpid() { return task_tgid_nr_ns(get_current(), task_active_pid_ns(get_current())); }

// The real parent can exit and be replaced by a reaper at any time: read
// it under RCU.
s32 sys_getppid() {
  task_struct* cur = get_current();
  rcu_read_lock();
  task_struct* parent = rcu_dereference(cur->real_parent);
  s32 nr = parent ? task_tgid_nr_ns(parent, task_active_pid_ns(cur)) : 0;
  rcu_read_unlock();
  return nr;
}

s32 sys_gettid() { return __task_pid_nr_ns(get_current(), PIDTYPE_PID, nullptr); }

s32 sys_getuid() {
  const cred* c = current_cred();
  return static_cast<s32>(from_kuid_munged(c->user_ns, c->uid));
}

s32 sys_geteuid() {
  const cred* c = current_cred();
  return static_cast<s32>(from_kuid_munged(c->user_ns, c->euid));
}

s32 sys_getgid() {
  const cred* c = current_cred();
  return static_cast<s32>(from_kgid_munged(c->user_ns, c->gid));
}

s32 sys_getegid() {
  const cred* c = current_cred();
  return static_cast<s32>(from_kgid_munged(c->user_ns, c->egid));
}

}  // namespace zelvo
