// Job control: every thread of a process takes part in a group stop, the
// last one to stop tells the parent, and SIGCONT undoes it (in the sending
// path). A traced thread stops for its tracer instead. The reports to
// parents at exit, stop, trap and continue are built here.
#include <zelvo/bug.h>
#include <zelvo/cred.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm_types.h>
#include <zelvo/pid.h>
#include <zelvo/signal_stop.h>
#include <zelvo/string.h>
#include <zelvo/task_work.h>
#include <zelvo/uidgid.h>
#include <zelvo/wait.h>

namespace zelvo {

namespace {

constexpr int JOBCTL_TRAPPING_BIT = 21;  // JOB_TRAPPING

// The child's identity as the parent sees it, and its times.
void fill_child_info(siginfo* info, task_struct* tsk, task_struct* parent, cputime_t utime, cputime_t stime) {
  memset(info, 0, sizeof *info);
  info->si_signo = SIGCHLD;
  rcu_read_lock();
  info->_sifields._sigchld._pid = __task_pid_nr_ns(tsk, PIDTYPE_PID, task_active_pid_ns(parent));
  info->_sifields._sigchld._uid = from_kuid_munged(__task_cred(parent)->user_ns, __task_cred(tsk)->uid);
  rcu_read_unlock();
  info->_sifields._sigchld._utime = static_cast<s32>(jiffies_to_clock_t(utime));
  info->_sifields._sigchld._stime = static_cast<s32>(jiffies_to_clock_t(stime));
}

}  // namespace

// ---- Job-control requests ------------------------------------------------------------------

bool task_set_jobctl_pending(task_struct* task, u32 mask) {
  BUG_ON(mask & ~(JOB_PENDING_MASK | JOB_STOP_CONSUME | JOB_STOP_SIGMASK | JOB_TRAPPING));
  BUG_ON((mask & JOB_TRAPPING) && !(mask & JOB_PENDING_MASK));
  if (fatal_signal_pending(task) || (task->flags & TASK_F_EXITING)) return false;
  if (mask & JOB_STOP_SIGMASK) task->jobctl &= ~JOB_STOP_SIGMASK;
  task->jobctl |= mask;
  return true;
}

void task_clear_jobctl_trapping(task_struct* task) {
  if (!(task->jobctl & JOB_TRAPPING)) return;
  task->jobctl &= ~JOB_TRAPPING;
  smp_mb();
  wake_up_bit(&task->jobctl, JOBCTL_TRAPPING_BIT);
}

void task_clear_jobctl_pending(task_struct* task, u32 mask) {
  BUG_ON(mask & ~JOB_PENDING_MASK);
  if (mask & JOB_STOP_PENDING) mask |= JOB_STOP_CONSUME | JOB_STOP_DEQUEUED;
  task->jobctl &= ~mask;
  if (!(task->jobctl & JOB_PENDING_MASK)) task_clear_jobctl_trapping(task);
}

bool task_participate_group_stop(task_struct* task) {
  signal_struct* sig = task->signal;
  bool consume = task->jobctl & JOB_STOP_CONSUME;
  WARN_ON_ONCE(!(task->jobctl & JOB_STOP_PENDING));
  task_clear_jobctl_pending(task, JOB_STOP_PENDING);
  if (!consume) return false;
  if (!WARN_ON_ONCE(sig->group_stop_count == 0)) --sig->group_stop_count;
  // The last thread to stop completes the group stop and reports it.
  if (!sig->group_stop_count && !(sig->flags & SIGNAL_F_STOPPED)) {
    sig->flags = SIGNAL_F_STOPPED;
    return true;
  }
  return false;
}

// ---- Group stop -----------------------------------------------------------------------------

bool do_signal_stop(int signr) {
  task_struct* cur = get_current();
  signal_struct* sig = cur->signal;
  if (!(cur->jobctl & JOB_STOP_PENDING)) {
    constexpr u32 gstop = JOB_STOP_PENDING | JOB_STOP_CONSUME;
    WARN_ON_ONCE(static_cast<u32>(signr) & ~JOB_STOP_SIGMASK);
    // A SIGCONT came in between, or the process is dying: no stop.
    if (!(cur->jobctl & JOB_STOP_DEQUEUED) || signal_group_exit(sig)) return false;
    if (!(sig->flags & SIGNAL_F_STOPPED)) sig->group_exit_code = signr;
    sig->group_stop_count = 0;
    if (task_set_jobctl_pending(cur, static_cast<u32>(signr) | gstop)) ++sig->group_stop_count;
    for (task_struct* t = next_thread(cur); t != cur; t = next_thread(t)) {
      if (task_is_stopped(t) || !task_set_jobctl_pending(t, static_cast<u32>(signr) | gstop)) continue;
      ++sig->group_stop_count;
      if (t->ptrace & PT_F_SEIZED) ptrace_trap_notify(t);
      else signal_wake_up(t, false);
    }
  }
  if (cur->ptrace) {
    // A traced task stops for its tracer on the way out instead.
    task_set_jobctl_pending(cur, JOB_TRAP_STOP);
    return false;
  }
  bool notify = task_participate_group_stop(cur);
  __set_current_state(TASK_STOPPED);
  spin_unlock_irq(&cur->sighand->siglock);
  if (notify) {
    read_lock(&tasklist_lock);
    do_notify_parent_cldstop(cur, false, CLD_STOPPED);
    read_unlock(&tasklist_lock);
  }
  // Until SIGCONT or SIGKILL.
  schedule();
  return true;
}

// ---- Trace stops ------------------------------------------------------------------------------

void do_jobctl_trap() {
  task_struct* cur = get_current();
  signal_struct* sig = cur->signal;
  int signr = static_cast<int>(cur->jobctl & JOB_STOP_SIGMASK);
  if (cur->ptrace & PT_F_SEIZED) {
    if (!sig->group_stop_count && !(sig->flags & SIGNAL_F_STOPPED)) signr = SIGTRAP;
    WARN_ON_ONCE(!signr);
    ptrace_do_notify(signr, signr | (PTRACE_EVENT_STOP << 8), CLD_STOPPED);
  } else {
    WARN_ON_ONCE(!signr);
    ptrace_stop(signr, CLD_STOPPED, 0, nullptr);
    cur->exit_code = 0;
  }
}

void ptrace_stop(int exit_code, int why, int clear_code, siginfo* info) {
  task_struct* cur = get_current();
  set_current_state(TASK_TRACED);
  cur->last_siginfo = info;
  cur->exit_code = exit_code;
  bool gstop_done = false;
  if (why == CLD_STOPPED && (cur->jobctl & JOB_STOP_PENDING)) gstop_done = task_participate_group_stop(cur);
  task_clear_jobctl_pending(cur, JOB_TRAP_STOP);
  if (info && (info->si_code >> 8) == PTRACE_EVENT_STOP) task_clear_jobctl_pending(cur, JOB_TRAP_NOTIFY);
  task_clear_jobctl_trapping(cur);
  spin_unlock_irq(&cur->sighand->siglock);

  read_lock(&tasklist_lock);
  // A tracer that takes part in a core dump of the same address space
  // would never resume the task.
  bool dumping_with_tracer = cur->mm && cur->mm->core_state && cur->parent->mm == cur->mm;
  if (cur->ptrace && !dumping_with_tracer) {
    do_notify_parent_cldstop(cur, true, why);
    if (gstop_done && cur->parent != cur->real_parent && !same_thread_group(cur->parent, cur->real_parent))
      do_notify_parent_cldstop(cur, false, why);
    read_unlock(&tasklist_lock);
    schedule();
  } else {
    // The tracer went away: do not stop.
    if (gstop_done) do_notify_parent_cldstop(cur, false, why);
    __set_current_state(TASK_RUNNING);
    if (clear_code) cur->exit_code = 0;
    read_unlock(&tasklist_lock);
  }

  spin_lock_irq(&cur->sighand->siglock);
  cur->last_siginfo = nullptr;
  cur->jobctl &= ~JOB_LISTENING;
  // Signals that came while stopped are noticed now.
  recalc_sigpending_tsk(cur);
}

void ptrace_do_notify(int signr, int exit_code, int why) {
  task_struct* cur = get_current();
  siginfo info;
  memset(&info, 0, sizeof info);
  info.si_signo = signr;
  info.si_code = exit_code;
  info._sifields._kill._pid = pid_vnr(task_pid(cur));
  info._sifields._kill._uid = from_kuid_munged(current_user_ns(), current_cred()->uid);
  ptrace_stop(exit_code, why, 1, &info);
}

void ptrace_notify(int exit_code) {
  BUG_ON((static_cast<u32>(exit_code) & (0x7f | ~0xffffu)) != SIGTRAP);
  task_struct* cur = get_current();
  if (cur->task_works) task_work_run();
  spin_lock_irq(&cur->sighand->siglock);
  ptrace_do_notify(SIGTRAP, exit_code, CLD_TRAPPED);
  spin_unlock_irq(&cur->sighand->siglock);
}

void ptrace_trap_notify(task_struct* t) {
  WARN_ON_ONCE(!(t->ptrace & PT_F_SEIZED));
  BUG_ON(!spin_is_locked(&t->sighand->siglock));
  task_set_jobctl_pending(t, JOB_TRAP_NOTIFY);
  signal_wake_up_state(t, (t->jobctl & JOB_LISTENING) ? __TASK_TRACED : 0);
}

// ---- Reports to parents -----------------------------------------------------------------------

bool do_notify_parent(task_struct* tsk, int sig) {
  BUG_ON(sig == -1);
  BUG_ON(task_is_stopped(tsk) || (tsk->state & __TASK_TRACED));
  BUG_ON(!tsk->ptrace && (tsk->group_leader != tsk || !thread_group_empty(tsk)));
  // A parent that exec'd since the fork gets SIGCHLD, not the custom signal.
  if (sig != SIGCHLD && tsk->parent_exec_id != tsk->parent->self_exec_id) sig = SIGCHLD;

  siginfo info;
  // Times are 32-bit tick counts on the board.
  fill_child_info(&info, tsk, tsk->parent, static_cast<cputime_t>(tsk->utime + tsk->signal->utime),
                  static_cast<cputime_t>(tsk->stime + tsk->signal->stime));
  info.si_signo = sig;
  int status = tsk->exit_code & 0x7f;
  if (tsk->exit_code & 0x80) {
    info.si_code = CLD_DUMPED;
  } else if (status) {
    info.si_code = CLD_KILLED;
  } else {
    info.si_code = CLD_EXITED;
    status = tsk->exit_code >> 8;
  }
  info._sifields._sigchld._status = status;

  bool autoreap = false;
  sighand_struct* psig = tsk->parent->sighand;
  u32 flags = spin_lock_irqsave(&psig->siglock);
  const struct sigaction& act = psig->action[SIGCHLD - 1].sa;
  if (!tsk->ptrace && sig == SIGCHLD && (act.sa_handler == SIG_IGN || (act.sa_flags & SA_NOCLDWAIT))) {
    // The parent does not want to know: the child is reaped at once, and
    // with an ignoring handler no signal is sent.
    autoreap = true;
    if (act.sa_handler == SIG_IGN) sig = 0;
  }
  if (valid_signal(sig) && sig) __group_send_sig_info(sig, &info, tsk->parent);
  __wake_up_parent(tsk, tsk->parent);
  spin_unlock_irqrestore(&psig->siglock, flags);
  return autoreap;
}

void do_notify_parent_cldstop(task_struct* tsk, bool for_ptracer, int why) {
  task_struct* parent;
  if (for_ptracer) {
    parent = tsk->parent;
  } else {
    tsk = tsk->group_leader;
    parent = tsk->real_parent;
  }
  siginfo info;
  fill_child_info(&info, tsk, parent, tsk->utime, tsk->stime);
  info.si_code = why;
  switch (why) {
    case CLD_CONTINUED: info._sifields._sigchld._status = SIGCONT; break;
    case CLD_STOPPED: info._sifields._sigchld._status = tsk->signal->group_exit_code & 0x7f; break;
    case CLD_TRAPPED: info._sifields._sigchld._status = tsk->exit_code & 0x7f; break;
    default: BUG();
  }
  sighand_struct* sighand = parent->sighand;
  u32 flags = spin_lock_irqsave(&sighand->siglock);
  const struct sigaction& act = sighand->action[SIGCHLD - 1].sa;
  if (act.sa_handler != SIG_IGN && !(act.sa_flags & SA_NOCLDSTOP)) __group_send_sig_info(SIGCHLD, &info, parent);
  // Waiters see the change even when no signal is sent.
  __wake_up_parent(tsk, parent);
  spin_unlock_irqrestore(&sighand->siglock, flags);
}

}  // namespace zelvo
