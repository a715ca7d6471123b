// Signals: queue entries, the sending path with the choice of the thread
// that takes a process-directed signal, the pending flag, dequeuing, the
// decision loop on the way back to user mode, and clean-up at exit and exec.
//
// Group stops, trace stops and the reports to the parent that go with them
// are in signal_stop.cpp.
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <zelvo/coredump.h>
#include <zelvo/posix-timers.h>
#include <zelvo/bug.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/pid.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/rcupdate.h>
#include <zelvo/signal.h>
#include <zelvo/signal_calls.h>
#include <zelvo/signal_stop.h>
#include <zelvo/signal_force.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/task_work.h>
#include <zelvo/uidgid.h>
#include <zelvo/wait.h>

namespace zelvo {

kmem_cache* sigqueue_cachep;
int print_fatal_signals;

namespace {

DEFINE_RATELIMIT_STATE(sigpending_ratelimit, 5000, 10);

int setup_print_fatal_signals(char* str) {
  if (str) get_option(&str, &print_fatal_signals);
  return 1;
}

}  // namespace

__setup("print-fatal-signals=", setup_print_fatal_signals);

void signals_init() {
  sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(sigqueue), alignof(sigqueue), SLAB_PANIC, nullptr);
}

bool fatal_signal_pending(const task_struct* p) {
  return signal_pending(p) && sigismember(&p->pending.signal, SIGKILL);
}

void copy_siginfo(siginfo* to, const siginfo* from) {
  // Kernel-generated records carry at most the child union.
  memcpy(to, from, from->si_code < 0 ? sizeof(siginfo) : SI_SHORT_SIZE);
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

void recalc_sigpending_and_wake(task_struct* t) {
  if (recalc_sigpending_tsk(t)) signal_wake_up(t, false);
}

void signal_wake_up_state(task_struct* t, u32 state) {
  set_ti_thread_flag(task_thread_info(t), TIF_SIGPENDING);
  // A running task on another CPU must notice the flag before it returns
  // to user mode.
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

// ---- Queue entries ------------------------------------------------------------------------

namespace {

bool over_sigpending_limit(user_struct* user, task_struct* t) {
  int queued = atomic_read(&user->sigpending);
  return queued < 0 || static_cast<u32>(queued) > task_rlimit(t, RLIMIT_SIGPENDING);
}

}  // namespace

// Charges the entry to the target's real user; the limit is the target's.
sigqueue* __sigqueue_alloc(int sig, task_struct* t, gfp_t flags, bool override_rlimit) {
  rcu_read_lock();
  user_struct* user = get_uid(__task_cred(t)->user);
  rcu_read_unlock();
  atomic_inc(&user->sigpending);
  sigqueue* q = nullptr;
  if (override_rlimit || !over_sigpending_limit(user, t)) {
    if (sigqueue_cachep) q = static_cast<sigqueue*>(kmem_cache_alloc(sigqueue_cachep, flags));
  } else if (print_fatal_signals && __ratelimit(&sigpending_ratelimit)) {
    task_struct* cur = get_current();
    printk(KERN_INFO "%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", cur->comm, cur->pid, sig);
  }
  if (!q) {
    atomic_dec_return(&user->sigpending);
    free_uid(user);
    return nullptr;
  }
  INIT_LIST_HEAD(&q->list);
  q->flags = 0;
  q->user = user;
  return q;
}

void __sigqueue_free(sigqueue* q) {
  if (q->flags & SIGQUEUE_PREALLOC) return;  // its POSIX timer owns it
  atomic_dec_return(&q->user->sigpending);
  free_uid(q->user);
  kmem_cache_free(sigqueue_cachep, q);
}

void flush_sigqueue(sigpending* queue) {
  sigemptyset(&queue->signal);
  while (!list_empty(&queue->list)) {
    sigqueue* q = list_entry(queue->list.next, sigqueue, list);
    list_del_init(&q->list);
    __sigqueue_free(q);
  }
}

int rm_from_queue_full(const sigset_t* mask, sigpending* s) {
  bool any = false;
  for (int i = 0; i < _NSIG_WORDS; ++i) any |= (s->signal.sig[i] & mask->sig[i]) != 0;
  if (!any) return 0;
  for (int i = 0; i < _NSIG_WORDS; ++i) s->signal.sig[i] &= ~mask->sig[i];
  for (list_head* pos = s->list.next; pos != &s->list;) {
    sigqueue* q = list_entry(pos, sigqueue, list);
    pos = pos->next;
    if (sigismember(mask, q->info.si_signo)) {
      list_del_init(&q->list);
      __sigqueue_free(q);
    }
  }
  return 1;
}

int rm_from_queue(u32 mask, sigpending* s) {
  sigset_t set;
  sigemptyset(&set);
  set.sig[0] = mask;
  return rm_from_queue_full(&set, s);
}

// ---- Sending ----------------------------------------------------------------------------

namespace {

bool sig_handler_ignored(u32 handler, int sig) {
  return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

bool sig_ignored(task_struct* t, int sig, bool force) {
  if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig)) return false;
  if (t->ptrace) return false;  // a tracer sees even ignored signals
  u32 handler = t->sighand->action[sig - 1].sa.sa_handler;
  if (handler == SIG_DFL && (t->signal->flags & SIGNAL_F_UNKILLABLE) && !force) return true;
  return sig_handler_ignored(handler, sig);
}

template <typename F> void for_each_thread_of(task_struct* p, F f) {
  task_struct* t = p;
  do {
    f(t);
    t = next_thread(t);
  } while (t != p);
}

// Stop and continue signals cancel each other; a continue also resumes a
// stopped process. False when the signal is ignored.
bool prepare_signal(int sig, task_struct* p, bool force) {
  signal_struct* signal = p->signal;
  if (signal_group_exit(signal)) {
    // Dying already: only the ignore check applies.
  } else if (sig_kernel_stop(sig)) {
    u32 cont = 1u << (SIGCONT - 1);
    rm_from_queue(cont, &signal->shared_pending);
    for_each_thread_of(p, [&](task_struct* t) { rm_from_queue(cont, &t->pending); });
  } else if (sig == SIGCONT) {
    rm_from_queue(SIG_KERNEL_STOP_MASK, &signal->shared_pending);
    for_each_thread_of(p, [&](task_struct* t) {
      task_clear_jobctl_pending(t, JOB_STOP_PENDING);
      rm_from_queue(SIG_KERNEL_STOP_MASK, &t->pending);
      if (t->ptrace & PT_F_SEIZED) ptrace_trap_notify(t);
      else wake_up_state(t, __TASK_STOPPED);
    });
    if (signal->flags & SIGNAL_F_STOPPED) {
      signal->flags = SIGNAL_F_CLD_CONTINUED | SIGNAL_F_CONTINUED;
      signal->group_stop_count = 0;
      signal->group_exit_code = 0;
    } else if (signal->group_stop_count) {
      // The stop never completed: the parent hears of a stop only.
      signal->flags = SIGNAL_F_CLD_STOPPED | SIGNAL_F_CONTINUED;
      signal->group_stop_count = 0;
      signal->group_exit_code = 0;
    }
  }
  return !sig_ignored(p, sig, force);
}

bool task_is_stopped_or_traced(const task_struct* p) { return p->state & (__TASK_STOPPED | __TASK_TRACED); }

bool wants_signal(int sig, task_struct* p) {
  if (sigismember(&p->blocked, sig)) return false;
  if (p->flags & TASK_F_EXITING) return false;
  if (sig == SIGKILL) return true;
  if (task_is_stopped_or_traced(p)) return false;
  return task_curr(p) || !signal_pending(p);
}

bool sig_fatal(task_struct* t, int sig) {
  return !sig_kernel_ignore(sig) && !sig_kernel_stop(sig) && t->sighand->action[sig - 1].sa.sa_handler == SIG_DFL;
}

// Picks the thread that takes the signal and wakes it; a fatal signal
// kills the whole process at once.
void complete_signal(int sig, task_struct* p, bool group) {
  signal_struct* signal = p->signal;
  task_struct* t;
  if (wants_signal(sig, p)) {
    t = p;
  } else if (!group || thread_group_empty(p)) {
    return;  // seen when the thread unblocks it
  } else {
    if (!signal->curr_target) signal->curr_target = p;
    t = signal->curr_target;
    while (!wants_signal(sig, t)) {
      t = next_thread(t);
      if (t == signal->curr_target) return;
    }
    signal->curr_target = t;
  }
  if (sig_fatal(p, sig) && !(signal->flags & SIGNAL_F_UNKILLABLE) && !signal_group_exit(signal) &&
      !sigismember(&t->real_blocked, sig) && (sig == SIGKILL || !t->ptrace)) {
    if (!sig_kernel_coredump(sig)) {
      signal->flags = SIGNAL_F_GROUP_EXIT;
      signal->group_exit_code = sig;
      signal->group_stop_count = 0;
      for_each_thread_of(p, [](task_struct* th) {
        task_clear_jobctl_pending(th, JOB_PENDING_MASK);
        sigaddset(&th->pending.signal, SIGKILL);
        signal_wake_up(th, true);
      });
      return;
    }
  }
  signal_wake_up(t, sig == SIGKILL);
}

void fill_siginfo(sigqueue* q, int sig, siginfo* info, task_struct* t) {
  memset(&q->info, 0, sizeof q->info);
  if (info == SEND_SIG_NOINFO) {
    q->info.si_signo = sig;
    q->info.si_code = SI_USER;
    rcu_read_lock();
    q->info._sifields._kill._pid = task_tgid_nr_ns(get_current(), task_active_pid_ns(t));
    rcu_read_unlock();
    q->info._sifields._kill._uid = from_kuid_munged(current_user_ns(), current_cred()->uid);
  } else if (is_si_special(info)) {
    q->info.si_signo = sig;
    q->info.si_code = SI_KERNEL;
  } else {
    copy_siginfo(&q->info, info);
  }
}

void signalfd_notify(task_struct* t) {
  if (waitqueue_active(&t->sighand->signalfd_wqh)) wake_up(&t->sighand->signalfd_wqh);
}

}  // namespace

// The sighand lock of t is held.
int __send_signal(int sig, siginfo* info, task_struct* t, bool group) {
  BUG_ON(!spin_is_locked(&t->sighand->siglock));
  bool forced = info == SEND_SIG_FORCED_ptr();
  if (!prepare_signal(sig, t, forced)) return 0;
  sigpending* pending = group ? &t->signal->shared_pending : &t->pending;
  // A classic signal is pending at most once per set.
  if (sig < SIGRTMIN && sigismember(&pending->signal, sig)) return 0;
  if (!forced) {
    // Kernel-generated classic signals are never lost to the queue limit.
    bool override = sig < SIGRTMIN && (is_si_special(info) || info->si_code >= 0);
    sigqueue* q = __sigqueue_alloc(sig, t, GFP_ATOMIC | __GFP_NOWARN, override);
    if (q) {
      list_add_tail(&q->list, &pending->list);
      fill_siginfo(q, sig, info, t);
    } else if (!is_si_special(info) && sig >= SIGRTMIN && info->si_code != SI_USER) {
      return -EAGAIN;  // a queued real-time signal must not lose its value
    }
    // Otherwise the signal is pending without its information.
  }
  signalfd_notify(t);
  sigaddset(&pending->signal, sig);
  complete_signal(sig, t, group);
  return 0;
}

int do_send_sig_info(int sig, siginfo* info, task_struct* p, bool group) {
  u32 flags;
  if (!__lock_task_sighand(p, &flags)) return -ESRCH;
  int ret = __send_signal(sig, info, p, group);
  unlock_task_sighand(p, &flags);
  return ret;
}

int send_sig_info(int sig, siginfo* info, task_struct* p) {
  if (!valid_signal(sig)) return -EINVAL;
  if (!sig) return 0;
  return do_send_sig_info(sig, info, p, false);
}

int send_sig(int sig, task_struct* p, int priv) {
  return send_sig_info(sig, priv ? SEND_SIG_PRIV_ptr() : SEND_SIG_NOINFO, p);
}

int __group_send_sig_info(int sig, siginfo* info, task_struct* p) { return __send_signal(sig, info, p, true); }

// Senders from user space pass the permission rule; sig 0 only checks.
int group_send_sig_info(int sig, siginfo* info, task_struct* p) {
  int ret = check_kill_permission(sig, info, p);
  if (ret || !sig) return ret;
  return do_send_sig_info(sig, info, p, true);
}

int kill_pid_info(int sig, siginfo* info, struct pid* pid) {
  for (;;) {
    rcu_read_lock();
    task_struct* p = pid_task(pid, PIDTYPE_PID);
    int error = p ? group_send_sig_info(sig, info, p) : -ESRCH;
    rcu_read_unlock();
    // An exec may have swapped the leader between the look-up and the lock.
    if (!p || error != -ESRCH) return error;
  }
}

int kill_pid(struct pid* pid, int sig, int priv) {
  return kill_pid_info(sig, priv ? SEND_SIG_PRIV_ptr() : SEND_SIG_NOINFO, pid);
}

int kill_proc_info(int sig, siginfo* info, s32 pid) {
  rcu_read_lock();
  int error = kill_pid_info(sig, info, find_vpid(pid));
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
    task_clear_jobctl_pending(t, JOB_PENDING_MASK);
    ++count;
    if (t->exit_state) continue;
    sigaddset(&t->pending.signal, SIGKILL);
    signal_wake_up(t, true);
  }
  return count;
}

// ---- Forced signals -------------------------------------------------------------------------

int force_sig_info(int sig, siginfo* info, task_struct* t) {
  u32 flags = spin_lock_irqsave(&t->sighand->siglock);
  k_sigaction* action = &t->sighand->action[sig - 1];
  bool ignored = action->sa.sa_handler == SIG_IGN;
  bool blocked = sigismember(&t->blocked, sig);
  if (blocked || ignored) {
    action->sa.sa_handler = SIG_DFL;
    if (blocked) {
      sigdelset(&t->blocked, sig);
      recalc_sigpending_and_wake(t);
    }
  }
  // A fault the process cannot handle kills even a namespace's init.
  if (action->sa.sa_handler == SIG_DFL) t->signal->flags &= ~SIGNAL_F_UNKILLABLE;
  int ret = __send_signal(sig, info, t, false);
  spin_unlock_irqrestore(&t->sighand->siglock, flags);
  return ret;
}

void force_sig(int sig, task_struct* task) {
  if (record_forced_signal(sig, 0, 0, task)) return;
  force_sig_info(sig, SEND_SIG_PRIV_ptr(), task);
}

int force_sig_fault(int sig, s32 code, u32 addr, task_struct* task) {
  if (record_forced_signal(sig, code, addr, task)) return 0;
  siginfo info;
  memset(&info, 0, sizeof info);
  info.si_signo = sig;
  info.si_code = code;
  info._sifields._sigfault._addr = addr;
  return force_sig_info(sig, &info, task);
}

int force_sigsegv(int sig, task_struct* p) {
  if (sig == SIGSEGV) {
    // The SIGSEGV handler itself failed: the next one is fatal.
    u32 flags = spin_lock_irqsave(&p->sighand->siglock);
    p->sighand->action[sig - 1].sa.sa_handler = SIG_DFL;
    spin_unlock_irqrestore(&p->sighand->siglock, flags);
  }
  force_sig(SIGSEGV, p);
  return 0;
}

// ---- POSIX-timer entries ------------------------------------------------------------------

sigqueue* sigqueue_alloc() {
  sigqueue* q = __sigqueue_alloc(-1, get_current(), GFP_KERNEL, false);
  if (q) q->flags |= SIGQUEUE_PREALLOC;
  return q;
}

void sigqueue_free(sigqueue* q) {
  BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
  spinlock* lock = &get_current()->sighand->siglock;
  u32 flags = spin_lock_irqsave(lock);
  q->flags &= ~SIGQUEUE_PREALLOC;
  // Still queued: dequeuing frees it.
  bool queued = !list_empty(&q->list);
  spin_unlock_irqrestore(lock, flags);
  if (!queued) __sigqueue_free(q);
}

int send_sigqueue(sigqueue* q, task_struct* t, bool group) {
  BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
  int sig = q->info.si_signo;
  u32 flags;
  if (!__lock_task_sighand(t, &flags)) return -1;
  int ret = 1;
  if (prepare_signal(sig, t, false)) {
    ret = 0;
    if (!list_empty(&q->list)) {
      // Fired again before delivery: count it instead of queuing twice.
      BUG_ON(q->info.si_code != SI_TIMER);
      ++q->info._sifields._timer._overrun;
    } else {
      q->info._sifields._timer._overrun = 0;
      signalfd_notify(t);
      sigpending* pending = group ? &t->signal->shared_pending : &t->pending;
      list_add_tail(&q->list, &pending->list);
      sigaddset(&pending->signal, sig);
      complete_signal(sig, t, group);
    }
  }
  unlock_task_sighand(t, &flags);
  return ret;
}

// ---- Dequeuing ------------------------------------------------------------------------------

namespace {

// Lowest pending unmasked signal; synchronous ones (faults) come first so
// that the handler sees the fault's own context.
int next_signal(const sigpending* pending, const sigset_t* mask) {
  u32 x = pending->signal.sig[0] & ~mask->sig[0];
  if (x) {
    if (x & SYNCHRONOUS_MASK) x &= SYNCHRONOUS_MASK;
    return __builtin_ctz(x) + 1;
  }
  for (int i = 1; i < _NSIG_WORDS; ++i) {
    x = pending->signal.sig[i] & ~mask->sig[i];
    if (x) return i * _NSIG_BPW + __builtin_ctz(x) + 1;
  }
  return 0;
}

void collect_signal(int sig, sigpending* list, siginfo* info) {
  sigqueue* first = nullptr;
  bool more = false;
  sigqueue* q;
  list_for_each_entry(q, &list->list, list) {
    if (q->info.si_signo != sig) continue;
    if (first) {
      more = true;
      break;
    }
    first = q;
  }
  if (!more) sigdelset(&list->signal, sig);
  if (first) {
    list_del_init(&first->list);
    copy_siginfo(info, &first->info);
    __sigqueue_free(first);
  } else {
    // Pending without an entry (the queue was full).
    memset(info, 0, SI_SHORT_SIZE);
    info->si_signo = sig;
    info->si_code = SI_USER;
  }
}

int __dequeue_signal(sigpending* pending, const sigset_t* mask, siginfo* info) {
  int sig = next_signal(pending, mask);
  if (!sig) return 0;
  task_struct* cur = get_current();
  if (cur->notifier && sigismember(cur->notifier_mask, sig) && !cur->notifier(cur->notifier_data)) {
    // The driver vetoes delivery for now; the signal stays pending.
    clear_ti_thread_flag(task_thread_info(cur), TIF_SIGPENDING);
    return 0;
  }
  collect_signal(sig, pending, info);
  return sig;
}

// The periodic interval timer is re-armed when its signal is taken, so
// that a process that does not keep up is not flooded.
void rearm_real_timer(signal_struct* signal) {
  hrtimer* tmr = &signal->real_timer;
  if (hrtimer_is_queued(tmr) || ktime_tv64(signal->it_real_incr) == 0) return;
  hrtimer_forward_now(tmr, signal->it_real_incr);
  hrtimer_start(tmr, hrtimer_get_expires(tmr), HRTIMER_MODE_ABS);
}

}  // namespace

// The sighand lock of tsk is held.
int dequeue_signal(task_struct* tsk, const sigset_t* mask, siginfo* info) {
  int signr = __dequeue_signal(&tsk->pending, mask, info);
  if (!signr) {
    signr = __dequeue_signal(&tsk->signal->shared_pending, mask, info);
    if (signr == SIGALRM) rearm_real_timer(tsk->signal);
  }
  recalc_sigpending();
  if (!signr) return 0;
  if (sig_kernel_stop(signr)) get_current()->jobctl |= JOB_STOP_DEQUEUED;
  if (info->si_code == SI_TIMER && info->_sifields._timer._sys_private) {
    // A periodic POSIX timer's signal: its timer is re-armed now.
    spin_unlock(&tsk->sighand->siglock);
    do_schedule_next_timer(info);
    spin_lock(&tsk->sighand->siglock);
  }
  return signr;
}

void block_all_signals(int (*notifier)(void* priv), void* priv, sigset_t* mask) {
  task_struct* cur = get_current();
  u32 flags = spin_lock_irqsave(&cur->sighand->siglock);
  cur->notifier_mask = mask;
  cur->notifier_data = priv;
  cur->notifier = notifier;
  spin_unlock_irqrestore(&cur->sighand->siglock, flags);
}

void unblock_all_signals() {
  task_struct* cur = get_current();
  u32 flags = spin_lock_irqsave(&cur->sighand->siglock);
  cur->notifier = nullptr;
  cur->notifier_data = nullptr;
  recalc_sigpending();
  spin_unlock_irqrestore(&cur->sighand->siglock, flags);
}

// ---- Delivery ------------------------------------------------------------------------------

namespace {

void print_fatal_signal(pt_regs* regs, int signr) {
  task_struct* cur = get_current();
  printk(KERN_INFO "%s/%d: potentially unexpected fatal signal %d.\n", cur->comm, cur->pid, signr);
  if (regs) show_regs(regs);
}

}  // namespace

namespace {

// The first thread back after a stop or a continue tells the parent (and
// a foreign tracer). The lock is held; false if there was nothing to tell,
// else the lock was dropped for the report.
bool report_group_change(task_struct* cur) {
  signal_struct* signal = cur->signal;
  if (!(signal->flags & (SIGNAL_F_CLD_STOPPED | SIGNAL_F_CLD_CONTINUED))) return false;
  int why = (signal->flags & SIGNAL_F_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
  signal->flags &= ~(SIGNAL_F_CLD_STOPPED | SIGNAL_F_CLD_CONTINUED);
  spin_unlock_irq(&cur->sighand->siglock);
  read_lock(&tasklist_lock);
  task_struct* leader = cur->group_leader;
  do_notify_parent_cldstop(leader, false, why);
  if (leader->ptrace && !same_thread_group(leader->parent, leader->real_parent))
    do_notify_parent_cldstop(leader, true, why);
  read_unlock(&tasklist_lock);
  return true;
}

// A traced task shows each signal to its tracer first, which may cancel it
// or change it; the lock is held. The signal to act on, or 0.
int ptrace_signal(int signr, siginfo* info) {
  task_struct* cur = get_current();
  cur->jobctl |= JOB_STOP_DEQUEUED;
  ptrace_stop(signr, CLD_TRAPPED, 0, info);
  int tracer_sig = cur->exit_code;
  if (!tracer_sig) return 0;
  cur->exit_code = 0;
  if (tracer_sig != info->si_signo) {
    memset(info, 0, sizeof *info);
    info->si_signo = tracer_sig;
    info->si_code = SI_USER;
    rcu_read_lock();
    info->_sifields._kill._pid = pid_vnr(task_pid(cur->parent));
    info->_sifields._kill._uid = from_kuid_munged(current_user_ns(), __task_cred(cur->parent)->uid);
    rcu_read_unlock();
  }
  if (sigismember(&cur->blocked, tracer_sig)) {
    __send_signal(tracer_sig, info, cur, false);
    return 0;
  }
  return tracer_sig;
}

// A stop signal other than SIGSTOP is dropped in an orphaned process group:
// nobody would continue it. The lock is held, and dropped for the check.
bool stop_dropped_as_orphaned(task_struct* cur, int signr) {
  if (signr == SIGSTOP) return false;
  spin_unlock_irq(&cur->sighand->siglock);
  read_lock(&tasklist_lock);
  bool orphaned = is_current_pgrp_orphaned();
  read_unlock(&tasklist_lock);
  spin_lock_irq(&cur->sighand->siglock);
  return orphaned;
}

}  // namespace

int get_signal_to_deliver(siginfo* info, k_sigaction* return_ka, pt_regs* regs, void*) {
  task_struct* cur = get_current();
  sighand_struct* sighand = cur->sighand;
  signal_struct* signal = cur->signal;
  if (cur->task_works) task_work_run();

  int signr;
relock:
  spin_lock_irq(&sighand->siglock);
  if (report_group_change(cur)) goto relock;
  for (;;) {
    if ((cur->jobctl & JOB_STOP_PENDING) && do_signal_stop(0)) goto relock;
    if (cur->jobctl & (JOB_TRAP_STOP | JOB_TRAP_NOTIFY)) {
      do_jobctl_trap();
      spin_unlock_irq(&sighand->siglock);
      goto relock;
    }
    signr = dequeue_signal(cur, &cur->blocked, info);
    if (!signr) break;
    if (cur->ptrace && signr != SIGKILL) {
      signr = ptrace_signal(signr, info);
      if (!signr) continue;
    }
    k_sigaction* ka = &sighand->action[signr - 1];
    if (ka->sa.sa_handler == SIG_IGN) continue;
    if (ka->sa.sa_handler != SIG_DFL) {
      *return_ka = *ka;
      if (ka->sa.sa_flags & SA_RESETHAND) ka->sa.sa_handler = SIG_DFL;
      break;
    }
    if (sig_kernel_ignore(signr)) continue;
    // A namespace's init dies only of what it cannot refuse.
    if ((signal->flags & SIGNAL_F_UNKILLABLE) && !sig_kernel_only(signr)) continue;
    if (sig_kernel_stop(signr)) {
      if (stop_dropped_as_orphaned(cur, signr)) {
        spin_unlock_irq(&sighand->siglock);
        goto relock;
      }
      if (do_signal_stop(info->si_signo)) goto relock;
      continue;
    }

    spin_unlock_irq(&sighand->siglock);
    cur->flags |= TASK_F_SIGNALED;
    if (sig_kernel_coredump(signr)) {
      if (print_fatal_signals) print_fatal_signal(regs, info->si_signo);
      // The dump stops the other threads and marks the group's exit code.
      do_coredump(info);
    }
    do_group_exit(info->si_signo);
  }
  spin_unlock_irq(&sighand->siglock);
  return signr;
}

// ---- Exit and clean-up ---------------------------------------------------------------------

// Offers the process's pending signals in which to the other threads: one
// that does not block some of them is woken to take them.
void retarget_shared_pending(task_struct* tsk, const sigset_t* which) {
  sigset_t retarget;
  for (int i = 0; i < _NSIG_WORDS; ++i)
    retarget.sig[i] = tsk->signal->shared_pending.signal.sig[i] & which->sig[i];
  if (sigisemptyset(&retarget)) return;
  for (task_struct* t = next_thread(tsk); t != tsk; t = next_thread(t)) {
    if (t->flags & TASK_F_EXITING) continue;
    if (!has_pending_signals(&retarget, &t->blocked)) continue;
    for (int i = 0; i < _NSIG_WORDS; ++i) retarget.sig[i] &= t->blocked.sig[i];
    if (!signal_pending(t)) signal_wake_up(t, false);
    if (sigisemptyset(&retarget)) break;
  }
}

void exit_signals(task_struct* tsk) {
  if (thread_group_empty(tsk) || signal_group_exit(tsk->signal)) {
    tsk->flags |= TASK_F_EXITING;
    return;
  }
  spin_lock_irq(&tsk->sighand->siglock);
  tsk->flags |= TASK_F_EXITING;
  bool group_stop_done = false;
  if (signal_pending(tsk)) {
    sigset_t unblocked;
    for (int i = 0; i < _NSIG_WORDS; ++i) unblocked.sig[i] = ~tsk->blocked.sig[i];
    retarget_shared_pending(tsk, &unblocked);
    // An exiting thread counts as stopped for a group stop under way.
    if (tsk->jobctl & JOB_STOP_PENDING) group_stop_done = task_participate_group_stop(tsk);
  }
  spin_unlock_irq(&tsk->sighand->siglock);
  if (group_stop_done) {
    read_lock(&tasklist_lock);
    do_notify_parent_cldstop(tsk, false, CLD_STOPPED);
    read_unlock(&tasklist_lock);
  }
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

void flush_signal_handlers(task_struct* t, bool force_default) {
  for (k_sigaction& ka : t->sighand->action) {
    if (force_default || ka.sa.sa_handler != SIG_IGN) ka.sa.sa_handler = SIG_DFL;
    ka.sa.sa_flags = 0;
    sigemptyset(&ka.sa.sa_mask);
  }
}

bool unhandled_signal(task_struct* tsk, int sig) {
  u32 handler = tsk->sighand->action[sig - 1].sa.sa_handler;
  if (is_global_init(tsk)) return true;
  if (handler != SIG_IGN && handler != SIG_DFL) return false;
  return !tsk->ptrace;
}

}  // namespace zelvo
