// Process creation: the task record and its stack, the shared process and
// handler records, copy_process, do_fork and the kernel-thread and idle-task
// forms of it, the fork-family system calls and the start-up caches.
#include <zelvo/ipc.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/fs_struct.h>
#include <zelvo/iocontext.h>
#include <zelvo/module.h>
#include <zelvo/personality.h>
#include <zelvo/bug.h>
#include <zelvo/capability.h>
#include <zelvo/completion.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/futex.h>
#include <zelvo/gfp.h>
#include <zelvo/kaddr.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/nsproxy.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/ptrace.h>
#include <zelvo/racy.h>
#include <zelvo/signal_types.h>
#include <zelvo/signal_stop.h>
#include <zelvo/printk.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/seam.h>
#include <zelvo/signal_struct.h>
#include <zelvo/signalfd.h>
#include <zelvo/tty.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/vmstat.h>

#include "fork_internal.h"

#include <asm/uaccess.h>


namespace zelvo {

int max_threads;
int nr_threads;
unsigned long total_forks;
rwlock tasklist_lock;

// Only its own CPU changes a count, under tasklist_lock.
int process_counts[NR_CPUS];

kmem_cache* task_struct_cachep;
kmem_cache* sighand_cachep;
kmem_cache* signal_cachep;

namespace {

constexpr unsigned int THREAD_SIZE_ORDER = __builtin_ctz(THREAD_SIZE / PAGE_SIZE);
// A kernel allocation that the memory tracker skips and the kernel-memory
// accounting charges.
constexpr gfp_t THREADINFO_GFP = GFP_KERNEL | __GFP_NOTRACK | __GFP_KMEMCG;

// Rows in the order of this processor's limit numbers (NOFILE is 5, AS 6,
// RSS 7, NPROC 8, MEMLOCK 9).
static_assert(RLIMIT_NOFILE == 5 && RLIMIT_AS == 6 && RLIMIT_RSS == 7 && RLIMIT_NPROC == 8 &&
              RLIMIT_MEMLOCK == 9);
constexpr struct rlimit INIT_RLIMITS[RLIM_NLIMITS] = {
    {RLIM_INFINITY, RLIM_INFINITY},  // CPU
    {RLIM_INFINITY, RLIM_INFINITY},  // FSIZE
    {RLIM_INFINITY, RLIM_INFINITY},  // DATA
    {8 * 1024 * 1024, RLIM_INFINITY},  // STACK
    {0, RLIM_INFINITY},              // CORE
    {1024, 4096},                    // NOFILE
    {RLIM_INFINITY, RLIM_INFINITY},  // AS
    {RLIM_INFINITY, RLIM_INFINITY},  // RSS
    {0, 0},                          // NPROC: set by fork_init
    {64 * 1024, 64 * 1024},          // MEMLOCK
    {RLIM_INFINITY, RLIM_INFINITY},  // LOCKS
    {0, 0},                          // SIGPENDING: set by fork_init
    {819200, 819200},                // MSGQUEUE
    {0, 0},                          // NICE
    {0, 0},                          // RTPRIO
    {RLIM_INFINITY, RLIM_INFINITY},  // RTTIME
};

}  // namespace

// The boot task's shared records: their list heads point at themselves.
// Only the records' addresses are used while they are initialised.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wuninitialized"
#define INIT_LIST(var, field) {&var.field, &var.field}

signal_struct init_signals = {
    .sigcnt = {1},
    .live = {1},
    .nr_threads = 1,
    .wait_chldexit = {{}, INIT_LIST(init_signals, wait_chldexit.task_list)},
    .shared_pending = {INIT_LIST(init_signals, shared_pending.list), {}},
    .posix_timers = INIT_LIST(init_signals, posix_timers),
    .cpu_timers = {INIT_LIST(init_signals, cpu_timers[0]), INIT_LIST(init_signals, cpu_timers[1]),
                   INIT_LIST(init_signals, cpu_timers[2])},
    .rlim = {INIT_RLIMITS[0], INIT_RLIMITS[1], INIT_RLIMITS[2], INIT_RLIMITS[3], INIT_RLIMITS[4], INIT_RLIMITS[5],
             INIT_RLIMITS[6], INIT_RLIMITS[7], INIT_RLIMITS[8], INIT_RLIMITS[9], INIT_RLIMITS[10], INIT_RLIMITS[11],
             INIT_RLIMITS[12], INIT_RLIMITS[13], INIT_RLIMITS[14], INIT_RLIMITS[15]},
    .cred_guard_mutex = {},
};

sighand_struct init_sighand = {
    .count = {1},
    .action = {},
    .siglock = {},
    .signalfd_wqh = {{}, INIT_LIST(init_sighand, signalfd_wqh.task_list)},
};

#undef INIT_LIST
#pragma clang diagnostic pop

// ---- Task records and stacks ---------------------------------------------------------

void account_kernel_stack(thread_info* ti, int account) {
  mod_zone_page_state(page_zone(virt_to_page(ti)), NR_KERNEL_STACK, account);
}

namespace {

thread_info* alloc_thread_info() {
  return reinterpret_cast<thread_info*>(__get_free_pages(THREADINFO_GFP, THREAD_SIZE_ORDER));
}

void free_thread_info(thread_info* ti) {
#ifdef ZELVO_HOSTED
  // A stack that native code ran on may keep the sanitizer's frame poison.
  zs_unpoison(to_kaddr(ti), THREAD_SIZE);
#endif
  free_pages(reinterpret_cast<unsigned long>(ti), THREAD_SIZE_ORDER);
}

// A copy of orig on a stack of its own, with usage 2.
task_struct* dup_task_struct(task_struct* orig) {
  auto* tsk = static_cast<task_struct*>(kmem_cache_alloc(task_struct_cachep, GFP_KERNEL));
  if (!tsk) return nullptr;
  thread_info* ti = alloc_thread_info();
  if (!ti) {
    kmem_cache_free(task_struct_cachep, tsk);
    return nullptr;
  }
  // The whole record, as the architecture keeps nothing else. Other CPUs
  // change some of orig's fields meanwhile (its reference count, its links
  // in a run queue's lists under that queue's lock, its thread flags): the
  // copy sets each of those afresh, so what it read there torn does not
  // matter.
  racy_copy(tsk, orig, sizeof(task_struct));
  racy_copy(ti, task_thread_info(orig), sizeof(thread_info));
  ti->task = tsk;
  tsk->stack = ti;
  clear_tsk_need_resched(tsk);
  *end_of_stack(tsk) = THREAD_STACK_END_MAGIC;
  tsk->usage = 2;
  tsk->splice_pipe = nullptr;
  tsk->task_frag.frag_page = nullptr;
  account_kernel_stack(ti, 1);
  return tsk;
}

}  // namespace

void free_task(task_struct* tsk) {
  account_kernel_stack(tsk->stack, -1);
  free_thread_info(tsk->stack);
  kmem_cache_free(task_struct_cachep, tsk);
}

namespace {

void free_signal_struct(signal_struct* sig) { kmem_cache_free(signal_cachep, sig); }

void put_signal_struct(signal_struct* sig) {
  if (atomic_dec_return(&sig->sigcnt) == 0) free_signal_struct(sig);
}

}  // namespace

void __put_task_struct(task_struct* tsk) {
  WARN_ON(!tsk->exit_state);
  WARN_ON(__atomic_load_n(&tsk->usage, __ATOMIC_RELAXED));
  WARN_ON(tsk == get_current());
  exit_creds(tsk);
  put_signal_struct(tsk->signal);
  free_task(tsk);
}

int nr_processes() {
  int total = 0;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) total += __atomic_load_n(&process_counts[cpu], __ATOMIC_RELAXED);
  return total;
}

// ---- Shared records ---------------------------------------------------------------

void sighand_ctor(void* data) {
  auto* sighand = static_cast<sighand_struct*>(data);
  spin_lock_init(&sighand->siglock);
  init_waitqueue_head(&sighand->signalfd_wqh);
}

void __cleanup_sighand(sighand_struct* sighand) {
  if (atomic_dec_return(&sighand->count) == 0) {
    // Pollers of its signalfd queue let go before it is freed.
    signalfd_cleanup(sighand);
    kmem_cache_free(sighand_cachep, sighand);
  }
}

namespace {

int copy_sighand(unsigned long clone_flags, task_struct* tsk) {
  task_struct* cur = get_current();
  if (clone_flags & CLONE_SIGHAND) {
    atomic_inc(&cur->sighand->count);
    return 0;
  }
  auto* sig = static_cast<sighand_struct*>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
  tsk->sighand = sig;
  if (!sig) return -ENOMEM;
  atomic_set(&sig->count, 1);
  memcpy(sig->action, cur->sighand->action, sizeof(sig->action));
  return 0;
}

int copy_signal(unsigned long clone_flags, task_struct* tsk) {
  if (clone_flags & CLONE_THREAD) return 0;
  auto* sig = static_cast<signal_struct*>(kmem_cache_zalloc(signal_cachep, GFP_KERNEL));
  tsk->signal = sig;
  if (!sig) return -ENOMEM;
  task_struct* cur = get_current();
  sig->nr_threads = 1;
  atomic_set(&sig->live, 1);
  atomic_set(&sig->sigcnt, 1);
  init_waitqueue_head(&sig->wait_chldexit);
  sig->curr_target = tsk;
  init_sigpending(&sig->shared_pending);
  INIT_LIST_HEAD(&sig->posix_timers);
  hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  sig->real_timer.function = it_real_fn;
  spin_lock(&cur->group_leader->alloc_lock);
  memcpy(sig->rlim, cur->signal->rlim, sizeof(sig->rlim));
  spin_unlock(&cur->group_leader->alloc_lock);
  // A CPU-time limit arms the process CPU timer; the tick checks it while
  // the group's CPU time is accumulated.
  spin_lock_init(&sig->cputimer.lock);
  u32 cpu_limit = sig->rlim[RLIMIT_CPU].rlim_cur;
  if (cpu_limit != RLIM_INFINITY) {
    sig->cputime_expires.prof_exp = cpu_limit * 1000;
    sig->cputimer.running = 1;
  }
  for (list_head& l : sig->cpu_timers) INIT_LIST_HEAD(&l);
  sig->oom_score_adj = cur->signal->oom_score_adj;
  sig->oom_score_adj_min = cur->signal->oom_score_adj_min;
  sig->has_child_subreaper = cur->signal->has_child_subreaper || cur->signal->is_child_subreaper;
  mutex_init(&sig->cred_guard_mutex);
  return 0;
}

// The address space: none for a kernel thread; a copy or the shared one.
int copy_mm(unsigned long clone_flags, task_struct* tsk) {
  tsk->min_flt = tsk->maj_flt = 0;
  tsk->nvcsw = tsk->nivcsw = 0;
  tsk->mm = nullptr;
  tsk->active_mm = nullptr;
  mm_struct* oldmm = get_current()->mm;
  if (!oldmm) return 0;
  mm_struct* mm;
  if (clone_flags & CLONE_VM) {
    atomic_inc(&oldmm->mm_users);
    mm = oldmm;
  } else {
    mm = dup_mm(tsk);
  }
  if (!mm) return -ENOMEM;
  tsk->mm = tsk->active_mm = mm;
  return 0;
}

// I/O contexts come with the block layer: no task has one yet, so fork
// has nothing to share or copy and exit nothing to drop.
void check_no_unbuilt_resources(const task_struct* tsk) {
  WARN_ON(tsk->io_context);
}

// The child shares the parent's descriptor table with CLONE_FILES, else
// gets a copy of it.
int copy_files(unsigned long clone_flags, task_struct* tsk) {
  files_struct* oldf = get_current()->files;
  if (!oldf) return 0;
  if (clone_flags & CLONE_FILES) {
    atomic_inc(&oldf->count);
    return 0;
  }
  int error;
  tsk->files = dup_fd(oldf, &error);
  return tsk->files ? 0 : error;
}

// The child shares the parent's root and working directory with CLONE_FS,
// else gets a copy of them.
int copy_fs(unsigned long clone_flags, task_struct* tsk) {
  fs_struct* fs = get_current()->fs;
  if (!fs) return 0;
  if (clone_flags & CLONE_FS) {
    spin_lock(&fs->lock);
    fs->users++;
    spin_unlock(&fs->lock);
    return 0;
  }
  tsk->fs = copy_fs_struct(fs);
  return tsk->fs ? 0 : -ENOMEM;
}

void init_fresh_state(task_struct* p) {
  task_struct* cur = get_current();
  p->did_exec = 0;
  p->flags &= ~(TASK_F_SUPERPRIV | TASK_F_WQ_WORKER);
  p->flags |= TASK_F_FORK_NO_EXEC;
  INIT_LIST_HEAD(&p->children);
  INIT_LIST_HEAD(&p->sibling);
  p->vfork_done = nullptr;
  spin_lock_init(&p->alloc_lock);
  init_sigpending(&p->pending);
  p->utime = p->stime = p->gtime = p->utimescaled = p->stimescaled = 0;
  p->prev_cputime = {0, 0};
  p->default_timer_slack_ns = cur->timer_slack_ns;
  p->cputime_expires = {0, 0, 0};
  for (list_head& l : p->cpu_timers) INIT_LIST_HEAD(&l);
  ktime_get_ts(&p->start_time);
  p->real_start_time = p->start_time;
  monotonic_to_bootbased(&p->real_start_time);
  p->io_context = nullptr;
  sched_fork(p);
}

bool is_child_reaper(struct pid* pid) { return pid->numbers[pid->level].nr == 1; }

// Links the child into its parent, thread group, process list and pid
// hash, and to the caller's tracer when trace (an event the tracer asked
// for) or CLONE_PTRACE says so; -ERESTARTNOINTR when a signal reached the
// caller meanwhile.
int link_new_task(task_struct* p, unsigned long clone_flags, struct pid* pid, int trace) {
  task_struct* cur = get_current();
  _raw_write_lock_irq(&tasklist_lock);
  if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
    p->real_parent = cur->real_parent;
    p->parent_exec_id = cur->parent_exec_id;
  } else {
    p->real_parent = cur;
    p->parent_exec_id = cur->self_exec_id;
  }
  spin_lock(&cur->sighand->siglock);
  // The caller must see a signal that arrived during the fork before the
  // child becomes visible: it restarts the fork after handling it.
  recalc_sigpending();
  if (signal_pending(cur)) {
    spin_unlock(&cur->sighand->siglock);
    write_unlock_irq(&tasklist_lock);
    return -ERESTARTNOINTR;
  }
  if (clone_flags & CLONE_THREAD) {
    ++cur->signal->nr_threads;
    atomic_inc(&cur->signal->live);
    atomic_inc(&cur->signal->sigcnt);
    p->group_leader = cur->group_leader;
    list_add_tail(&p->thread_group, &p->group_leader->thread_group);
  }
  if (p->pid) {
    // Tracing starts clean, unless a traced caller's tracer follows the
    // child too: it then starts stopped, as an attach leaves it.
    INIT_LIST_HEAD(&p->ptraced);
    INIT_LIST_HEAD(&p->ptrace_entry);
    p->jobctl = 0;
    p->ptrace = 0;
    p->parent = p->real_parent;
    if (((clone_flags & CLONE_PTRACE) || trace) && cur->ptrace) {
      p->ptrace = cur->ptrace;
      __ptrace_link(p, cur->parent);
      if (p->ptrace & PT_F_SEIZED) task_set_jobctl_pending(p, JOB_TRAP_STOP);
      else sigaddset(&p->pending.signal, SIGSTOP);
      set_ti_thread_flag(task_thread_info(p), TIF_SIGPENDING);
    }
    if (thread_group_leader(p)) {
      if (is_child_reaper(pid)) {
        task_active_pid_ns(p)->child_reaper = p;
        p->signal->flags |= SIGNAL_F_UNKILLABLE;
      }
      p->signal->leader_pid = pid;
      // The controlling terminal is inherited with a reference.
      p->signal->tty = tty_kref_get(cur->signal->tty);
      attach_pid(p, PIDTYPE_PGID, task_pgrp(cur));
      attach_pid(p, PIDTYPE_SID, task_session(cur));
      list_add_tail(&p->sibling, &p->real_parent->children);
      smp_mb();
      list_add_tail(&p->tasks, &init_task.tasks);
      ++process_counts[smp_processor_id()];
    }
    attach_pid(p, PIDTYPE_PID, pid);
    ++nr_threads;
  }
  ++total_forks;
  spin_unlock(&cur->sighand->siglock);
  write_unlock_irq(&tasklist_lock);
  return 0;
}

int check_copy_flags(unsigned long clone_flags) {
  if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS)) return -EINVAL;
  if ((clone_flags & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS)) return -EINVAL;
  if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND)) return -EINVAL;
  if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM)) return -EINVAL;
  return 0;
}

bool over_process_limit(const task_struct* p) {
  const cred* c = p->real_cred;
  if (static_cast<u32>(atomic_read(&c->user->processes)) < task_rlimit(p, RLIMIT_NPROC)) return false;
  return !capable(CAP_SYS_ADMIN) && !capable(CAP_SYS_RESOURCE) && c->user != &root_user;
}

}  // namespace

// ---- copy_process ---------------------------------------------------------------------

task_struct* copy_process(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
                          u32 child_tidptr, struct pid* pid, int trace) {
  task_struct* cur = get_current();
  int retval = check_copy_flags(clone_flags);
  if (retval) return static_cast<task_struct*>(ERR_PTR(retval));
  if ((clone_flags & CLONE_PARENT) && (cur->signal->flags & SIGNAL_F_UNKILLABLE))
    return static_cast<task_struct*>(ERR_PTR(-EINVAL));
  if ((clone_flags & (CLONE_VM | CLONE_NEWPID)) && task_active_pid_ns(cur) != cur->nsproxy->pid_ns)
    return static_cast<task_struct*>(ERR_PTR(-EINVAL));

  task_struct* p = dup_task_struct(cur);
  if (!p) return static_cast<task_struct*>(ERR_PTR(-ENOMEM));
  spin_lock_init(&p->pi_lock);
  plist_head_init(&p->pi_waiters);
  p->pi_blocked_on = nullptr;

  if (over_process_limit(p)) {
    retval = -EAGAIN;
    goto bad_fork_free;
  }
  cur->flags &= ~TASK_F_NPROC_EXCEEDED;
  retval = copy_creds(p, clone_flags);
  if (retval < 0) goto bad_fork_free;
  // The thread limit is checked without a lock: it is a safety valve, not
  // an exact bound.
  retval = -EAGAIN;
  if (racy_read(nr_threads) >= max_threads) goto bad_fork_cleanup_count;
  // The child runs in its parent's execution domain, whose module stays.
  if (exec_domain* domain = task_thread_info(p)->exec_domain)
    if (!try_module_get(domain->module)) goto bad_fork_cleanup_count;

  init_fresh_state(p);

  check_no_unbuilt_resources(p);
  retval = copy_semundo(static_cast<u32>(clone_flags), p);
  if (retval) goto bad_fork_cleanup_domain;
  retval = copy_io(clone_flags, p);
  if (retval) goto bad_fork_cleanup_semundo;
  retval = copy_files(clone_flags, p);
  if (retval) goto bad_fork_cleanup_io;
  retval = copy_fs(clone_flags, p);
  if (retval) goto bad_fork_cleanup_files;
  retval = copy_sighand(clone_flags, p);
  if (retval) goto bad_fork_cleanup_fs;
  retval = copy_signal(clone_flags, p);
  if (retval) goto bad_fork_cleanup_sighand;
  retval = copy_mm(clone_flags, p);
  if (retval) goto bad_fork_cleanup_signal;
  retval = copy_namespaces(clone_flags, p);
  if (retval) goto bad_fork_cleanup_mm;
  retval = copy_thread(clone_flags, stack_start, stack_size, p);
  if (retval) goto bad_fork_cleanup_namespaces;

  if (pid != &init_struct_pid) {
    retval = -ENOMEM;
    pid = alloc_pid(p->nsproxy->pid_ns);
    if (!pid) goto bad_fork_cleanup_namespaces;
  }
  p->pid = pid_nr(pid);
  p->tgid = (clone_flags & CLONE_THREAD) ? cur->tgid : p->pid;
  p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? child_tidptr : 0;
  p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? child_tidptr : 0;
  p->plug = nullptr;
  p->bio_list = nullptr;
  p->robust_list = nullptr;
  INIT_LIST_HEAD(&p->pi_state_list);
  p->pi_state_cache = nullptr;
  if ((clone_flags & (CLONE_VM | CLONE_VFORK)) == CLONE_VM) p->sas_ss_sp = p->sas_ss_size = 0;

  if (clone_flags & CLONE_THREAD) p->exit_signal = -1;
  else if (clone_flags & CLONE_PARENT) p->exit_signal = cur->group_leader->exit_signal;
  else p->exit_signal = static_cast<int>(clone_flags & CSIGNAL);
  p->nr_dirtied_pause = 32;
  p->pdeath_signal = 0;
  p->exit_state = 0;
  p->nr_dirtied = 0;
  p->dirty_paused_when = 0;
  p->group_leader = p;
  INIT_LIST_HEAD(&p->thread_group);
  p->task_works = nullptr;

  retval = link_new_task(p, clone_flags, pid, trace);
  if (retval) goto bad_fork_free_pid;
  return p;

bad_fork_free_pid:
  if (pid != &init_struct_pid) free_pid(pid);
bad_fork_cleanup_namespaces:
  exit_task_namespaces(p);
bad_fork_cleanup_mm:
  if (p->mm) mmput(p->mm);
bad_fork_cleanup_signal:
  if (!(clone_flags & CLONE_THREAD)) free_signal_struct(p->signal);
bad_fork_cleanup_sighand:
  __cleanup_sighand(p->sighand);
bad_fork_cleanup_fs:
  exit_fs(p);
bad_fork_cleanup_files:
  exit_files(p);
bad_fork_cleanup_io:
  exit_io_context(p);
bad_fork_cleanup_semundo:
  exit_sem(p);
bad_fork_cleanup_domain:
  if (exec_domain* domain = task_thread_info(p)->exec_domain) module_put(domain->module);
bad_fork_cleanup_count:
  atomic_dec_return(&p->cred->user->processes);
  exit_creds(p);
bad_fork_free:
  free_task(p);
  return static_cast<task_struct*>(ERR_PTR(retval));
}

// ---- do_fork and its forms --------------------------------------------------------------

namespace {

// The vfork parent's wait: killable; a fatal signal leaves the child
// running without a completion to signal.
int wait_for_vfork_done(task_struct* child, completion* vfork) {
  int killed = wait_for_completion_killable(vfork);
  if (killed) {
    spin_lock(&child->alloc_lock);
    child->vfork_done = nullptr;
    spin_unlock(&child->alloc_lock);
  }
  put_task_struct(child);
  return killed;
}

// Stores a thread id at a user address of the caller; -EFAULT when it
// cannot be written.
int store_user_tid(u32 uaddr, s32 nr) { return put_user(nr, uaddr); }

}  // namespace

long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size, u32 parent_tidptr,
             u32 child_tidptr) {
  if ((clone_flags & (CLONE_NEWUSER | CLONE_NEWPID)) && (clone_flags & (CLONE_THREAD | CLONE_PARENT)))
    return -EINVAL;
  task_struct* cur = get_current();
  // The tracer's event for this kind of child, if it asked for it.
  int trace = 0;
  if (!(clone_flags & CLONE_UNTRACED)) {
    if (clone_flags & CLONE_VFORK) trace = PTRACE_EVENT_VFORK;
    else if ((clone_flags & CSIGNAL) != SIGCHLD) trace = PTRACE_EVENT_CLONE;
    else trace = PTRACE_EVENT_FORK;
    if (!ptrace_event_enabled(cur, trace)) trace = 0;
  }
  task_struct* p = copy_process(clone_flags, stack_start, stack_size, child_tidptr, nullptr, trace);
  if (IS_ERR(p)) return PTR_ERR(p);
  long nr = pid_vnr(task_pid(p));
  if (clone_flags & CLONE_PARENT_SETTID) store_user_tid(parent_tidptr, static_cast<s32>(nr));  // failure ignored
  completion vfork;
  if (clone_flags & CLONE_VFORK) {
    p->vfork_done = &vfork;
    init_completion(&vfork);
    get_task_struct(p);
  }
  wake_up_new_task(p);
  if (trace) ptrace_event(trace, static_cast<unsigned long>(nr));
  if ((clone_flags & CLONE_VFORK) && !wait_for_vfork_done(p, &vfork))
    ptrace_event(PTRACE_EVENT_VFORK_DONE, static_cast<unsigned long>(nr));
  return nr;
}

long kernel_thread(int (*fn)(void*), void* arg, unsigned long flags) {
  return do_fork(flags | CLONE_VM | CLONE_UNTRACED, reinterpret_cast<unsigned long>(fn),
                 reinterpret_cast<unsigned long>(arg), 0, 0);
}

task_struct* fork_idle(int cpu) {
  task_struct* task = copy_process(CLONE_VM, 0, 0, 0, &init_struct_pid, 0);
  if (IS_ERR(task)) return task;
  for (int type = 0; type < PIDTYPE_MAX; ++type) {
    INIT_HLIST_NODE(&task->pids[type].node);
    task->pids[type].pid = &init_struct_pid;
  }
  init_idle(task, cpu);
  return task;
}

// ---- Address spaces -------------------------------------------------------------------------

// The child's copy of the caller's address space: a new record with the
// caller's areas and page tables copied; null when memory is short, with
// everything built so far released.
mm_struct* dup_mm(task_struct* task) {
  (void)task;
  mm_struct* oldmm = get_current()->mm;
  if (!oldmm) return nullptr;
  mm_struct* mm = mm_alloc();
  if (!mm) return nullptr;
  if (dup_mmap(mm, oldmm)) {
    mmput(mm);
    return nullptr;
  }
  update_hiwater_rss(mm);
  mm->vm_high_water = mm->total_vm;
  if (oldmm->exe_file) mm->exe_file = get_file(oldmm->exe_file);
  return mm;
}

// The task's address space with a user reference taken, or null for a
// task without one (kernel threads borrow an address space and have none
// of their own to give).
file* get_mm_exe_file(mm_struct* mm) {
  // The executable changes under mmap_sem (exec, prctl).
  down_read(&mm->mmap_sem);
  file* exe_file = mm->exe_file;
  if (exe_file) get_file(exe_file);
  up_read(&mm->mmap_sem);
  return exe_file;
}

mm_struct* get_task_mm(task_struct* task) {
  spin_lock(&task->alloc_lock);
  mm_struct* mm = task->mm;
  if (mm && !(task->flags & TASK_F_KTHREAD)) {
    atomic_inc(&mm->mm_users);
  } else {
    mm = nullptr;
  }
  spin_unlock(&task->alloc_lock);
  return mm;
}

// The task's address space for a caller that passes the ptrace check of
// mode; held against exec by the credential guard so that the check and
// the address space belong to the same program.
mm_struct* mm_access(task_struct* task, u32 mode) {
  int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
  if (err) return static_cast<mm_struct*>(ERR_PTR(err));
  mm_struct* mm = get_task_mm(task);
  if (mm && mm != get_current()->mm && !ptrace_may_access(task, mode)) {
    mmput(mm);
    mm = static_cast<mm_struct*>(ERR_PTR(-EACCES));
  }
  mutex_unlock(&task->signal->cred_guard_mutex);
  return mm;
}

namespace {

void complete_vfork_done(task_struct* tsk) {
  spin_lock(&tsk->alloc_lock);
  completion* vfork = tsk->vfork_done;
  if (vfork) {
    __atomic_store_n(&tsk->vfork_done, nullptr, __ATOMIC_RELAXED);  // read unlocked by kthread_stop
    complete(vfork);
  }
  spin_unlock(&tsk->alloc_lock);
}

}  // namespace

void mm_release(task_struct* tsk, mm_struct* mm) {
  // The futexes the task still holds are released for their waiters.
  if (tsk->robust_list) {
    exit_robust_list(tsk);
    tsk->robust_list = nullptr;
  }
  if (!list_empty(&tsk->pi_state_list)) exit_pi_state_list(tsk);
  kfree(tsk->pi_state_cache);
  tsk->pi_state_cache = nullptr;
  // A thread leaving an address space that others still use clears its
  // thread-id word and wakes one waiter of it (a thread library's join); a
  // thread killed by a signal leaves it, and a failed write is ignored.
  if (tsk->clear_child_tid) {
    if (!(tsk->flags & TASK_F_SIGNALED) && mm && atomic_read(&mm->mm_users) > 1) {
      put_user(u32{0}, tsk->clear_child_tid);
      do_futex(tsk->clear_child_tid, FUTEX_WAKE, 1, nullptr, 0, 0, 0);
    }
    tsk->clear_child_tid = 0;
  }
  // The vfork parent (or a kernel thread's stopper) waits for this.
  if (tsk->vfork_done) complete_vfork_done(tsk);
}

// ---- System calls ------------------------------------------------------------------------

long sys_fork() { return do_fork(SIGCHLD, 0, 0, 0, 0); }

long sys_clone(unsigned long clone_flags, unsigned long newsp, u32 parent_tidptr, u32 tls, u32 child_tidptr) {
  (void)tls;  // stays in the saved registers, where copy_thread takes it
  return do_fork(clone_flags, newsp, 0, parent_tidptr, child_tidptr);
}

long sys_set_tid_address(u32 tidptr) {
  task_struct* cur = get_current();
  cur->clear_child_tid = tidptr;
  return pid_vnr(task_pid(cur));
}

namespace {

constexpr unsigned long UNSHARE_VALID = CLONE_THREAD | CLONE_FS | CLONE_NEWNS | CLONE_SIGHAND | CLONE_VM |
                                        CLONE_FILES | CLONE_SYSVSEM | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET |
                                        CLONE_NEWUSER | CLONE_NEWPID;
static_assert(UNSHARE_VALID == 0x7C070F00);

unsigned long unshare_implied_flags(unsigned long flags) {
  if (flags & CLONE_NEWUSER) flags |= CLONE_THREAD | CLONE_FS;
  if (flags & CLONE_NEWPID) flags |= CLONE_THREAD;
  if (flags & CLONE_THREAD) flags |= CLONE_VM;
  if (flags & CLONE_VM) flags |= CLONE_SIGHAND;
  if (flags & CLONE_NEWNS) flags |= CLONE_FS;
  return flags;
}

}  // namespace

int unshare_files(files_struct** displaced) {
  task_struct* task = get_current();
  *displaced = nullptr;
  files_struct* files = task->files;
  if (!files || atomic_read(&files->count) <= 1) return 0;
  int error;
  files_struct* copy = dup_fd(files, &error);
  if (!copy) return error;
  *displaced = files;
  spin_lock(&task->alloc_lock);
  task->files = copy;
  spin_unlock(&task->alloc_lock);
  return 0;
}

long sys_unshare(unsigned long unshare_flags) {
  unshare_flags = unshare_implied_flags(unshare_flags);
  if (unshare_flags & ~UNSHARE_VALID) return -EINVAL;
  task_struct* cur = get_current();
  // Sharing of the thread group, the handler table or the address space
  // cannot be undone; with nobody to share the address space with there is
  // nothing to do.
  if ((unshare_flags & (CLONE_THREAD | CLONE_SIGHAND | CLONE_VM)) && cur->mm && atomic_read(&cur->mm->mm_users) > 1)
    return -EINVAL;
  check_no_unbuilt_resources(cur);
  if (unshare_flags & CLONE_NEWUSER) return -EINVAL;
  // A shared root and working directory are copied for CLONE_FS.
  fs_struct* new_fs = nullptr;
  if ((unshare_flags & CLONE_FS) && cur->fs && cur->fs->users > 1) {
    new_fs = copy_fs_struct(cur->fs);
    if (!new_fs) return -ENOMEM;
  }
  // A shared descriptor table is copied for CLONE_FILES.
  files_struct* new_files = nullptr;
  int err = 0;
  if ((unshare_flags & CLONE_FILES) && cur->files && atomic_read(&cur->files->count) > 1) {
    new_files = dup_fd(cur->files, &err);
    if (!new_files) {
      if (new_fs) free_fs_struct(new_fs);
      return err;
    }
  }
  nsproxy* new_nsproxy = nullptr;
  err = unshare_nsproxy_namespaces(unshare_flags, &new_nsproxy, nullptr, new_fs ? new_fs : cur->fs);
  if (err) {
    if (new_fs) free_fs_struct(new_fs);
    if (new_files) put_files_struct(new_files);
    return err;
  }
  if (new_nsproxy) switch_task_namespaces(cur, new_nsproxy);
  if (new_files) {
    spin_lock(&cur->alloc_lock);
    files_struct* old = cur->files;
    cur->files = new_files;
    spin_unlock(&cur->alloc_lock);
    put_files_struct(old);
  }
  if (new_fs) {
    fs_struct* fs = cur->fs;
    spin_lock(&cur->alloc_lock);
    spin_lock(&fs->lock);
    cur->fs = new_fs;
    bool last = --fs->users == 0;
    spin_unlock(&fs->lock);
    spin_unlock(&cur->alloc_lock);
    if (last) free_fs_struct(fs);
  }
  return 0;
}

// ---- Start-up -------------------------------------------------------------------------------

void fork_init(unsigned long mempages) {
  if (!task_struct_cachep)
    task_struct_cachep = kmem_cache_create("task_struct", sizeof(task_struct), 8, SLAB_PANIC, nullptr);
  set_max_threads(mempages);
}

void set_max_threads(unsigned long mempages) {
  // The two-page stacks of all threads may fill at most an eighth of RAM.
  unsigned long threads = mempages / 16;
  max_threads = threads < 20 ? 20 : static_cast<int>(threads);
  u32 nproc = static_cast<u32>(max_threads / 2);
  init_task.signal->rlim[RLIMIT_NPROC] = {nproc, nproc};
  init_task.signal->rlim[RLIMIT_SIGPENDING] = {nproc, nproc};
}

void proc_caches_init() {
  sighand_cachep = kmem_cache_create("sighand_cache", sizeof(sighand_struct), 0,
                                     SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_DESTROY_BY_RCU, sighand_ctor);
  signal_cachep = kmem_cache_create("signal_cache", sizeof(signal_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  files_cache_init();
  nsproxy_cache_init();
  // The cache of file-system contexts comes with the file layer. The memory manager makes its address-space and area
  // caches and counters.
  mmap_init();
}

}  // namespace zelvo
