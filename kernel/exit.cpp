// Exit: the end of a thread (do_exit) and of a whole process, the hand-over
// of orphans to a reaper, the orphaned-process-group rule, and the release
// of a dead task's links and records (release_task).
#include <zelvo/ipc.h>
#include <zelvo/coredump.h>
#include <zelvo/personality.h>
#include <zelvo/module.h>
#include <zelvo/fdtable.h>
#include <zelvo/fs_struct.h>
#include <zelvo/iocontext.h>
#include <zelvo/posix-timers.h>
#include <zelvo/bug.h>
#include <zelvo/completion.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/hardirq.h>
#include <zelvo/nsproxy.h>
#include <zelvo/panic.h>
#include <zelvo/pid.h>
#include <zelvo/pipe.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/preempt.h>
#include <zelvo/proc_fs.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/ptrace.h>
#include <zelvo/mm_types.h>
#include <zelvo/sched.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/signal.h>
#include <zelvo/signal_stop.h>
#include <zelvo/smp.h>
#include <zelvo/task_work.h>
#include <zelvo/tty.h>

#include "fork_internal.h"

namespace zelvo {

void exit_thread();

namespace {

// The highest user address + 1: where the address limit goes back to.
constexpr u32 USER_DS = 0x80000000;
// The bit the scheduler adds to the preemption count while it preempts.
constexpr int PREEMPT_ACTIVE = 0x10000000;

void wait_pi_lock_free(task_struct* tsk) {
  smp_mb();
  while (spin_is_locked(&tsk->pi_lock)) checkpoint();
}

// ---- Release ------------------------------------------------------------------------------

void __unhash_process(task_struct* p, bool group_dead) {
  --nr_threads;
  detach_pid(p, PIDTYPE_PID);
  if (group_dead) {
    detach_pid(p, PIDTYPE_PGID);
    detach_pid(p, PIDTYPE_SID);
    list_del(&p->tasks);
    list_del_init(&p->sibling);
    --process_counts[smp_processor_id()];
  }
  list_del(&p->thread_group);
}

// Takes the task out of its process's signal state; tasklist_lock is held
// for writing. Its CPU timers, and the process's with the last thread,
// keep what they had left.
void __exit_signal(task_struct* tsk) {
  signal_struct* sig = tsk->signal;
  bool group_dead = thread_group_leader(tsk);
  sighand_struct* sighand = tsk->sighand;
  spin_lock(&sighand->siglock);
  posix_cpu_timers_exit(tsk);
  if (group_dead) {
    posix_cpu_timers_exit_group(tsk);
    tty_kref_put(sig->tty);
    sig->tty = nullptr;
  } else {
    if (sig->notify_count > 0 && !--sig->notify_count) wake_up_process(sig->group_exit_task);
    if (tsk == sig->curr_target) sig->curr_target = next_thread(tsk);
    sig->utime += tsk->utime;
    sig->stime += tsk->stime;
    sig->gtime += tsk->gtime;
    sig->min_flt += tsk->min_flt;
    sig->maj_flt += tsk->maj_flt;
    sig->nvcsw += tsk->nvcsw;
    sig->nivcsw += tsk->nivcsw;
    sig->sum_sched_runtime += tsk->se.sum_exec_runtime;
  }
  --sig->nr_threads;
  __unhash_process(tsk, group_dead);
  flush_sigqueue(&tsk->pending);
  tsk->sighand = nullptr;
  spin_unlock(&sighand->siglock);
  __cleanup_sighand(sighand);
  clear_ti_thread_flag(task_thread_info(tsk), TIF_SIGPENDING);
  if (group_dead) flush_sigqueue(&sig->shared_pending);
}

void delayed_put_task_struct(rcu_head* rhp) { put_task_struct(container_of(rhp, task_struct, rcu)); }

}  // namespace

void release_task(task_struct* p) {
  for (;;) {
    atomic_dec_return(&__task_cred(p)->user->processes);
    proc_flush_task(p);
    _raw_write_lock_irq(&tasklist_lock);
    // A reaped tracee leaves its tracer's list.
    if (p->ptrace) __ptrace_unlink(p);
    __exit_signal(p);
    // The last thread of a zombie leader lets the leader be reported.
    task_struct* leader = p->group_leader;
    bool zap_leader = false;
    if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
      zap_leader = do_notify_parent(leader, leader->exit_signal);
      if (zap_leader) leader->exit_state = EXIT_DEAD;
    }
    write_unlock_irq(&tasklist_lock);
    call_rcu(&p->rcu, delayed_put_task_struct);
    if (!zap_leader) return;
    p = leader;
  }
}

void __wake_up_parent(task_struct* p, task_struct* parent) {
  __wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, p);
}

// ---- Orphaned process groups ----------------------------------------------------------------

namespace {

bool will_become_orphaned_pgrp(struct pid* pgrp, task_struct* ignored_task) {
  task_struct* p;
  hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node) {
    if (p == ignored_task || (p->exit_state && thread_group_empty(p)) || is_global_init(p->real_parent)) continue;
    if (task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p)) return false;
  }
  return true;
}

}  // namespace

void __set_special_pids(struct pid* pid) {
  task_struct* curr = get_current()->group_leader;
  if (task_session(curr) != pid) change_pid(curr, PIDTYPE_SID, pid);
  if (task_pgrp(curr) != pid) change_pid(curr, PIDTYPE_PGID, pid);
}

struct pid* session_of_pgrp(struct pid* pgrp) {
  struct pid* sid = nullptr;
  task_struct* p = pid_task(pgrp, PIDTYPE_PGID);
  if (!p) p = pid_task(pgrp, PIDTYPE_PID);
  if (p) sid = task_session(p);
  return sid;
}

bool is_current_pgrp_orphaned() { return will_become_orphaned_pgrp(task_pgrp(get_current()), nullptr); }

namespace {

bool has_stopped_jobs(struct pid* pgrp) {
  task_struct* p;
  hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node) {
    if (p->signal->flags & SIGNAL_F_STOPPED) return true;
  }
  return false;
}

// A process group that the exit of tsk (parent null) or the reparenting of
// tsk away from parent orphans, with stopped members, gets SIGHUP and
// SIGCONT: nobody is left to continue it.
void kill_orphaned_pgrp(task_struct* tsk, task_struct* parent) {
  struct pid* pgrp = task_pgrp(tsk);
  task_struct* ignored_task = tsk;
  if (!parent) parent = tsk->real_parent;
  else ignored_task = nullptr;
  if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
      will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
    __kill_pgrp_info(SIGHUP, SEND_SIG_PRIV_ptr(), pgrp);
    __kill_pgrp_info(SIGCONT, SEND_SIG_PRIV_ptr(), pgrp);
  }
}

// ---- Handing children over ---------------------------------------------------------------------

// The task that adopts father's children; tasklist_lock is held for writing
// (and dropped before the panic for init).
task_struct* find_new_reaper(task_struct* father) {
  pid_ns* ns = task_active_pid_ns(father);
  for (task_struct* t = next_thread(father); t != father; t = next_thread(t)) {
    if (t->flags & TASK_F_EXITING) continue;
    if (ns->child_reaper == father) ns->child_reaper = t;
    return t;
  }
  if (ns->child_reaper == father) {
    write_unlock_irq(&tasklist_lock);
    int code = father->signal->group_exit_code ? father->signal->group_exit_code : father->exit_code;
    panic("Attempted to kill init! exitcode=0x%08x\n", static_cast<u32>(code));
  }
  if (father->signal->has_child_subreaper) {
    for (task_struct* reaper = father->real_parent; reaper != &init_task; reaper = reaper->real_parent) {
      if (same_thread_group(reaper, ns->child_reaper)) break;
      if (!reaper->signal->is_child_subreaper) continue;
      task_struct* t = reaper;
      do {
        if (!(t->flags & TASK_F_EXITING)) return reaper;
        t = next_thread(t);
      } while (t != reaper);
    }
  }
  return ns->child_reaper;
}

void reparent_leader(task_struct* father, task_struct* p, list_head* dead) {
  list_move_tail(&p->sibling, &p->real_parent->children);
  if (p->exit_state == EXIT_DEAD) return;
  // A thread of the same process adopts: nothing to tell.
  if (same_thread_group(p->real_parent, father)) return;
  p->exit_signal = SIGCHLD;
  if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
    if (do_notify_parent(p, p->exit_signal)) {
      p->exit_state = EXIT_DEAD;
      list_add_tail(&p->ptrace_entry, dead);
    }
  }
  kill_orphaned_pgrp(p, father);
}

void forget_original_parent(task_struct* father) {
  list_head dead_children;
  INIT_LIST_HEAD(&dead_children);
  _raw_write_lock_irq(&tasklist_lock);
  // Tracees are detached first (this drops the lock for a while).
  if (!list_empty(&father->ptraced)) exit_ptrace(father);
  task_struct* reaper = find_new_reaper(father);
  while (!list_empty(&father->children)) {
    task_struct* p = list_entry(father->children.next, task_struct, sibling);
    task_struct* t = p;
    do {
      t->real_parent = reaper;
      if (t->parent == father) t->parent = t->real_parent;
      if (t->pdeath_signal) group_send_sig_info(t->pdeath_signal, SEND_SIG_NOINFO, t);
      t = next_thread(t);
    } while (t != p);
    reparent_leader(father, p, &dead_children);
  }
  write_unlock_irq(&tasklist_lock);
  while (!list_empty(&dead_children)) {
    task_struct* p = list_entry(dead_children.next, task_struct, ptrace_entry);
    list_del_init(&p->ptrace_entry);
    release_task(p);
  }
}

// Tells the parent and decides between zombie and immediate release.
void exit_notify(task_struct* tsk, bool group_dead) {
  forget_original_parent(tsk);
  exit_task_namespaces(tsk);
  _raw_write_lock_irq(&tasklist_lock);
  if (group_dead) kill_orphaned_pgrp(tsk->group_leader, nullptr);
  bool autoreap;
  if (thread_group_leader(tsk)) autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
  else autoreap = true;
  tsk->exit_state = autoreap ? EXIT_DEAD : EXIT_ZOMBIE;
  if (tsk->signal->notify_count < 0) wake_up_process(tsk->signal->group_exit_task);
  write_unlock_irq(&tasklist_lock);
  if (autoreap) release_task(tsk);
}

// Lets go of the address space. The task goes on in it as a kernel thread
// would, borrowing it with a reference of the record that the switch away
// gives back. The core-dump hand-over comes with core dumps.
void exit_mm(task_struct* tsk) {
  mm_struct* mm = tsk->mm;
  mm_release(tsk, mm);
  if (!mm) return;
  // A core dump of this address space is under way: report in and wait
  // until it is written.
  down_read(&mm->mmap_sem);
  core_state* core = mm->core_state;
  up_read(&mm->mmap_sem);
  if (core) exit_mm_core_wait(tsk, core);
  atomic_inc(&mm->mm_count);
  spin_lock(&tsk->alloc_lock);
  BUG_ON(mm != tsk->active_mm);
  tsk->mm = nullptr;
  spin_unlock(&tsk->alloc_lock);
  mmput(mm);
}

}  // namespace

// ---- do_exit --------------------------------------------------------------------------------

void do_exit(long code) {
  task_struct* tsk = get_current();
  WARN_ON(tsk->plug);
  if (in_interrupt()) panic("Aiee, killing interrupt handler!");
  if (!tsk->pid) panic("Attempted to kill the idle task!");
  // The child-tid clearing below must not write to kernel memory after an oops.
  task_thread_info(tsk)->addr_limit = USER_DS;
  ptrace_event(PTRACE_EVENT_EXIT, static_cast<unsigned long>(code));
  if (tsk->flags & TASK_F_EXITING) {
    printk(KERN_ALERT "Fixing recursive fault but reboot is needed!\n");
    tsk->flags |= TASK_F_EXIT_DONE;
    set_current_state(TASK_UNINTERRUPTIBLE);
    for (;;) schedule();
  }
  exit_signals(tsk);
  wait_pi_lock_free(tsk);
  int count = preempt_count() & ~PREEMPT_ACTIVE;
  if (count) printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid, count);

  bool group_dead = atomic_dec_return(&tsk->signal->live) == 0;
  if (group_dead) {
    hrtimer_cancel(&tsk->signal->real_timer);
    exit_itimers(tsk->signal);
    // The process's peak resident size, for getrusage and its parent.
    if (mm_struct* mm = tsk->mm) {
      u32 peak = mm->rss_high_water > get_mm_rss(mm) ? mm->rss_high_water : get_mm_rss(mm);
      if (tsk->signal->maxrss < peak) tsk->signal->maxrss = peak;
    }
  }
  tsk->exit_code = static_cast<int>(code);
  exit_mm(tsk);
  exit_fs(tsk);
  exit_files(tsk);
  // The private pipe of file-to-file splicing goes with its task.
  if (tsk->splice_pipe) {
    __free_pipe_info(tsk->splice_pipe);
    tsk->splice_pipe = nullptr;
  }
  exit_io_context(tsk);
  // The undo adjustments of System V semaphores are applied when the
  // last task sharing them exits.
  exit_sem(tsk);
  exit_shm(tsk);
  exit_task_work(tsk);
  exit_thread();
  if (exec_domain* domain = task_thread_info(tsk)->exec_domain) module_put(domain->module);
  // A session leader's exit hangs up its controlling terminal.
  if (group_dead) disassociate_ctty(1);
  exit_notify(tsk, group_dead);
  tsk->flags |= TASK_F_EXIT_DONE;
  wait_pi_lock_free(tsk);
  __set_task_state(tsk, TASK_DEAD);
  tsk->flags |= TASK_F_NOFREEZE;
  schedule();
  BUG();
}

void complete_and_exit(completion* comp, long code) {
  if (comp) complete(comp);
  do_exit(code);
}

long sys_exit(int error_code) { do_exit((error_code & 0xff) << 8); }

void do_group_exit(int exit_code) {
  BUG_ON(exit_code & 0x80);
  task_struct* cur = get_current();
  signal_struct* sig = cur->signal;
  if (signal_group_exit(sig)) {
    exit_code = sig->group_exit_code;
  } else if (!thread_group_empty(cur)) {
    sighand_struct* sighand = cur->sighand;
    spin_lock_irq(&sighand->siglock);
    if (signal_group_exit(sig)) {
      exit_code = sig->group_exit_code;
    } else {
      sig->group_exit_code = exit_code;
      sig->flags = SIGNAL_F_GROUP_EXIT;
      zap_other_threads(cur);
    }
    spin_unlock_irq(&sighand->siglock);
  }
  do_exit(exit_code);
}

long sys_exit_group(int error_code) { do_group_exit((error_code & 0xff) << 8); }

}  // namespace zelvo
