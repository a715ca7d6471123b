// Resource limits and usage, CPU times and the current CPU: the process
// information calls.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm_types.h>
#include <zelvo/pid.h>
#include <zelvo/sched_cputime.h>
#include <zelvo/signal.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>
#include <zelvo/sys_info.h>

namespace zelvo {

namespace {

// The whole process's user and system times, scaled to its precise run
// time; the sighand lock is held.
void group_cputime_adjusted(task_struct* p, cputime_t* ut, cputime_t* st) {
  signal_struct* sig = p->signal;
  // Times are 32-bit tick counts on the board.
  task_cputime total = {static_cast<cputime_t>(sig->utime), static_cast<cputime_t>(sig->stime),
                        sig->sum_sched_runtime};
  task_struct* t = p;
  do {
    total.utime += t->utime;
    total.stime += t->stime;
    total.sum_exec_runtime += t->se.sum_exec_runtime;
    t = next_thread(t);
  } while (t != p);
  cputime_adjust(&total, &sig->prev_cputime, ut, st);
}

s32 clock_t_of(cputime_t ticks) { return static_cast<s32>(jiffies_to_clock_t(ticks)); }

}  // namespace

// ---- Limits ------------------------------------------------------------------------------

int do_prlimit(task_struct* tsk, u32 resource, const struct rlimit* new_rlim, struct rlimit* old_rlim) {
  if (resource >= RLIM_NLIMITS) return -EINVAL;
  struct rlimit wanted{};
  if (new_rlim) {
    if (new_rlim->rlim_cur > new_rlim->rlim_max) return -EINVAL;
    if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > sysctl_nr_open) return -EPERM;
    wanted = *new_rlim;
    // Zero stands for a CPU limit never set: one second is the least.
    if (resource == RLIMIT_CPU && wanted.rlim_cur == 0) wanted.rlim_cur = 1;
  }
  read_lock(&tasklist_lock);
  if (!tsk->sighand) {
    read_unlock(&tasklist_lock);
    return -ESRCH;  // exiting
  }
  struct rlimit* rlim = &tsk->signal->rlim[resource];
  spin_lock(&tsk->group_leader->alloc_lock);
  int retval = 0;
  if (new_rlim && wanted.rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE)) retval = -EPERM;
  if (!retval) {
    if (old_rlim) *old_rlim = *rlim;
    if (new_rlim) *rlim = wanted;
  }
  spin_unlock(&tsk->group_leader->alloc_lock);
  read_unlock(&tasklist_lock);
  // A new CPU limit re-arms the process's CPU-time timer once POSIX CPU
  // timers exist.
  return retval;
}

s32 sys_getrlimit(u32 resource, u32 rlim) {
  struct rlimit value;
  int ret = do_prlimit(get_current(), resource, nullptr, &value);
  if (!ret && copy_to_user(rlim, &value, sizeof value)) ret = -EFAULT;
  return ret;
}

s32 sys_setrlimit(u32 resource, u32 rlim) {
  struct rlimit value;
  if (copy_from_user(&value, rlim, sizeof value)) return -EFAULT;
  return do_prlimit(get_current(), resource, &value, nullptr);
}

namespace {

// Another process's limits: the same user and group throughout, or the
// right to override limits.
bool may_prlimit(task_struct* task) {
  const cred* c = current_cred();
  if (get_current() == task) return true;
  const cred* tc = __task_cred(task);
  if (uid_eq(c->uid, tc->euid) && uid_eq(c->uid, tc->suid) && uid_eq(c->uid, tc->uid) &&
      gid_eq(c->gid, tc->egid) && gid_eq(c->gid, tc->sgid) && gid_eq(c->gid, tc->gid))
    return true;
  return ns_capable(tc->user_ns, CAP_SYS_RESOURCE);
}

u32 rlim_from_64(u64 v) { return v >= 0xFFFFFFFFu ? RLIM_INFINITY : static_cast<u32>(v); }
u64 rlim_to_64(u32 v) { return v == RLIM_INFINITY ? RLIM64_INFINITY : v; }

}  // namespace

s32 sys_prlimit64(s32 pid, u32 resource, u32 new_rlim, u32 old_rlim) {
  struct rlimit new32{};
  if (new_rlim) {
    rlimit64 new64;
    if (copy_from_user(&new64, new_rlim, sizeof new64)) return -EFAULT;
    new32 = {rlim_from_64(new64.rlim_cur), rlim_from_64(new64.rlim_max)};
  }
  rcu_read_lock();
  task_struct* tsk = pid ? find_task_by_vpid(pid) : get_current();
  if (!tsk) {
    rcu_read_unlock();
    return -ESRCH;
  }
  if (!may_prlimit(tsk)) {
    rcu_read_unlock();
    return -EPERM;
  }
  get_task_struct(tsk);
  rcu_read_unlock();
  struct rlimit old32;
  int ret = do_prlimit(tsk, resource, new_rlim ? &new32 : nullptr, old_rlim ? &old32 : nullptr);
  if (!ret && old_rlim) {
    rlimit64 old64 = {rlim_to_64(old32.rlim_cur), rlim_to_64(old32.rlim_max)};
    if (copy_to_user(old_rlim, &old64, sizeof old64)) ret = -EFAULT;
  }
  put_task_struct(tsk);
  return ret;
}

// ---- Usage ------------------------------------------------------------------------------

namespace {

void add_thread_usage(task_struct* t, rusage* r) {
  r->ru_nvcsw += static_cast<s32>(t->nvcsw);
  r->ru_nivcsw += static_cast<s32>(t->nivcsw);
  r->ru_minflt += static_cast<s32>(t->min_flt);
  r->ru_majflt += static_cast<s32>(t->maj_flt);
}

// The usage of who in r, with times in ticks and the resident maximum in
// pages still to convert.
void collect_usage(task_struct* p, int who, rusage* r, cputime_t* utime, cputime_t* stime, unsigned long* maxrss) {
  if (who == RUSAGE_THREAD) {
    task_cputime_adjusted(get_current(), utime, stime);
    add_thread_usage(p, r);
    *maxrss = p->signal->maxrss;
    return;
  }
  u32 flags;
  if (!__lock_task_sighand(p, &flags)) return;  // reaped: nothing to report
  signal_struct* sig = p->signal;
  if (who == RUSAGE_CHILDREN || who == RUSAGE_BOTH) {
    *utime = static_cast<cputime_t>(sig->cutime);
    *stime = static_cast<cputime_t>(sig->cstime);
    r->ru_nvcsw = static_cast<s32>(sig->cnvcsw);
    r->ru_nivcsw = static_cast<s32>(sig->cnivcsw);
    r->ru_minflt = static_cast<s32>(sig->cmin_flt);
    r->ru_majflt = static_cast<s32>(sig->cmaj_flt);
    r->ru_inblock = static_cast<s32>(sig->cinblock);
    r->ru_oublock = static_cast<s32>(sig->coublock);
    *maxrss = sig->cmaxrss;
  }
  if (who == RUSAGE_SELF || who == RUSAGE_BOTH) {
    cputime_t tgutime, tgstime;
    group_cputime_adjusted(p, &tgutime, &tgstime);
    *utime += tgutime;
    *stime += tgstime;
    r->ru_nvcsw += static_cast<s32>(sig->nvcsw);
    r->ru_nivcsw += static_cast<s32>(sig->nivcsw);
    r->ru_minflt += static_cast<s32>(sig->min_flt);
    r->ru_majflt += static_cast<s32>(sig->maj_flt);
    r->ru_inblock += static_cast<s32>(sig->inblock);
    r->ru_oublock += static_cast<s32>(sig->oublock);
    if (*maxrss < sig->maxrss) *maxrss = sig->maxrss;
    task_struct* t = p;
    do {
      add_thread_usage(t, r);
      t = next_thread(t);
    } while (t != p);
  }
  unlock_task_sighand(p, &flags);
}

}  // namespace

int getrusage(task_struct* p, int who, u32 ru) {
  rusage r;
  memset(&r, 0, sizeof r);
  cputime_t utime = 0, stime = 0;
  unsigned long maxrss = 0;
  collect_usage(p, who, &r, &utime, &stime, &maxrss);
  jiffies_to_timeval(utime, &r.ru_utime);
  jiffies_to_timeval(stime, &r.ru_stime);
  if (who != RUSAGE_CHILDREN) {
    // The address space's own high-water mark counts too.
    spin_lock(&p->alloc_lock);
    if (p->mm) {
      update_hiwater_rss(p->mm);
      if (maxrss < p->mm->rss_high_water) maxrss = p->mm->rss_high_water;
    }
    spin_unlock(&p->alloc_lock);
  }
  r.ru_maxrss = static_cast<s32>(maxrss * (4096 / 1024));
  return copy_to_user(ru, &r, sizeof r) ? -EFAULT : 0;
}

s32 sys_getrusage(s32 who, u32 ru) {
  if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD) return -EINVAL;
  return getrusage(get_current(), who, ru);
}

s32 sys_times(u32 tbuf) {
  if (tbuf) {
    task_struct* cur = get_current();
    cputime_t tgutime, tgstime;
    spin_lock_irq(&cur->sighand->siglock);
    group_cputime_adjusted(cur, &tgutime, &tgstime);
    auto cutime = static_cast<cputime_t>(cur->signal->cutime);
    auto cstime = static_cast<cputime_t>(cur->signal->cstime);
    spin_unlock_irq(&cur->sighand->siglock);
    tms t = {clock_t_of(tgutime), clock_t_of(tgstime), clock_t_of(cutime), clock_t_of(cstime)};
    if (copy_to_user(tbuf, &t, sizeof t)) return -EFAULT;
  }
  // Truncated to 32 bits: it may look negative.
  return static_cast<s32>(static_cast<u32>(jiffies_64_to_clock_t(get_jiffies_64())));
}

s32 sys_getcpu(u32 cpup, u32 nodep, u32) {
  if (cpup && put_user(static_cast<u32>(raw_smp_processor_id()), cpup)) return -EFAULT;
  if (nodep && put_user(u32{0}, nodep)) return -EFAULT;
  return 0;
}

}  // namespace zelvo
