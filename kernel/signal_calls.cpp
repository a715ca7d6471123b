// The signal system calls: actions, masks, pending sets, the alternate
// stack, waiting for signals, restarting, and the hooks the architecture
// calls around a handler frame. Sending is in signal_send_calls.cpp.
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/signal_calls.h>
#include <zelvo/signal_stop.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr u32 SIGSET_SIZE = sizeof(sigset_t);
constexpr u32 KILL_AND_STOP = (1u << (SIGKILL - 1)) | (1u << (SIGSTOP - 1));

void sigdel_kill_and_stop(sigset_t* set) { set->sig[0] &= ~KILL_AND_STOP; }

bool handler_ignores(u32 handler, int sig) {
  return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

void for_each_thread_of(task_struct* p, void (*fn)(task_struct* t, const sigset_t* mask), const sigset_t* mask) {
  task_struct* t = p;
  do {
    fn(t, mask);
    t = next_thread(t);
  } while (t != p);
}

}  // namespace

// ---- Actions ----------------------------------------------------------------------------

int do_sigaction(int sig, k_sigaction* act, k_sigaction* oact) {
  if (!valid_signal(sig) || sig < 1 || (act && sig_kernel_only(sig))) return -EINVAL;
  task_struct* cur = get_current();
  k_sigaction* k = &cur->sighand->action[sig - 1];
  spin_lock_irq(&cur->sighand->siglock);
  if (oact) *oact = *k;
  if (act) {
    sigdel_kill_and_stop(&act->sa.sa_mask);
    *k = *act;
    // A signal that is now ignored goes, queued or blocked, from every set.
    if (handler_ignores(k->sa.sa_handler, sig)) {
      sigset_t mask;
      sigemptyset(&mask);
      sigaddset(&mask, sig);
      rm_from_queue_full(&mask, &cur->signal->shared_pending);
      for_each_thread_of(
          cur, [](task_struct* t, const sigset_t* m) { rm_from_queue_full(m, &t->pending); }, &mask);
    }
  }
  spin_unlock_irq(&cur->sighand->siglock);
  return 0;
}

s32 sys_rt_sigaction(s32 sig, u32 act, u32 oact, u32 sigsetsize) {
  if (sigsetsize != SIGSET_SIZE) return -EINVAL;
  k_sigaction new_ka, old_ka;
  if (act && copy_from_user(&new_ka.sa, act, sizeof new_ka.sa)) return -EFAULT;
  int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
  if (!ret && oact && copy_to_user(oact, &old_ka.sa, sizeof old_ka.sa)) return -EFAULT;
  return ret;
}

// ---- Masks ------------------------------------------------------------------------------

namespace {

// The sighand lock is held.
void __set_task_blocked(task_struct* tsk, const sigset_t* newset) {
  if (signal_pending(tsk) && !thread_group_empty(tsk)) {
    // Process signals this thread starts blocking go to a thread that can
    // take them.
    sigset_t newblocked;
    for (int i = 0; i < _NSIG_WORDS; ++i) newblocked.sig[i] = newset->sig[i] & ~tsk->blocked.sig[i];
    retarget_shared_pending(tsk, &newblocked);
  }
  tsk->blocked = *newset;
  recalc_sigpending();
}

}  // namespace

void __set_current_blocked(const sigset_t* newset) {
  task_struct* cur = get_current();
  spin_lock_irq(&cur->sighand->siglock);
  __set_task_blocked(cur, newset);
  spin_unlock_irq(&cur->sighand->siglock);
}

void set_current_blocked(sigset_t* newset) {
  sigdel_kill_and_stop(newset);
  __set_current_blocked(newset);
}

int sigprocmask(int how, sigset_t* set, sigset_t* oldset) {
  task_struct* cur = get_current();
  // Only the task itself changes its mask: reading it needs no lock.
  if (oldset) *oldset = cur->blocked;
  sigset_t newset;
  for (int i = 0; i < _NSIG_WORDS; ++i) {
    switch (how) {
      case SIG_BLOCK: newset.sig[i] = cur->blocked.sig[i] | set->sig[i]; break;
      case SIG_UNBLOCK: newset.sig[i] = cur->blocked.sig[i] & ~set->sig[i]; break;
      case SIG_SETMASK: newset.sig[i] = set->sig[i]; break;
      default: return -EINVAL;
    }
  }
  __set_current_blocked(&newset);
  return 0;
}

s32 sys_rt_sigprocmask(s32 how, u32 nset, u32 oset, u32 sigsetsize) {
  if (sigsetsize != SIGSET_SIZE) return -EINVAL;
  sigset_t old_set = get_current()->blocked;
  if (nset) {
    sigset_t new_set;
    if (copy_from_user(&new_set, nset, SIGSET_SIZE)) return -EFAULT;
    sigdel_kill_and_stop(&new_set);
    int error = sigprocmask(how, &new_set, nullptr);
    if (error) return error;
  }
  // The change stays even when the old mask cannot be stored.
  if (oset && copy_to_user(oset, &old_set, SIGSET_SIZE)) return -EFAULT;
  return 0;
}

s32 sys_sigprocmask(s32 how, u32 nset, u32 oset) {
  task_struct* cur = get_current();
  u32 old_word = cur->blocked.sig[0];
  if (nset) {
    u32 word;
    if (get_user(word, nset)) return -EFAULT;
    sigset_t new_blocked = cur->blocked;
    switch (how) {
      case SIG_BLOCK: new_blocked.sig[0] |= word; break;
      case SIG_UNBLOCK: new_blocked.sig[0] &= ~word; break;
      case SIG_SETMASK: new_blocked.sig[0] = word; break;
      default: return -EINVAL;
    }
    set_current_blocked(&new_blocked);
  }
  if (oset && put_user(old_word, oset)) return -EFAULT;
  return 0;
}

s32 sys_sgetmask() { return static_cast<s32>(get_current()->blocked.sig[0]); }

s32 sys_ssetmask(s32 newmask) {
  s32 old = static_cast<s32>(get_current()->blocked.sig[0]);
  sigset_t newset;
  sigemptyset(&newset);
  newset.sig[0] = static_cast<u32>(newmask);
  set_current_blocked(&newset);
  return old;
}

// ---- Pending sets -------------------------------------------------------------------------

namespace {

// What the caller blocks and has pending, privately or for the process.
sigset_t blocked_pending() {
  task_struct* cur = get_current();
  sigset_t pending;
  spin_lock_irq(&cur->sighand->siglock);
  for (int i = 0; i < _NSIG_WORDS; ++i)
    pending.sig[i] =
        (cur->pending.signal.sig[i] | cur->signal->shared_pending.signal.sig[i]) & cur->blocked.sig[i];
  spin_unlock_irq(&cur->sighand->siglock);
  return pending;
}

}  // namespace

s32 sys_rt_sigpending(u32 uset, u32 sigsetsize) {
  if (sigsetsize > SIGSET_SIZE) return -EINVAL;
  sigset_t pending = blocked_pending();
  return copy_to_user(uset, &pending, sigsetsize) ? -EFAULT : 0;
}

s32 sys_sigpending(u32 uset) { return sys_rt_sigpending(uset, 4); }

// ---- Waiting ------------------------------------------------------------------------------

int sigsuspend(sigset_t* set) {
  task_struct* cur = get_current();
  cur->saved_sigmask = cur->blocked;
  set_current_blocked(set);
  __set_current_state(TASK_INTERRUPTIBLE);
  schedule();
  // The old mask comes back after the handler has run.
  set_ti_thread_flag(task_thread_info(cur), TIF_RESTORE_SIGMASK);
  WARN_ON(!signal_pending(cur));
  return -ERESTARTNOHAND;
}

s32 sys_rt_sigsuspend(u32 unewset, u32 sigsetsize) {
  if (sigsetsize != SIGSET_SIZE) return -EINVAL;
  sigset_t newset;
  if (copy_from_user(&newset, unewset, SIGSET_SIZE)) return -EFAULT;
  return sigsuspend(&newset);
}

s32 sys_pause() {
  while (!signal_pending(get_current())) {
    __set_current_state(TASK_INTERRUPTIBLE);
    schedule();
  }
  return -ERESTARTNOHAND;
}

int do_sigtimedwait(const sigset_t* which, siginfo* info, const timespec* ts) {
  s32 timeout = MAX_SCHEDULE_TIMEOUT;
  if (ts) {
    if (ts->tv_sec < 0 || ts->tv_nsec < 0 || ts->tv_nsec > 999999999) return -EINVAL;
    u32 ticks = timespec_to_jiffies(*ts);
    if (ts->tv_sec || ts->tv_nsec) ++ticks;
    timeout = ticks > static_cast<u32>(MAX_SCHEDULE_TIMEOUT) ? MAX_SCHEDULE_TIMEOUT : static_cast<s32>(ticks);
  }
  // Dequeue what is waited for: everything else counts as masked.
  sigset_t mask = *which;
  sigdel_kill_and_stop(&mask);
  for (u32& w : mask.sig) w = ~w;

  task_struct* tsk = get_current();
  spin_lock_irq(&tsk->sighand->siglock);
  int sig = dequeue_signal(tsk, &mask, info);
  if (!sig && timeout) {
    // Unblock the waited-for signals while asleep so that they wake us.
    tsk->real_blocked = tsk->blocked;
    for (int i = 0; i < _NSIG_WORDS; ++i) tsk->blocked.sig[i] &= mask.sig[i];
    recalc_sigpending();
    spin_unlock_irq(&tsk->sighand->siglock);
    __set_current_state(TASK_INTERRUPTIBLE);
    timeout = schedule_timeout(timeout);
    spin_lock_irq(&tsk->sighand->siglock);
    __set_task_blocked(tsk, &tsk->real_blocked);
    sigemptyset(&tsk->real_blocked);
    sig = dequeue_signal(tsk, &mask, info);
  }
  spin_unlock_irq(&tsk->sighand->siglock);
  if (sig) return sig;
  return timeout ? -EINTR : -EAGAIN;
}

s32 sys_rt_sigtimedwait(u32 uthese, u32 uinfo, u32 uts, u32 sigsetsize) {
  if (sigsetsize != SIGSET_SIZE) return -EINVAL;
  sigset_t these;
  if (copy_from_user(&these, uthese, SIGSET_SIZE)) return -EFAULT;
  timespec ts;
  if (uts && copy_from_user(&ts, uts, sizeof ts)) return -EFAULT;
  siginfo info;
  memset(&info, 0, sizeof info);
  int ret = do_sigtimedwait(&these, &info, uts ? &ts : nullptr);
  if (ret > 0 && uinfo && copy_siginfo_to_user(uinfo, &info)) return -EFAULT;
  return ret;
}

// ---- Restarting ---------------------------------------------------------------------------

long do_no_restart_syscall(restart_block*) { return -EINTR; }

s32 sys_restart_syscall() {
  restart_block* block = &current_thread_info()->restart_block;
  if (!block->fn) return static_cast<s32>(do_no_restart_syscall(block));
  return static_cast<s32>(block->fn(block));
}

// ---- Alternate stack ----------------------------------------------------------------------

bool on_sig_stack(u32 sp) {
  task_struct* cur = get_current();
  u32 base = static_cast<u32>(cur->sas_ss_sp);
  return sp > base && sp - base <= static_cast<u32>(cur->sas_ss_size);
}

namespace {

int sas_ss_flags(u32 sp) {
  if (!get_current()->sas_ss_size) return SS_DISABLE;
  return on_sig_stack(sp) ? SS_ONSTACK : 0;
}

}  // namespace

int do_sigaltstack(u32 uss, u32 uoss, u32 sp) {
  task_struct* cur = get_current();
  user_stack_t oss = {static_cast<u32>(cur->sas_ss_sp), static_cast<u32>(cur->sas_ss_size), sas_ss_flags(sp)};
  if (uss) {
    user_stack_t ss;
    if (copy_from_user(&ss, uss, sizeof ss)) return -EFAULT;
    if (on_sig_stack(sp)) return -EPERM;
    if (ss.ss_flags != SS_DISABLE && ss.ss_flags != SS_ONSTACK && ss.ss_flags != 0) return -EINVAL;
    if (ss.ss_flags == SS_DISABLE) {
      ss.ss_size = 0;
      ss.ss_sp = 0;
    } else if (ss.ss_size < MINSIGSTKSZ) {
      return -ENOMEM;
    }
    cur->sas_ss_sp = ss.ss_sp;
    cur->sas_ss_size = ss.ss_size;
  }
  if (uoss && copy_to_user(uoss, &oss, sizeof oss)) return -EFAULT;
  return 0;
}

s32 sys_sigaltstack(pt_regs* regs) { return do_sigaltstack(regs->regs[4], regs->regs[5], regs->regs[29]); }

int restore_altstack(u32 uss) {
  // The user frame sits below the top of the task's kernel stack.
  auto* frame = reinterpret_cast<pt_regs*>(reinterpret_cast<u8*>(current_thread_info()) + INIT_STACK_OFFSET);
  int err = do_sigaltstack(uss, 0, frame->regs[29]);
  // Only a fault is an error for sigreturn; a refused change is not.
  return err == -EFAULT ? err : 0;
}

int __save_altstack(u32 uss, u32 sp) {
  task_struct* cur = get_current();
  int err = __put_user(static_cast<u32>(cur->sas_ss_sp), uss);
  err |= __put_user(sas_ss_flags(sp), uss + 8);
  err |= __put_user(static_cast<u32>(cur->sas_ss_size), uss + 4);
  return err;
}

// ---- Around a handler frame ---------------------------------------------------------------

void signal_delivered(int sig, siginfo*, k_sigaction* ka, pt_regs*, int stepping) {
  task_struct* cur = get_current();
  // The frame holds the mask to go back to.
  clear_ti_thread_flag(task_thread_info(cur), TIF_RESTORE_SIGMASK);
  sigset_t blocked;
  for (int i = 0; i < _NSIG_WORDS; ++i) blocked.sig[i] = cur->blocked.sig[i] | ka->sa.sa_mask.sig[i];
  if (!(ka->sa.sa_flags & SA_NODEFER)) sigaddset(&blocked, sig);
  set_current_blocked(&blocked);
  if (stepping) ptrace_notify(SIGTRAP);
}

void signal_setup_done(int failed, int sig, siginfo* info, k_sigaction* ka, pt_regs* regs, int stepping) {
  if (failed) force_sigsegv(sig, get_current());
  else signal_delivered(sig, info, ka, regs, stepping);
}

// ---- Kernel threads -----------------------------------------------------------------------

int allow_signal(int sig) {
  if (!valid_signal(sig) || sig < 1) return -EINVAL;
  task_struct* cur = get_current();
  spin_lock_irq(&cur->sighand->siglock);
  sigdelset(&cur->blocked, sig);
  // The thread handles it itself: neither dropped as ignored nor fatal.
  cur->sighand->action[sig - 1].sa.sa_handler = SIG_KTHREAD;
  recalc_sigpending();
  spin_unlock_irq(&cur->sighand->siglock);
  return 0;
}

int disallow_signal(int sig) {
  if (!valid_signal(sig) || sig < 1) return -EINVAL;
  task_struct* cur = get_current();
  spin_lock_irq(&cur->sighand->siglock);
  cur->sighand->action[sig - 1].sa.sa_handler = SIG_IGN;
  recalc_sigpending();
  spin_unlock_irq(&cur->sighand->siglock);
  return 0;
}

// ---- Copying siginfo out ------------------------------------------------------------------

int copy_siginfo_to_user(u32 to, const siginfo* from) {
  if (!access_ok(to, sizeof(siginfo))) return -EFAULT;
  if (from->si_code < 0) return __copy_user(to, __user_copy_kaddr(from), sizeof(siginfo)) ? -EFAULT : 0;
  const auto& f = from->_sifields;
  int err = __put_user(from->si_signo, to);
  err |= __put_user(from->si_errno, to + 8);
  err |= __put_user(static_cast<s32>(static_cast<s16>(from->si_code)), to + 4);
  u32 u = to + 12;  // the union
  switch (from->si_code & 0xffff0000) {
    case __SI_TIMER:
      err |= __put_user(f._timer._tid, u);
      err |= __put_user(f._timer._overrun, u + 4);
      err |= __put_user(f._timer._sigval.sival_ptr, u + 8);
      break;
    case __SI_POLL:
      err |= __put_user(f._sigpoll._band, u);
      err |= __put_user(f._sigpoll._fd, u + 4);
      break;
    case __SI_FAULT:
      err |= __put_user(f._sigfault._addr, u);
      // Machine-check codes carry the address's least significant bit.
      if ((from->si_code & 0xffff) == 4 || (from->si_code & 0xffff) == 5)
        err |= __put_user(f._sigfault._addr_lsb, u + 4);
      break;
    case __SI_CHLD:
      err |= __put_user(f._sigchld._pid, u);
      err |= __put_user(f._sigchld._uid, u + 4);
      err |= __put_user(f._sigchld._status, u + 8);
      err |= __put_user(f._sigchld._utime, u + 12);
      err |= __put_user(f._sigchld._stime, u + 16);
      break;
    case __SI_RT:
    case __SI_MESGQ:
      err |= __put_user(f._rt._pid, u);
      err |= __put_user(f._rt._uid, u + 4);
      err |= __put_user(f._rt._sigval.sival_ptr, u + 8);
      break;
    default:  // kill and unknown classes
      err |= __put_user(f._kill._pid, u);
      err |= __put_user(f._kill._uid, u + 4);
      break;
  }
  return err ? -EFAULT : 0;
}

}  // namespace zelvo
