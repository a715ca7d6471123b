// The point of no return of an exec and what follows it: the thread group
// taken over, the old address space dropped for the new one, the task's
// name, signals, descriptors and credentials reset for the new program;
// and the dumpable state and name of a task.
#include <asm/mmu_context.h>
#include <asm/processor.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <zelvo/binfmts.h>
#include <zelvo/bug.h>
#include <zelvo/cred.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/mm.h>
#include <zelvo/namei.h>
#include <zelvo/posix-timers.h>
#include <zelvo/rculist.h>
#include <zelvo/rwsem.h>
#include <zelvo/signal.h>
#include <zelvo/signal_struct.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../kernel/fork_internal.h"
#include "exec_internal.h"

namespace zelvo {

int suid_dumpable = 0;

namespace {

// Task flags a new program starts without: randomised layout (set again
// by the loader), forked-but-not-executed, kernel thread and no-freeze.
constexpr u32 TASK_F_RANDOMIZE = 0x400000;
constexpr u32 FLAGS_CLEARED_AT_EXEC = TASK_F_RANDOMIZE | TASK_F_FORK_NO_EXEC | TASK_F_KTHREAD | TASK_F_NOFREEZE;
constexpr u32 MMF_DUMPABLE = 0;
constexpr u32 MMF_DUMP_SECURELY = 1;

bool fatal_pending(task_struct* tsk) { return fatal_signal_pending(tsk); }

void list_replace_init(list_head* old, list_head* nw) {
  nw->next = old->next;
  nw->next->prev = nw;
  nw->prev = old->prev;
  nw->prev->next = nw;
  INIT_LIST_HEAD(old);
}

// The exec'ing thread becomes the leader: it takes the old leader's
// process number, groups, place in the process list and among its
// siblings, and the old leader, a zombie by now, is released.
int take_over_leadership(task_struct* tsk) {
  task_struct* leader = tsk->group_leader;
  signal_struct* sig = tsk->signal;
  sig->notify_count = -1;
  for (;;) {
    _raw_write_lock_irq(&tasklist_lock);
    if (leader->exit_state) break;
    __set_current_state(TASK_KILLABLE);
    write_unlock_irq(&tasklist_lock);
    schedule();
    if (fatal_pending(tsk)) return -EAGAIN;
  }
  tsk->start_time = leader->start_time;
  tsk->real_start_time = leader->real_start_time;
  // The task's own number goes; it joins the leader's, which outlives the
  // leader's release below.
  tsk->pid = leader->pid;
  change_pid(tsk, PIDTYPE_PID, leader->pids[PIDTYPE_PID].pid);
  transfer_pid(leader, tsk, PIDTYPE_PGID);
  transfer_pid(leader, tsk, PIDTYPE_SID);
  list_replace_init(&leader->tasks, &tsk->tasks);
  list_replace_init(&leader->sibling, &tsk->sibling);
  tsk->group_leader = tsk;
  leader->group_leader = tsk;
  tsk->exit_signal = SIGCHLD;
  leader->exit_signal = -1;
  BUG_ON(leader->exit_state != EXIT_ZOMBIE);
  leader->exit_state = EXIT_DEAD;
  if (leader->ptrace) __wake_up_parent(leader, leader->parent);
  write_unlock_irq(&tasklist_lock);
  release_task(leader);
  return 0;
}

// Kills the other threads of the group and waits until they are gone.
int kill_other_threads(task_struct* tsk) {
  signal_struct* sig = tsk->signal;
  spinlock* lock = &tsk->sighand->siglock;
  spin_lock_irq(lock);
  if (signal_group_exit(sig)) {
    spin_unlock_irq(lock);
    return -EAGAIN;
  }
  sig->group_exit_task = tsk;
  sig->notify_count = zap_other_threads(tsk);
  // The old leader stays a zombie: its exit does not count.
  if (!thread_group_leader(tsk)) sig->notify_count--;
  while (sig->notify_count) {
    __set_current_state(TASK_KILLABLE);
    spin_unlock_irq(lock);
    schedule();
    if (fatal_pending(tsk)) return -EAGAIN;
    spin_lock_irq(lock);
  }
  spin_unlock_irq(lock);
  return 0;
}

void forget_group_exit(signal_struct* sig) {
  read_lock(&tasklist_lock);
  sig->group_exit_task = nullptr;
  sig->notify_count = 0;
  read_unlock(&tasklist_lock);
}

// Pending signals of POSIX timers belong to timers that no longer exist.
void flush_timer_signals(sigpending* pending) {
  sigset_t signal = pending->signal, retain;
  sigemptyset(&retain);
  for (list_head* pos = pending->list.next; pos != &pending->list;) {
    auto* q = list_entry(pos, sigqueue, list);
    pos = pos->next;
    if (q->info.si_code != SI_TIMER) {
      sigaddset(&retain, q->info.si_signo);
    } else {
      sigdelset(&signal, q->info.si_signo);
      list_del_init(&q->list);
      __sigqueue_free(q);
    }
  }
  for (int i = 0; i < _NSIG_WORDS; ++i) pending->signal.sig[i] = signal.sig[i] | retain.sig[i];
}

void flush_itimer_signals(task_struct* tsk) {
  u32 flags = spin_lock_irqsave(&tsk->sighand->siglock);
  flush_timer_signals(&tsk->pending);
  flush_timer_signals(&tsk->signal->shared_pending);
  spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

// A handler table shared with another process is copied for this one.
int unshare_sighand(task_struct* tsk) {
  sighand_struct* old = tsk->sighand;
  if (atomic_read(&old->count) == 1) return 0;
  auto* nw = static_cast<sighand_struct*>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
  if (!nw) return -ENOMEM;
  atomic_set(&nw->count, 1);
  memcpy(nw->action, old->action, sizeof(nw->action));
  _raw_write_lock_irq(&tasklist_lock);
  spin_lock(&old->siglock);
  rcu_assign_pointer(tsk->sighand, nw);
  spin_unlock(&old->siglock);
  write_unlock_irq(&tasklist_lock);
  __cleanup_sighand(old);
  return 0;
}

int de_thread(task_struct* tsk) {
  if (!thread_group_empty(tsk)) {
    int err = kill_other_threads(tsk);
    if (!err && !thread_group_leader(tsk)) err = take_over_leadership(tsk);
    if (err) {
      forget_group_exit(tsk->signal);
      return err;
    }
    tsk->signal->group_exit_task = nullptr;
    tsk->signal->notify_count = 0;
  }
  tsk->exit_signal = SIGCHLD;
  exit_itimers(tsk->signal);
  flush_itimer_signals(tsk);
  int err = unshare_sighand(tsk);
  if (err) return err;
  BUG_ON(!thread_group_leader(tsk));
  return 0;
}

void set_mm_exe_file(mm_struct* mm, file* f) {
  if (f) get_file(f);
  if (mm->exe_file) fput(mm->exe_file);
  mm->exe_file = f;
}

// The characters after the last "/", at most 15.
void filename_to_taskname(char* tcomm, const char* fn) {
  const char* name = fn;
  for (const char* c = fn; *c; ++c)
    if (*c == '/') name = c + 1;
  size_t i = 0;
  for (; name[i] && i < TASK_COMM_LEN - 1; ++i) tcomm[i] = name[i];
  tcomm[i] = 0;
}

// Installs the new address space on the task and this CPU, and drops the
// old one.
int exec_mmap(mm_struct* mm) {
  task_struct* tsk = get_current();
  mm_struct* old_mm = tsk->mm;
  mm_release(tsk, old_mm);
  if (old_mm) {
    down_read(&old_mm->mmap_sem);
    if (old_mm->core_state) {
      up_read(&old_mm->mmap_sem);
      return -EINTR;
    }
  }
  spin_lock(&tsk->alloc_lock);
  mm_struct* active_mm = tsk->active_mm;
  tsk->mm = mm;
  tsk->active_mm = mm;
  activate_address_space(active_mm, mm);
  spin_unlock(&tsk->alloc_lock);
  arch_pick_mmap_layout(mm);
  if (old_mm) {
    up_read(&old_mm->mmap_sem);
    update_hiwater_rss(old_mm);
    if (tsk->signal->maxrss < old_mm->rss_high_water) tsk->signal->maxrss = old_mm->rss_high_water;
    mmput(old_mm);
    return 0;
  }
  // A kernel thread gives back the address space it borrowed.
  if (active_mm) mmdrop(active_mm);
  return 0;
}

}  // namespace

int flush_old_exec(zelvo_binprm* bprm) {
  task_struct* cur = get_current();
  int retval = de_thread(cur);
  if (retval) return retval;
  set_mm_exe_file(bprm->mm, bprm->file);
  filename_to_taskname(bprm->tcomm, bprm->filename);
  acct_arg_size(bprm, 0);
  retval = exec_mmap(bprm->mm);
  if (retval) return retval;
  bprm->mm = nullptr;
  set_fs(USER_DS);
  cur->flags &= ~FLAGS_CLEARED_AT_EXEC;
  flush_thread();
  cur->personality &= ~bprm->per_clear;
  return 0;
}

void would_dump(zelvo_binprm* bprm, file* f) {
  if (inode_permission(file_inode(f), MAY_READ) < 0) bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
}

void setup_new_exec(zelvo_binprm* bprm) {
  task_struct* cur = get_current();
  mm_struct* mm = cur->mm;
  arch_pick_mmap_layout(mm);
  cur->sas_ss_sp = cur->sas_ss_size = 0;
  const cred* c = current_cred();
  if (uid_eq(c->euid, c->uid) && gid_eq(c->egid, c->gid)) set_dumpable(mm, SUID_DUMPABLE_ENABLED);
  else set_dumpable(mm, suid_dumpable);
  set_task_comm(cur, bprm->tcomm);
  mm->task_size = EXEC_TASK_SIZE;
  if (!uid_eq(bprm->cred->uid, c->euid) || !gid_eq(bprm->cred->gid, c->egid)) {
    cur->pdeath_signal = 0;
  } else {
    would_dump(bprm, bprm->file);
    if (bprm->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP) set_dumpable(mm, suid_dumpable);
  }
  cur->self_exec_id++;
  flush_signal_handlers(cur, false);
  do_close_on_exec(cur->files);
}

void install_exec_creds(zelvo_binprm* bprm) {
  commit_creds(bprm->cred);
  bprm->cred = nullptr;
  mutex_unlock(&get_current()->signal->cred_guard_mutex);
}

// ---- Dumpable state ------------------------------------------------------------

void set_dumpable(mm_struct* mm, int value) {
  u32* flags = &mm->mm_flags;
  auto set = [flags](u32 bit) { __atomic_fetch_or(flags, 1u << bit, __ATOMIC_RELAXED); };
  auto clear = [flags](u32 bit) { __atomic_fetch_and(flags, ~(1u << bit), __ATOMIC_RELAXED); };
  switch (value) {
    case SUID_DUMPABLE_DISABLED:
      clear(MMF_DUMPABLE);
      smp_mb();
      clear(MMF_DUMP_SECURELY);
      break;
    case SUID_DUMPABLE_ENABLED:
      set(MMF_DUMPABLE);
      smp_mb();
      clear(MMF_DUMP_SECURELY);
      break;
    case SUID_DUMPABLE_SAFE:
      set(MMF_DUMP_SECURELY);
      smp_mb();
      set(MMF_DUMPABLE);
      break;
    default:
      break;
  }
}

int __get_dumpable(u32 mm_flags) {
  int ret = static_cast<int>(mm_flags & 3);
  return ret > 2 ? 2 : ret;
}

int get_dumpable(mm_struct* mm) { return __get_dumpable(mm->mm_flags); }

// ---- Task names --------------------------------------------------------------------

char* get_task_comm(char* buf, task_struct* tsk) {
  spin_lock(&tsk->alloc_lock);
  size_t i = 0;
  for (; i < TASK_COMM_LEN; ++i) {
    buf[i] = tsk->comm[i];
    if (!buf[i]) break;
  }
  spin_unlock(&tsk->alloc_lock);
  return buf;
}

void set_task_comm(task_struct* tsk, const char* name) {
  spin_lock(&tsk->alloc_lock);
  memset(tsk->comm, 0, TASK_COMM_LEN);
  strlcpy(tsk->comm, name, TASK_COMM_LEN);
  spin_unlock(&tsk->alloc_lock);
}

}  // namespace zelvo
