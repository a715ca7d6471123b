// The scheduling system calls: policy and parameter, yield, the priority
// ranges, the round-robin interval and the CPU affinity calls.
#include "sched.h"

#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/sched_calls.h>
#include <zelvo/security.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

task_struct* find_process_by_pid(s32 pid) { return pid ? find_task_by_vpid(pid) : get_current(); }

// The task with number pid (0: the caller) with a reference, or null.
task_struct* get_process_by_pid(s32 pid) {
  rcu_read_lock();
  task_struct* p = find_process_by_pid(pid);
  if (p) get_task_struct(p);
  rcu_read_unlock();
  return p;
}

int do_sched_setscheduler(s32 pid, int policy, u32 uparam) {
  if (!uparam || pid < 0) return -EINVAL;
  sched_param lparam;
  if (copy_from_user(&lparam, uparam, sizeof lparam)) return -EFAULT;
  task_struct* p = get_process_by_pid(pid);
  if (!p) return -ESRCH;
  int ret = sched_setscheduler(p, policy, &lparam);
  put_task_struct(p);
  return ret;
}

void cpumask_and_into(cpumask* dst, const cpumask* a, const cpumask* b) {
  for (size_t i = 0; i < sizeof dst->bits / sizeof dst->bits[0]; ++i) dst->bits[i] = a->bits[i] & b->bits[i];
}

bool cpumask_within(const cpumask* a, const cpumask* b) {
  for (size_t i = 0; i < sizeof a->bits / sizeof a->bits[0]; ++i)
    if (a->bits[i] & ~b->bits[i]) return false;
  return true;
}

// Whether the caller may change p's affinity.
bool may_set_affinity(task_struct* p) {
  const cred* c = current_cred();
  rcu_read_lock();
  const cred* pcred = __task_cred(p);
  bool owner = uid_eq(c->euid, pcred->euid) || uid_eq(c->euid, pcred->uid);
  user_namespace* ns = pcred->user_ns;
  rcu_read_unlock();
  return owner || ns_capable(ns, CAP_SYS_NICE);
}

}  // namespace

s32 sys_sched_setscheduler(s32 pid, s32 policy, u32 param) {
  if (policy < 0) return -EINVAL;
  return do_sched_setscheduler(pid, policy, param);
}

s32 sys_sched_setparam(s32 pid, u32 param) { return do_sched_setscheduler(pid, -1, param); }

s32 sys_sched_getscheduler(s32 pid) {
  if (pid < 0) return -EINVAL;
  rcu_read_lock();
  task_struct* p = find_process_by_pid(pid);
  s32 ret = -ESRCH;
  if (p) ret = static_cast<s32>(p->policy) | (p->sched_reset_on_fork ? SCHED_RESET_ON_FORK : 0);
  rcu_read_unlock();
  return ret;
}

s32 sys_sched_getparam(s32 pid, u32 param) {
  if (!param || pid < 0) return -EINVAL;
  rcu_read_lock();
  task_struct* p = find_process_by_pid(pid);
  sched_param lp{};
  if (p) lp.sched_priority = static_cast<s32>(p->rt_priority);
  rcu_read_unlock();
  if (!p) return -ESRCH;
  return copy_to_user(param, &lp, sizeof lp) ? -EFAULT : 0;
}

s32 sys_sched_yield() {
  do_sched_yield();
  return 0;
}

s32 sys_sched_get_priority_max(s32 policy) {
  switch (policy) {
    case SCHED_FIFO:
    case SCHED_RR:
      return MAX_USER_RT_PRIO - 1;
    case SCHED_NORMAL:
    case SCHED_BATCH:
    case SCHED_IDLE:
      return 0;
    default:
      return -EINVAL;
  }
}

s32 sys_sched_get_priority_min(s32 policy) {
  switch (policy) {
    case SCHED_FIFO:
    case SCHED_RR:
      return 1;
    case SCHED_NORMAL:
    case SCHED_BATCH:
    case SCHED_IDLE:
      return 0;
    default:
      return -EINVAL;
  }
}

s32 sys_sched_rr_get_interval(s32 pid, u32 interval) {
  if (pid < 0) return -EINVAL;
  task_struct* p = get_process_by_pid(pid);
  if (!p) return -ESRCH;
  u32 flags;
  rq* rq = task_rq_lock(p, &flags);
  u32 slice = p->sched_class->get_rr_interval ? p->sched_class->get_rr_interval(rq, p) : 0;
  task_rq_unlock(rq, p, flags);
  put_task_struct(p);
  timespec t;
  jiffies_to_timespec(slice, &t);
  return copy_to_user(interval, &t, sizeof t) ? -EFAULT : 0;
}

// ---- CPU affinity ----------------------------------------------------------------

int sched_setaffinity(s32 pid, const cpumask* in_mask) {
  task_struct* p = get_process_by_pid(pid);
  if (!p) return -ESRCH;
  int ret = may_set_affinity(p) ? cap_task_setscheduler(p) : -EPERM;
  if (!ret) {
    cpumask new_mask;
    cpumask_and_into(&new_mask, in_mask, cpu_possible_mask);
    ret = set_cpus_allowed_ptr(p, &new_mask);
    if (!ret && !cpumask_within(&new_mask, cpu_possible_mask))
      ret = set_cpus_allowed_ptr(p, cpu_possible_mask);
  }
  put_task_struct(p);
  return ret;
}

int sched_getaffinity(s32 pid, cpumask* mask) {
  rcu_read_lock();
  task_struct* p = find_process_by_pid(pid);
  if (!p) {
    rcu_read_unlock();
    return -ESRCH;
  }
  u32 flags = _raw_spin_lock_irqsave(&p->pi_lock);
  cpumask_and_into(mask, &p->cpus_allowed, cpu_online_mask);
  _raw_spin_unlock_irqrestore(&p->pi_lock, flags);
  rcu_read_unlock();
  return 0;
}

s32 sys_sched_setaffinity(s32 pid, u32 len, u32 user_mask_ptr) {
  cpumask new_mask;
  u32 size = sizeof new_mask;
  if (len < size) {
    memset(&new_mask, 0, sizeof new_mask);
    size = len;
  }
  if (copy_from_user(&new_mask, user_mask_ptr, size)) return -EFAULT;
  return sched_setaffinity(pid, &new_mask);
}

s32 sys_sched_getaffinity(s32 pid, u32 len, u32 user_mask_ptr) {
  // In 64 bits, so that a huge length cannot wrap to a small one.
  if (u64{len} * 8 < static_cast<u64>(nr_cpu_ids) || (len & 3)) return -EINVAL;
  cpumask mask;
  int ret = sched_getaffinity(pid, &mask);
  if (ret) return ret;
  u32 size = len < sizeof mask ? len : static_cast<u32>(sizeof mask);
  if (copy_to_user(user_mask_ptr, &mask, size)) return -EFAULT;
  return static_cast<s32>(size);
}

}  // namespace zelvo
