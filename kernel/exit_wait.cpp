// Waiting for children: the wait core that finds exited, stopped and
// continued children, reaps zombies and reports them; wait4, waitpid and
// waitid. The report is also kept in the wait_opts for in-kernel waiters.
// A failed store to user memory fails the call after the report (a reaped
// child stays reaped).
#include <asm/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/pid.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/ptrace.h>
#include <zelvo/sched_cputime.h>
#include <zelvo/signal.h>
#include <zelvo/signal_struct.h>
#include <zelvo/sys_info.h>
#include <zelvo/wait_child.h>

namespace zelvo {

namespace {

int store_user_s32(u32 uaddr, s32 value) { return put_user(value, uaddr); }

// Resource usage of p and its reaped children, for an rusage address.
int fill_rusage(wait_opts* wo, task_struct* p) {
  return wo->wo_rusage ? getrusage(p, RUSAGE_BOTH, wo->wo_rusage) : 0;
}

// The user siginfo fields of a child report, in the architecture's order
// (signo, code, errno, pid, uid, status); the first failed store ends it.
int store_child_info(u32 infop, int why, int pid, u32 uid, int status) {
  if (!infop) return 0;
  int err = store_user_s32(infop, SIGCHLD);
  if (!err) err = store_user_s32(infop + 4, static_cast<s16>(why));
  if (!err) err = store_user_s32(infop + 8, 0);
  if (!err) err = store_user_s32(infop + 12, pid);
  if (!err) err = store_user_s32(infop + 16, static_cast<s32>(uid));
  if (!err) err = store_user_s32(infop + 20, status);
  return err;
}

void record(wait_opts* wo, int status, int why, int pid) {
  wo->ko_status = status;
  wo->ko_why = why;
  wo->ko_pid = pid;
}

struct pid* task_pid_type(task_struct* p, pid_type type) {
  if (type != PIDTYPE_PID) p = p->group_leader;
  return p->pids[type].pid;
}

bool eligible_pid(wait_opts* wo, task_struct* p) {
  return wo->wo_type == PIDTYPE_MAX || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

bool eligible_child(wait_opts* wo, task_struct* p) {
  if (!eligible_pid(wo, p)) return false;
  // A clone child (one that does not send SIGCHLD) is seen only with
  // __WCLONE, the others only without it, unless __WALL.
  bool clone_child = p->exit_signal != SIGCHLD;
  if (clone_child != ((wo->wo_flags & __WCLONE) != 0) && !(wo->wo_flags & __WALL)) return false;
  return true;
}

// Whether p is traced by a task outside its real parent's process.
bool ptrace_reparented(const task_struct* p) { return p->ptrace && !same_thread_group(p->real_parent, p->parent); }

u32 task_uid_seen(task_struct* p) { return from_kuid_munged(current_user_ns(), __task_cred(p)->uid); }

// Reports without reaping; tasklist_lock is dropped and p referenced.
long wait_noreap_copyout(wait_opts* wo, task_struct* p, int pid, u32 uid, int why, int status) {
  long retval = fill_rusage(wo, p);
  put_task_struct(p);
  record(wo, why == CLD_CONTINUED ? 0xffff : status, why, pid);
  if (!retval) retval = store_child_info(wo->wo_info, why, pid, uid, status);
  return retval ? retval : pid;
}

// Adds a reaped leader's times and counts to its parent process's totals.
void account_reaped(task_struct* p) {
  signal_struct* psig = get_current()->signal;
  signal_struct* sig = p->signal;
  // Times are 32-bit tick counts on the board.
  task_cputime total = {static_cast<cputime_t>(sig->utime + p->utime), static_cast<cputime_t>(sig->stime + p->stime),
                        sig->sum_sched_runtime + p->se.sum_exec_runtime};
  cputime_t tgutime, tgstime;
  cputime_adjust(&total, &sig->prev_cputime, &tgutime, &tgstime);
  spin_lock_irq(&get_current()->sighand->siglock);
  psig->cutime += tgutime + sig->cutime;
  psig->cstime += tgstime + sig->cstime;
  psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
  psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
  psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
  psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
  psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
  psig->cinblock += sig->inblock + sig->cinblock;
  psig->coublock += sig->oublock + sig->coublock;
  unsigned long maxrss = sig->maxrss > sig->cmaxrss ? sig->maxrss : sig->cmaxrss;
  if (psig->cmaxrss < maxrss) psig->cmaxrss = maxrss;
  spin_unlock_irq(&get_current()->sighand->siglock);
}

// Unlinks a reaped tracee from its foreign tracer; false when the real
// parent wants to see it exit, which makes it a zombie again.
bool hand_back_to_parent(task_struct* p) {
  bool release = true;
  _raw_write_lock_irq(&tasklist_lock);
  __ptrace_unlink(p);
  if (thread_group_leader(p) && !do_notify_parent(p, p->exit_signal)) {
    p->exit_state = EXIT_ZOMBIE;
    release = false;
  }
  write_unlock_irq(&tasklist_lock);
  return release;
}

long wait_task_zombie(wait_opts* wo, task_struct* p) {
  if (!(wo->wo_flags & WEXITED)) return 0;
  int pid = pid_vnr(task_pid(p));
  u32 uid = task_uid_seen(p);
  if (wo->wo_flags & WNOWAIT) {
    int exit_code = p->exit_code;
    get_task_struct(p);
    read_unlock(&tasklist_lock);
    int why, status;
    if ((exit_code & 0x7f) == 0) {
      why = CLD_EXITED;
      status = exit_code >> 8;
    } else {
      why = (exit_code & 0x80) ? CLD_DUMPED : CLD_KILLED;
      status = exit_code & 0x7f;
    }
    return wait_noreap_copyout(wo, p, pid, uid, why, status);
  }
  // Only one waiter reaps.
  int zombie = EXIT_ZOMBIE;
  if (!__atomic_compare_exchange_n(&p->exit_state, &zombie, static_cast<int>(EXIT_DEAD), false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_RELAXED))
    return 0;
  // Its run time is final once the switch away from it is complete: a
  // zombie may still be in its last schedule on the other CPU, which
  // charges it its last slice.
  while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE)) checkpoint();
  // A foreign tracer reaping its tracee leaves the accounting, and the
  // final report, to the real parent.
  bool foreign_tracer = ptrace_reparented(p);
  if (thread_group_leader(p) && !foreign_tracer) account_reaped(p);
  read_unlock(&tasklist_lock);

  long retval = fill_rusage(wo, p);
  int status = (p->signal->flags & SIGNAL_F_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
  record(wo, status, (status & 0x7f) == 0 ? CLD_EXITED : (status & 0x80) ? CLD_DUMPED : CLD_KILLED, pid);
  if (!retval && wo->wo_stat) retval = store_user_s32(wo->wo_stat, status);
  if (!retval && wo->wo_info) {
    int why = wo->ko_why;
    retval = store_child_info(wo->wo_info, why, pid, uid, why == CLD_EXITED ? status >> 8 : status & 0x7f);
  }
  if (!retval) retval = pid;
  if (foreign_tracer && !hand_back_to_parent(p)) return retval;
  release_task(p);
  return retval;
}

// The stop code to report: the task's own for a tracer, else the process's
// group stop code.
int* task_stopped_code(task_struct* p, bool ptrace) {
  if (ptrace) {
    if ((task_state(p) & (__TASK_STOPPED | __TASK_TRACED)) && !(p->jobctl & JOB_LISTENING)) return &p->exit_code;
  } else if (p->signal->flags & SIGNAL_F_STOPPED) {
    return &p->signal->group_exit_code;
  }
  return nullptr;
}

long wait_task_stopped(wait_opts* wo, bool ptrace, task_struct* p) {
  if (!ptrace && !(wo->wo_flags & WUNTRACED)) return 0;
  if (!task_stopped_code(p, ptrace)) return 0;
  int exit_code = 0;
  spin_lock_irq(&p->sighand->siglock);
  int* p_code = task_stopped_code(p, ptrace);
  if (p_code) {
    exit_code = *p_code;
    if (exit_code && !(wo->wo_flags & WNOWAIT)) *p_code = 0;
  }
  u32 uid = task_uid_seen(p);
  spin_unlock_irq(&p->sighand->siglock);
  if (!exit_code) return 0;
  get_task_struct(p);
  int pid = pid_vnr(task_pid(p));
  int why = ptrace ? CLD_TRAPPED : CLD_STOPPED;
  read_unlock(&tasklist_lock);
  if (wo->wo_flags & WNOWAIT) return wait_noreap_copyout(wo, p, pid, uid, why, exit_code);
  long retval = fill_rusage(wo, p);
  record(wo, (exit_code << 8) | 0x7f, why, pid);
  if (!retval && wo->wo_stat) retval = store_user_s32(wo->wo_stat, (exit_code << 8) | 0x7f);
  if (!retval) retval = store_child_info(wo->wo_info, why, pid, uid, exit_code);
  if (!retval) retval = pid;
  put_task_struct(p);
  return retval;
}

long wait_task_continued(wait_opts* wo, task_struct* p) {
  if (!(wo->wo_flags & WCONTINUED)) return 0;
  if (!(p->signal->flags & SIGNAL_F_CONTINUED)) return 0;
  spin_lock_irq(&p->sighand->siglock);
  if (!(p->signal->flags & SIGNAL_F_CONTINUED)) {
    spin_unlock_irq(&p->sighand->siglock);
    return 0;
  }
  if (!(wo->wo_flags & WNOWAIT)) p->signal->flags &= ~SIGNAL_F_CONTINUED;
  u32 uid = task_uid_seen(p);
  spin_unlock_irq(&p->sighand->siglock);
  int pid = pid_vnr(task_pid(p));
  get_task_struct(p);
  read_unlock(&tasklist_lock);
  if (wo->wo_info) return wait_noreap_copyout(wo, p, pid, uid, CLD_CONTINUED, SIGCONT);
  long retval = fill_rusage(wo, p);
  put_task_struct(p);
  record(wo, 0xffff, CLD_CONTINUED, pid);
  if (!retval && wo->wo_stat) retval = store_user_s32(wo->wo_stat, 0xffff);
  return retval ? retval : pid;
}

// Non-zero (having dropped tasklist_lock) when p was reported; ptrace:
// p was found among the waiter's tracees rather than its children. A child
// traced from outside its parent's process is left to its tracer, which
// hands it back.
long wait_consider_task(wait_opts* wo, bool ptrace, task_struct* p) {
  if (!eligible_child(wo, p)) return 0;
  if (p->exit_state == EXIT_DEAD) {
    if (!ptrace && ptrace_reparented(p)) wo->notask_error = 0;
    return 0;
  }
  if (p->exit_state == EXIT_ZOMBIE) {
    if (!ptrace && p->ptrace) {
      wo->notask_error = 0;
      return 0;
    }
    if (!delay_group_leader(p)) return wait_task_zombie(wo, p);
    // Its last thread makes it reportable.
    if (!ptrace || (wo->wo_flags & (WCONTINUED | WEXITED))) wo->notask_error = 0;
  } else {
    // A tracer in the real parent's process sees the stop once, as a trace
    // stop.
    if (!ptrace && p->ptrace && !ptrace_reparented(p)) return 0;
    wo->notask_error = 0;
  }
  long ret = wait_task_stopped(wo, ptrace, p);
  if (ret) return ret;
  return wait_task_continued(wo, p);
}

long do_wait_thread(wait_opts* wo, task_struct* tsk) {
  task_struct* p;
  list_for_each_entry(p, &tsk->children, sibling) {
    long ret = wait_consider_task(wo, false, p);
    if (ret) return ret;
  }
  list_for_each_entry(p, &tsk->ptraced, ptrace_entry) {
    long ret = wait_consider_task(wo, true, p);
    if (ret) return ret;
  }
  return 0;
}

int child_wait_callback(waitqueue_entry* wait, u32 mode, int sync, void* key) {
  wait_opts* wo = container_of(wait, wait_opts, child_wait);
  auto* p = static_cast<task_struct*>(key);
  if (!eligible_pid(wo, p)) return 0;
  if ((wo->wo_flags & __WNOTHREAD) && wait->private_ != p->parent) return 0;
  return default_wake_function(wait, mode, sync, key);
}

}  // namespace

long do_wait(wait_opts* wo) {
  task_struct* cur = get_current();
  init_waitqueue_entry(&wo->child_wait, cur);
  wo->child_wait.func = child_wait_callback;
  record(wo, 0, 0, 0);
  add_wait_queue(&cur->signal->wait_chldexit, &wo->child_wait);
  long retval;
  for (;;) {
    wo->notask_error = -ECHILD;
    if (wo->wo_type < PIDTYPE_MAX && (!wo->wo_pid || hlist_empty(&wo->wo_pid->tasks[wo->wo_type]))) {
      retval = wo->notask_error;
    } else {
      set_current_state(TASK_INTERRUPTIBLE);
      read_lock(&tasklist_lock);
      task_struct* tsk = cur;
      retval = 0;
      do {
        retval = do_wait_thread(wo, tsk);
        if (retval || (wo->wo_flags & __WNOTHREAD)) break;
        tsk = next_thread(tsk);
      } while (tsk != cur);
      if (retval) break;  // the reporter dropped the lock
      read_unlock(&tasklist_lock);
      retval = wo->notask_error;
    }
    if (retval || (wo->wo_flags & WNOHANG)) break;
    retval = -ERESTARTSYS;
    if (signal_pending(cur)) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  remove_wait_queue(&cur->signal->wait_chldexit, &wo->child_wait);
  return retval;
}

long sys_wait4(int upid, u32 stat_addr, int options, u32 ru) {
  if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL)) return -EINVAL;
  wait_opts wo{};
  struct pid* pid = nullptr;
  if (upid == -1) {
    wo.wo_type = PIDTYPE_MAX;
  } else if (upid < 0) {
    wo.wo_type = PIDTYPE_PGID;
    pid = find_get_pid(-upid);
  } else if (upid == 0) {
    wo.wo_type = PIDTYPE_PGID;
    pid = get_task_pid(get_current(), PIDTYPE_PGID);
  } else {
    wo.wo_type = PIDTYPE_PID;
    pid = find_get_pid(upid);
  }
  wo.wo_pid = pid;
  wo.wo_flags = options | WEXITED;
  wo.wo_stat = stat_addr;
  wo.wo_rusage = ru;
  long ret = do_wait(&wo);
  put_pid(pid);
  return ret;
}

long sys_waitpid(int upid, u32 stat_addr, int options) { return sys_wait4(upid, stat_addr, options, 0); }

long sys_waitid(int which, int upid, u32 infop, int options, u32 ru) {
  if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED)) return -EINVAL;
  if (!(options & (WEXITED | WSTOPPED | WCONTINUED))) return -EINVAL;
  wait_opts wo{};
  struct pid* pid = nullptr;
  switch (which) {
    case P_ALL:
      wo.wo_type = PIDTYPE_MAX;
      break;
    case P_PID:
      wo.wo_type = PIDTYPE_PID;
      if (upid <= 0) return -EINVAL;
      break;
    case P_PGID:
      wo.wo_type = PIDTYPE_PGID;
      if (upid <= 0) return -EINVAL;
      break;
    default:
      return -EINVAL;
  }
  if (wo.wo_type < PIDTYPE_MAX) pid = find_get_pid(upid);
  wo.wo_pid = pid;
  wo.wo_flags = options;
  wo.wo_info = infop;
  wo.wo_rusage = ru;
  long ret = do_wait(&wo);
  if (ret > 0) {
    ret = 0;
  } else if (ret == 0 && infop) {
    // Nothing to report: the caller's siginfo reads as empty.
    for (u32 off = 0; off <= 20 && !ret; off += 4) ret = store_user_s32(infop + off, 0);
  }
  put_pid(pid);
  return ret;
}

}  // namespace zelvo
