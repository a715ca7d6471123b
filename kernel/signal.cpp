// Signals: the pending flag, the handler-table lock, the parent
// notification at exit and the least sending path that exit, group exit and
// kernel threads need.
//
// What is here so far: a sent signal is dropped when the target ignores it,
// otherwise its number is made pending in the thread's or the process's set
// and the addressed thread is woken. Queue entries carrying the siginfo, the
// choice of the thread that takes a process-directed signal, stop and
// continue handling, group kills by fatal signals and delivery come with the
// signal engine; until then a signal is pending without its information, as
// it is when no queue entry can be had.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/pid.h>
#include <zelvo/rcupdate.h>
#include <zelvo/signal.h>
#include <zelvo/wait.h>

namespace zelvo {

bool fatal_signal_pending(const task_struct* p) {
  return signal_pending(p) && sigismember(&p->pending.signal, SIGKILL);
}

// ---- Pending flag and locking -----------------------------------------------------

namespace {

bool has_pending_signals(const sigset_t* signal, const sigset_t* blocked) {
  for (int i = 0; i < _NSIG_WORDS; ++i)
    if (signal->sig[i] & ~blocked->sig[i]) return true;
  return false;
}

}  // namespace

int recalc_sigpending_tsk(task_struct* t) {
  if ((t->jobctl & JOB_PENDING_MASK) || has_pending_signals(&t->pending.signal, &t->blocked) ||
      has_pending_signals(&t->signal->shared_pending.signal, &t->blocked)) {
    set_ti_thread_flag(task_thread_info(t), TIF_SIGPENDING);
    return 1;
  }
  return 0;
}

void recalc_sigpending() {
  task_struct* cur = get_current();
  if (!recalc_sigpending_tsk(cur)) clear_ti_thread_flag(task_thread_info(cur), TIF_SIGPENDING);
}

void signal_wake_up_state(task_struct* t, u32 state) {
  set_ti_thread_flag(task_thread_info(t), TIF_SIGPENDING);
  if (!wake_up_state(t, state | TASK_INTERRUPTIBLE)) kick_process(t);
}

sighand_struct* __lock_task_sighand(task_struct* tsk, u32* flags) {
  for (;;) {
    *flags = arch_local_irq_save();
    rcu_read_lock();
    sighand_struct* sighand = rcu_dereference(tsk->sighand);
    if (!sighand) {
      rcu_read_unlock();
      arch_local_irq_restore(*flags);
      return nullptr;
    }
    spin_lock(&sighand->siglock);
    // The table's slab keeps freed tables valid for a grace period, so the
    // lock taken is a real one; the task may have let go of it meanwhile.
    if (sighand == tsk->sighand) {
      rcu_read_unlock();
      return sighand;
    }
    spin_unlock(&sighand->siglock);
    rcu_read_unlock();
    arch_local_irq_restore(*flags);
  }
}

// ---- Sending (least form, see the top of the file) -----------------------------------

namespace {

bool sig_handler_ignored(u32 handler, int sig) {
  return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

bool sig_ignored(task_struct* t, int sig, bool force) {
  if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig)) return false;
  u32 handler = t->sighand->action[sig - 1].sa.sa_handler;
  if (t->ptrace) return false;  // a tracer sees even ignored signals
  if (handler == SIG_DFL && (t->signal->flags & SIGNAL_F_UNKILLABLE) && !force) return true;
  return sig_handler_ignored(handler, sig);
}

// The sighand lock of t is held.
int __send_signal(int sig, siginfo* info, task_struct* t, bool group) {
  if (signal_group_exit(t->signal)) {
    // A dying process takes nothing but SIGKILL.
    if (sig != SIGKILL) return 0;
  } else if (sig_ignored(t, sig, info == SEND_SIG_FORCED_ptr())) {
    return 0;
  }
  sigpending* pending = group ? &t->signal->shared_pending : &t->pending;
  if (sig < SIGRTMIN && sigismember(&pending->signal, sig)) return 0;
  sigaddset(&pending->signal, sig);
  if (!sigismember(&t->blocked, sig)) signal_wake_up(t, sig == SIGKILL);
  return 0;
}

}  // namespace

int do_send_sig_info(int sig, siginfo* info, task_struct* p, bool group) {
  u32 flags;
  if (!__lock_task_sighand(p, &flags)) return -ESRCH;
  int ret = __send_signal(sig, info, p, group);
  unlock_task_sighand(p, &flags);
  return ret;
}

int send_sig_info(int sig, siginfo* info, task_struct* p) {
  if (!valid_signal(sig)) return -EINVAL;
  return do_send_sig_info(sig, info, p, false);
}

int send_sig(int sig, task_struct* p, int priv) {
  return send_sig_info(sig, priv ? SEND_SIG_PRIV_ptr() : SEND_SIG_NOINFO, p);
}

int __group_send_sig_info(int sig, siginfo* info, task_struct* p) { return __send_signal(sig, info, p, true); }

// Permission checks against the sender come with the signal system calls;
// the kernel's own senders are always allowed.
int group_send_sig_info(int sig, siginfo* info, task_struct* p) {
  if (!valid_signal(sig)) return -EINVAL;
  if (!sig) return 0;
  return do_send_sig_info(sig, info, p, true);
}

int kill_pid_info(int sig, siginfo* info, struct pid* pid) {
  rcu_read_lock();
  task_struct* p = pid_task(pid, PIDTYPE_PID);
  int error = p ? group_send_sig_info(sig, info, p) : -ESRCH;
  rcu_read_unlock();
  return error;
}

int __kill_pgrp_info(int sig, siginfo* info, struct pid* pgrp) {
  if (!pgrp) return -ESRCH;
  bool success = false;
  int retval = -ESRCH;
  task_struct* p;
  hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node) {
    int err = group_send_sig_info(sig, info, p);
    success |= !err;
    retval = err;
  }
  return success ? 0 : retval;
}

int kill_pgrp(struct pid* pgrp, int sig, int priv) {
  read_lock(&tasklist_lock);
  int ret = __kill_pgrp_info(sig, priv ? SEND_SIG_PRIV_ptr() : SEND_SIG_NOINFO, pgrp);
  read_unlock(&tasklist_lock);
  return ret;
}

int zap_other_threads(task_struct* p) {
  int count = 0;
  p->signal->group_stop_count = 0;
  for (task_struct* t = next_thread(p); t != p; t = next_thread(t)) {
    t->jobctl &= ~JOB_PENDING_MASK;
    ++count;
    if (t->exit_state) continue;
    sigaddset(&t->pending.signal, SIGKILL);
    signal_wake_up(t, true);
  }
  return count;
}

// ---- Exit and clean-up ---------------------------------------------------------------------

// Marks the task exiting. Handing the process's pending signals and a group
// stop over to the other threads comes with the signal engine; a process
// with one thread has nothing to hand over.
void exit_signals(task_struct* tsk) {
  tsk->flags |= TASK_F_EXITING;
}

// Clears a set. Queue entries are allocated by the signal engine only, so
// none can be queued yet.
void flush_sigqueue(sigpending* queue) {
  sigemptyset(&queue->signal);
  WARN_ON(!list_empty(&queue->list));
}

void __flush_signals(task_struct* t) {
  clear_ti_thread_flag(task_thread_info(t), TIF_SIGPENDING);
  flush_sigqueue(&t->pending);
  flush_sigqueue(&t->signal->shared_pending);
}

void flush_signals(task_struct* t) {
  u32 flags = spin_lock_irqsave(&t->sighand->siglock);
  __flush_signals(t);
  spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

void ignore_signals(task_struct* t) {
  for (k_sigaction& ka : t->sighand->action) ka.sa.sa_handler = SIG_IGN;
  flush_signals(t);
}

// ---- Parent notification ------------------------------------------------------------------

bool do_notify_parent(task_struct* tsk, int sig) {
  BUG_ON(sig == -1);
  // A parent that exec'd since the fork gets SIGCHLD, not the custom signal.
  if (sig != SIGCHLD && tsk->parent_exec_id != tsk->parent->self_exec_id) sig = SIGCHLD;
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
  if (valid_signal(sig) && sig) __group_send_sig_info(sig, SEND_SIG_PRIV_ptr(), tsk->parent);
  __wake_up_parent(tsk, tsk->parent);
  spin_unlock_irqrestore(&psig->siglock, flags);
  return autoreap;
}

}  // namespace zelvo
