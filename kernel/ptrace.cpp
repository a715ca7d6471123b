// Process tracing: the ptrace call, attaching (plain and seize) and the
// access rule, freezing a stopped tracee for the duration of one request,
// the generic requests, detaching and the clean-up when a tracer exits.
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/list.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/pid.h>
#include <zelvo/ptrace.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/security.h>
#include <zelvo/semaphore.h>
#include <zelvo/signal.h>
#include <zelvo/signal_calls.h>
#include <zelvo/signal_struct.h>
#include <zelvo/wait.h>

namespace zelvo {

namespace {

constexpr int JOBCTL_TRAPPING_BIT = 21;  // JOB_TRAPPING
constexpr u32 JOB_TRAP_MASK = JOB_TRAP_STOP | JOB_TRAP_NOTIFY;
constexpr u32 MMF_DUMPABLE_MASK = 3;
constexpr u32 PTRACE_BUFFER = 128;

bool task_is_traced(const task_struct* t) { return t->state & __TASK_TRACED; }

// Wakes a tracee; with resume a trace stop ends too.
void ptrace_signal_wake_up(task_struct* t, bool resume) { signal_wake_up_state(t, resume ? __TASK_TRACED : 0); }

bool ptrace_has_cap(user_namespace* ns, u32 mode) {
  task_struct* cur = get_current();
  return (mode & PTRACE_MODE_NOAUDIT) ? has_ns_capability_noaudit(cur, ns, CAP_SYS_PTRACE)
                                      : has_ns_capability(cur, ns, CAP_SYS_PTRACE);
}

// ---- Attaching ------------------------------------------------------------------------------

int ptrace_traceme() {
  task_struct* cur = get_current();
  int ret = -EPERM;
  _raw_write_lock_irq(&tasklist_lock);
  if (!cur->ptrace) {
    ret = cap_ptrace_traceme(cur->parent);
    // A parent on its way out does not become a tracer; the call succeeds.
    if (!ret && !(cur->real_parent->flags & TASK_F_EXITING)) {
      cur->ptrace = PT_F_PTRACED;
      __ptrace_link(cur, cur->real_parent);
    }
  }
  write_unlock_irq(&tasklist_lock);
  return ret;
}

int wait_trapping(u32*) {
  schedule();
  return 0;
}

int ptrace_attach(task_struct* task, s32 request, u32 addr, u32 flags) {
  bool seize = request == PTRACE_SEIZE;
  u32 word = PT_F_PTRACED;
  if (seize) {
    if (addr != 0 || (flags & ~PTRACE_O_MASK)) return -EIO;
    word |= PT_F_SEIZED | (flags << PT_OPT_FLAG_SHIFT);
  }
  task_struct* cur = get_current();
  if ((task->flags & TASK_F_KTHREAD) || same_thread_group(task, cur)) return -EPERM;
  // Exec holds this while it computes new credentials.
  if (mutex_lock_interruptible(&task->signal->cred_guard_mutex)) return -ERESTARTNOINTR;
  task_lock(task);
  int ret = __ptrace_may_access(task, PTRACE_MODE_ATTACH);
  task_unlock(task);
  if (!ret) {
    _raw_write_lock_irq(&tasklist_lock);
    ret = -EPERM;
    if (!task->exit_state && !task->ptrace) {
      rcu_read_lock();
      if (has_ns_capability(cur, __task_cred(task)->user_ns, CAP_SYS_PTRACE)) word |= PT_F_PTRACE_CAP;
      rcu_read_unlock();
      task->ptrace = word;
      __ptrace_link(task, cur);
      if (!seize) send_sig_info(SIGSTOP, SEND_SIG_FORCED_ptr(), task);
      spin_lock(&task->sighand->siglock);
      // A task already stopped moves on into the trace stop.
      if (task_is_stopped(task) && task_set_jobctl_pending(task, JOB_TRAP_STOP | JOB_TRAPPING))
        signal_wake_up_state(task, __TASK_STOPPED);
      spin_unlock(&task->sighand->siglock);
      ret = 0;
    }
    write_unlock_irq(&tasklist_lock);
  }
  mutex_unlock(&task->signal->cred_guard_mutex);
  if (!ret) out_of_line_wait_on_bit(&task->jobctl, JOBCTL_TRAPPING_BIT, wait_trapping, TASK_UNINTERRUPTIBLE);
  return ret;
}

// ---- Freezing the tracee for a request ------------------------------------------------------

// A tracee in its trace stop cannot be woken by SIGKILL while a request
// runs on it.
bool ptrace_freeze_traced(task_struct* task) {
  if (task->jobctl & JOB_LISTENING) return false;
  bool ret = false;
  spin_lock_irq(&task->sighand->siglock);
  if (task_is_traced(task) && !fatal_signal_pending(task)) {
    task->state = __TASK_TRACED;
    ret = true;
  }
  spin_unlock_irq(&task->sighand->siglock);
  return ret;
}

void ptrace_unfreeze_traced(task_struct* task) {
  if (task->state != __TASK_TRACED) return;
  WARN_ON(!task->ptrace || task->parent != get_current());
  spin_lock_irq(&task->sighand->siglock);
  if (fatal_signal_pending(task)) wake_up_state(task, __TASK_TRACED);
  else task->state = TASK_TRACED;
  spin_unlock_irq(&task->sighand->siglock);
}

int ptrace_check_attach(task_struct* child, bool ignore_state) {
  int ret = -ESRCH;
  read_lock(&tasklist_lock);
  if (child->ptrace && child->parent == get_current()) {
    WARN_ON(child->state == __TASK_TRACED);
    if (ignore_state || ptrace_freeze_traced(child)) ret = 0;
  }
  read_unlock(&tasklist_lock);
  if (!ret && !ignore_state && !wait_task_inactive(child, __TASK_TRACED)) {
    WARN_ON(child->state == __TASK_TRACED);
    ret = -ESRCH;
  }
  return ret;
}

// ---- Detaching --------------------------------------------------------------------------------

bool ignoring_children(sighand_struct* sigh) {
  spin_lock(&sigh->siglock);
  const sigaction& sa = sigh->action[SIGCHLD - 1].sa;
  bool ret = sa.sa_handler == SIG_IGN || (sa.sa_flags & SA_NOCLDWAIT);
  spin_unlock(&sigh->siglock);
  return ret;
}

// Unlinks p; true when it is dead now and must be released.
bool __ptrace_detach(task_struct* tracer, task_struct* p) {
  __ptrace_unlink(p);
  if (p->exit_state != EXIT_ZOMBIE) return false;
  bool dead = p->group_leader != p;
  if (!dead && thread_group_empty(p)) {
    if (!same_thread_group(p->real_parent, tracer)) {
      dead = do_notify_parent(p, p->exit_signal);
    } else if (ignoring_children(tracer->sighand)) {
      __wake_up_parent(p, tracer);
      dead = true;
    }
  }
  if (dead) p->exit_state = EXIT_DEAD;
  return dead;
}

int ptrace_detach(task_struct* child, u32 data) {
  if (!valid_signal(static_cast<int>(data)) || data > static_cast<u32>(_NSIG)) return -EIO;
  ptrace_disable(child);
  clear_ti_thread_flag(task_thread_info(child), TIF_SYSCALL_TRACE);
  bool dead = false;
  _raw_write_lock_irq(&tasklist_lock);
  // The tracee may have been detached by its own exit meanwhile.
  if (child->ptrace) {
    child->exit_code = static_cast<int>(data);
    dead = __ptrace_detach(get_current(), child);
  }
  write_unlock_irq(&tasklist_lock);
  if (dead) release_task(child);
  return 0;
}

// ---- Generic requests -----------------------------------------------------------------------

int ptrace_setoptions(task_struct* child, u32 data) {
  if (data & ~PTRACE_O_MASK) return -EINVAL;
  constexpr u32 flags_mask = PTRACE_O_MASK << PT_OPT_FLAG_SHIFT;
  child->ptrace = (child->ptrace & ~flags_mask) | (data << PT_OPT_FLAG_SHIFT);
  return 0;
}

int ptrace_getsiginfo(task_struct* child, siginfo* info) {
  u32 flags;
  if (!__lock_task_sighand(child, &flags)) return -ESRCH;
  int ret = -EINVAL;
  if (child->last_siginfo) {
    copy_siginfo(info, child->last_siginfo);
    ret = 0;
  }
  unlock_task_sighand(child, &flags);
  return ret;
}

int ptrace_setsiginfo(task_struct* child, const siginfo* info) {
  u32 flags;
  if (!__lock_task_sighand(child, &flags)) return -ESRCH;
  int ret = -EINVAL;
  if (child->last_siginfo) {
    *child->last_siginfo = *info;
    ret = 0;
  }
  unlock_task_sighand(child, &flags);
  return ret;
}

int ptrace_interrupt(task_struct* child) {
  u32 flags;
  if (!(child->ptrace & PT_F_SEIZED) || !__lock_task_sighand(child, &flags)) return -EIO;
  // A listening tracee re-traps; a running one traps at its next chance.
  if (task_set_jobctl_pending(child, JOB_TRAP_STOP)) ptrace_signal_wake_up(child, child->jobctl & JOB_LISTENING);
  unlock_task_sighand(child, &flags);
  return 0;
}

int ptrace_listen(task_struct* child) {
  u32 flags;
  if (!(child->ptrace & PT_F_SEIZED) || !__lock_task_sighand(child, &flags)) return -EIO;
  int ret = -EIO;
  siginfo* si = child->last_siginfo;
  if (si && (si->si_code >> 8) == PTRACE_EVENT_STOP) {
    child->jobctl |= JOB_LISTENING;
    // A notification already due ends the listening at once.
    if (child->jobctl & JOB_TRAP_NOTIFY) ptrace_signal_wake_up(child, true);
    ret = 0;
  }
  unlock_task_sighand(child, &flags);
  return ret;
}

}  // namespace

// ---- Access rule ------------------------------------------------------------------------------

int __ptrace_may_access(task_struct* task, u32 mode) {
  task_struct* cur = get_current();
  if (same_thread_group(task, cur)) return 0;
  rcu_read_lock();
  const cred* c = current_cred();
  const cred* tc = __task_cred(task);
  bool same_ids = uid_eq(c->uid, tc->euid) && uid_eq(c->uid, tc->suid) && uid_eq(c->uid, tc->uid) &&
                  gid_eq(c->gid, tc->egid) && gid_eq(c->gid, tc->sgid) && gid_eq(c->gid, tc->gid);
  user_namespace* ns = tc->user_ns;
  rcu_read_unlock();
  if (!same_ids && !ptrace_has_cap(ns, mode)) return -EPERM;
  smp_mb();
  bool dumpable = task->mm && (task->mm->mm_flags & MMF_DUMPABLE_MASK);
  if (!dumpable && !ptrace_has_cap(ns, mode)) return -EPERM;
  return cap_ptrace_access_check(task, mode);
}

bool ptrace_may_access(task_struct* task, u32 mode) {
  task_lock(task);
  int err = __ptrace_may_access(task, mode);
  task_unlock(task);
  return !err;
}

// ---- Events -----------------------------------------------------------------------------------

bool ptrace_event_enabled(const task_struct* task, int event) {
  return task->ptrace & (1u << (PT_OPT_FLAG_SHIFT + static_cast<u32>(event)));
}

void ptrace_event(int event, unsigned long message) {
  task_struct* cur = get_current();
  if (!ptrace_event_enabled(cur, event)) return;
  cur->ptrace_message = message;
  ptrace_notify((event << 8) | SIGTRAP);
}

// ---- Links ------------------------------------------------------------------------------------

void __ptrace_link(task_struct* child, task_struct* new_parent) {
  BUG_ON(!list_empty(&child->ptrace_entry));
  list_add(&child->ptrace_entry, &new_parent->ptraced);
  child->parent = new_parent;
}

void __ptrace_unlink(task_struct* child) {
  BUG_ON(!child->ptrace);
  child->ptrace = 0;
  child->parent = child->real_parent;
  list_del_init(&child->ptrace_entry);
  spin_lock(&child->sighand->siglock);
  task_clear_jobctl_pending(child, JOB_TRAP_MASK);
  task_clear_jobctl_trapping(child);
  // A tracee of a stopped process rejoins the group stop.
  if (!(child->flags & TASK_F_EXITING) &&
      ((child->signal->flags & SIGNAL_F_STOPPED) || child->signal->group_stop_count)) {
    child->jobctl |= JOB_STOP_PENDING;
    if (!(child->jobctl & JOB_STOP_SIGMASK)) child->jobctl |= SIGSTOP;
  }
  if ((child->jobctl & JOB_STOP_PENDING) || task_is_traced(child)) ptrace_signal_wake_up(child, true);
  spin_unlock(&child->sighand->siglock);
}

void exit_ptrace(task_struct* tracer) {
  list_head dead;
  INIT_LIST_HEAD(&dead);
  while (!list_empty(&tracer->ptraced)) {
    task_struct* p = list_entry(tracer->ptraced.next, task_struct, ptrace_entry);
    if (p->ptrace & PT_F_EXITKILL) send_sig_info(SIGKILL, SEND_SIG_FORCED_ptr(), p);
    if (__ptrace_detach(tracer, p)) list_add(&p->ptrace_entry, &dead);
  }
  write_unlock_irq(&tasklist_lock);
  while (!list_empty(&dead)) {
    task_struct* p = list_entry(dead.next, task_struct, ptrace_entry);
    list_del_init(&p->ptrace_entry);
    release_task(p);
  }
  _raw_write_lock_irq(&tasklist_lock);
}

// ---- Memory -----------------------------------------------------------------------------------

int ptrace_readdata(task_struct* task, u32 src, u32 dst, int len) {
  int copied = 0;
  while (len > 0) {
    u8 buf[PTRACE_BUFFER];
    int chunk = len > static_cast<int>(PTRACE_BUFFER) ? static_cast<int>(PTRACE_BUFFER) : len;
    int got = access_process_vm(task, src, buf, chunk, 0);
    if (!got) return copied ? copied : -EIO;
    if (copy_to_user(dst, buf, static_cast<u32>(got))) return -EFAULT;
    copied += got;
    src += static_cast<u32>(got);
    dst += static_cast<u32>(got);
    len -= got;
  }
  return copied;
}

int ptrace_writedata(task_struct* task, u32 src, u32 dst, int len) {
  int copied = 0;
  while (len > 0) {
    u8 buf[PTRACE_BUFFER];
    int chunk = len > static_cast<int>(PTRACE_BUFFER) ? static_cast<int>(PTRACE_BUFFER) : len;
    if (copy_from_user(buf, src, static_cast<u32>(chunk))) return -EFAULT;
    int put = access_process_vm(task, dst, buf, chunk, 1);
    if (!put) return copied ? copied : -EIO;
    copied += put;
    src += static_cast<u32>(put);
    dst += static_cast<u32>(put);
    len -= put;
  }
  return copied;
}

int generic_ptrace_peekdata(task_struct* task, u32 addr, u32 data) {
  u32 word;
  if (access_process_vm(task, addr, &word, sizeof word, 0) != sizeof word) return -EIO;
  return put_user(word, data);
}

int generic_ptrace_pokedata(task_struct* task, u32 addr, u32 data) {
  return access_process_vm(task, addr, &data, sizeof data, 1) == sizeof data ? 0 : -EIO;
}

// ---- Requests ---------------------------------------------------------------------------------

int ptrace_resume(task_struct* child, s32 request, u32 data) {
  if (data > static_cast<u32>(_NSIG)) return -EIO;
  thread_info* ti = task_thread_info(child);
  if (request == PTRACE_SYSCALL) set_ti_thread_flag(ti, TIF_SYSCALL_TRACE);
  else clear_ti_thread_flag(ti, TIF_SYSCALL_TRACE);
  // There is no single-step support.
  if (request == PTRACE_SINGLESTEP) return -EIO;
  child->exit_code = static_cast<int>(data);
  wake_up_state(child, __TASK_TRACED);
  return 0;
}

int ptrace_request(task_struct* child, s32 request, u32 addr, u32 data) {
  switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA:
      return generic_ptrace_peekdata(child, addr, data);
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA:
      return generic_ptrace_pokedata(child, addr, data);
    case PTRACE_OLDSETOPTIONS:
    case PTRACE_SETOPTIONS:
      return ptrace_setoptions(child, data);
    case PTRACE_GETEVENTMSG:
      return put_user(static_cast<u32>(child->ptrace_message), data);
    case PTRACE_GETSIGINFO: {
      siginfo info;
      int ret = ptrace_getsiginfo(child, &info);
      if (!ret) ret = copy_siginfo_to_user(data, &info);
      return ret;
    }
    case PTRACE_SETSIGINFO: {
      siginfo info;
      if (copy_from_user(&info, data, sizeof info)) return -EFAULT;
      return ptrace_setsiginfo(child, &info);
    }
    case PTRACE_INTERRUPT:
      return ptrace_interrupt(child);
    case PTRACE_LISTEN:
      return ptrace_listen(child);
    case PTRACE_DETACH:
      return ptrace_detach(child, data);
    case PTRACE_SINGLESTEP:
    case PTRACE_SYSCALL:
    case PTRACE_CONT:
      return ptrace_resume(child, request, data);
    case PTRACE_KILL:
      if (child->exit_state) return 0;
      return ptrace_resume(child, request, SIGKILL);
    default:
      return -EIO;
  }
}

s32 sys_ptrace(s32 request, s32 pid, u32 addr, u32 data) {
  if (request == PTRACE_TRACEME) return ptrace_traceme();
  rcu_read_lock();
  task_struct* child = find_task_by_vpid(pid);
  if (child) get_task_struct(child);
  rcu_read_unlock();
  if (!child) return -ESRCH;
  int ret;
  if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
    ret = ptrace_attach(child, request, addr, data);
  } else {
    ret = ptrace_check_attach(child, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
    if (!ret) {
      ret = arch_ptrace(child, request, addr, data);
      if (ret || request != PTRACE_DETACH) ptrace_unfreeze_traced(child);
    }
  }
  put_task_struct(child);
  return ret;
}

}  // namespace zelvo
