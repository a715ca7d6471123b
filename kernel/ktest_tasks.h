// Fixtures of the task tests: process creation as start-up leaves it
// (caches, thread limit, kthreadd), a driver thread for test code that must
// sleep (the test itself runs as CPU 0's idle task, which never sleeps), and
// a snapshot of the task accounting to check that reaping frees everything.
#pragma once

#include "ktest_process.h"
#include "fork_internal.h"
#include "sched/sched_test_util.h"

#include <zelvo/kthread.h>
#include <zelvo/hrtimer.h>
#include <zelvo/interrupt.h>
#include <zelvo/signal_struct.h>
#include <zelvo/timekeeping.h>
#include <zelvo/mmzone.h>
#include <zelvo/signal.h>
#include <zelvo/vmstat.h>

namespace zelvo {
// Declared here rather than through their headers, which bring in the
// file-system declarations whose names some test files reuse.
struct fs_struct;
struct files_struct;
extern fs_struct init_fs;
extern files_struct init_files;
}  // namespace zelvo

namespace zelvo::ktest {

// The caches, the thread limit and kthreadd, once.
inline void tasks_up() {
  sched_test::setup();
  process_caches_up();
  // Creation times are read from timekeeping: the jiffies clock will do.
  if (!timekeeper_state.clock) timekeeping_init();
  static bool hrtimers_made;
  if (!hrtimers_made) {
    // Each process's interval timer is an hrtimer.
    hrtimers_init();
    hrtimers_made = true;
  }
  static bool caches_made;
  if (!caches_made) {
    fork_init(16384);
    proc_caches_init();
    caches_made = true;
  }
  // PID 1 makes its task the namespace's unkillable reaper: it belongs to
  // init, not to test threads.
  if (init_pid_ns.last_pid < 2) init_pid_ns.last_pid = 2;
  if (!kthreadd_task) {
    // kthreadd shares the idle task's own file-system context and
    // descriptors, not those a test set up for itself while it runs: it
    // makes kernel threads long after that test has freed them.
    task_struct* me = get_current();
    fs_struct* saved_fs = me->fs;
    files_struct* saved_files = me->files;
    me->fs = &init_fs;
    me->files = &init_files;
    long pid = kernel_thread(kthreadd, nullptr, CLONE_FS | CLONE_FILES);
    me->fs = saved_fs;
    me->files = saved_files;
    kthreadd_task = find_task_by_pid_ns(static_cast<s32>(pid), &init_pid_ns);
  }
}

// Kernel stacks counted in the zones, per-CPU differences included.
inline unsigned long kernel_stacks() {
  unsigned long n = 0;
  for (zone& z : contig_page_data.node_zones) n += zone_page_state_snapshot(&z, NR_KERNEL_STACK);
  return n;
}

// What the tasks in existence hold.
struct task_accounting {
  int threads = nr_threads;
  int processes = nr_processes();
  int user_processes = atomic_read(&root_user.processes);
  unsigned long stacks = kernel_stacks();
  u32 pids = init_pid_ns.nr_hashed;
};

// Grace periods pass, so that reaped records are freed; their caches give
// back empty slabs, as memory tests expect of caches they do not use.
inline void flush_reaped() {
  for (int i = 0; i < 3; ++i) {
    rcu_barrier();
    schedule();
  }
  kmem_cache* caches[] = {task_struct_cachep, sighand_cachep, signal_cachep, cred_jar, init_pid_ns.pid_cachep};
  for (kmem_cache* c : caches)
    if (c) kmem_cache_shrink(c);
}

inline void expect_same_accounting(const task_accounting& before, const char* file, int line) {
  flush_reaped();
  task_accounting after;
  expect_eq(after.threads, before.threads, "threads", "before", file, line);
  expect_eq(after.processes, before.processes, "processes", "before", file, line);
  expect_eq(after.user_processes, before.user_processes, "user processes", "before", file, line);
  expect_eq(after.stacks, before.stacks, "kernel stacks", "before", file, line);
  expect_eq(after.pids, before.pids, "hashed pids", "before", file, line);
}
#define KEXPECT_NO_TASK_LEAK(before) ::zelvo::ktest::expect_same_accounting((before), __FILE__, __LINE__)

// Where driver threads sleep while they poll: the test, as the idle task,
// wakes them each time nothing else is left to run.
inline waitqueue_head* poll_queue() {
  static waitqueue_head wq;
  static bool made;
  if (!made) {
    init_waitqueue_head(&wq);
    made = true;
  }
  return &wq;
}

// In a driver thread: sleeps until cond() holds; false if it does not
// after max_polls wake-ups.
template <typename Cond>
bool driver_wait(Cond cond, int max_polls = 100000) {
  for (int i = 0; i < max_polls; ++i) {
    if (cond()) return true;
    waitqueue_entry wait;
    init_waitqueue_entry(&wait, get_current());
    prepare_to_wait(poll_queue(), &wait, TASK_UNINTERRUPTIBLE);
    if (!cond()) schedule();
    finish_wait(poll_queue(), &wait);
  }
  return cond();
}

// Nothing happens between the rounds of run_in_thread.
inline void no_round_work() {}

// One jiffy of virtual time: the wheel's timers that are due run.
inline void tick_once() {
  jiffies_64 = jiffies_64 + 1;
  raise_softirq(TIMER_SOFTIRQ);
  do_softirq();
}

// The test runs as a normal task while the run-queue clock stands still,
// so it is never charged for its turns and would stay the leftmost task
// for ever: a thread created by anyone else (a kthreadd child, a forked
// process) would wait behind it. Before each turn it gives way, placing
// itself after the last waiting task, as an idle task would. Going only
// behind the first is not enough: a driver thread woken each round is
// placed before a newly forked task, and with the clock still, the two
// would take turns for ever while the new task never ran.
//
// A yielding task is passed over for the next one; when it is the only one
// waiting, the test would be the next one again and again, the clock
// standing still: the yield, which was meant for other tasks and not for
// the test, is dropped.
inline void give_way() {
  rq* r = cpu_rq(smp_processor_id());
  u32 flags = spin_lock_irqsave(&r->lock);
  sched_entity* se = &get_current()->se;
  if (r->cfs.rb_leftmost && se->on_rq) {
    sched_entity* last = rb_entry(rb_last(&r->cfs.tasks_timeline), sched_entity, run_node);
    if (static_cast<s64>(last->vruntime - se->vruntime) >= 0) se->vruntime = last->vruntime + 1;
    if (r->cfs.skip && !rb_next(r->cfs.rb_leftmost)) r->cfs.skip = nullptr;
  }
  spin_unlock_irqrestore(&r->lock, flags);
}

// Runs body() in a kernel thread (which may sleep) while the test, as the
// idle task, runs the others and calls between_rounds() (tick_once, say,
// for bodies that sleep on time) whenever it gets the processor back; the
// thread is reaped automatically. False when it did not finish.
//
// The body lives in this frame and usually refers to the caller's: it may
// not run on after this returns. One that does not finish in max_rounds is
// sent SIGKILL, which ends its interruptible sleeps (a body that waits on
// something sees the signal as an interruption and gives up), and is waited
// for again; one that even then runs on stops the run here, where the fault
// is, rather than letting it write into frames that are gone.
template <typename Body, typename Round = void (*)()>
bool run_in_thread(Body body, int max_rounds = 1000000, Round between_rounds = no_round_work) {
  struct ctx {
    Body* body;
    bool done;
  } c{&body, false};
  auto trampoline = [](void* arg) -> int {
    auto* cx = static_cast<ctx*>(arg);
    (*cx->body)();
    __atomic_store_n(&cx->done, true, __ATOMIC_RELEASE);
    do_exit(0);
  };
  // The boot task ignores SIGCHLD meanwhile, so the driver is reaped at exit.
  u32 saved = init_sighand.action[SIGCHLD - 1].sa.sa_handler;
  init_sighand.action[SIGCHLD - 1].sa.sa_handler = SIG_IGN;
  // The test is a normal task whose clock stands still: the driver must be
  // placed before it, or it would wait behind it for ever.
  u32 saved_first = sysctl_sched_child_runs_first;
  sysctl_sched_child_runs_first = 1;
  long pid = kernel_thread(trampoline, &c, SIGCHLD);
  sysctl_sched_child_runs_first = saved_first;
  auto idle_until = [&](auto done) {
    for (int i = 0; i < max_rounds; ++i) {
      if (done()) return true;
      wake_up_all(poll_queue());
      give_way();
      schedule();
      if (!done()) between_rounds();
    }
    return done();
  };
  auto body_done = [&] { return __atomic_load_n(&c.done, __ATOMIC_ACQUIRE); };
  bool ok = pid > 0 && idle_until(body_done);
  if (pid > 0 && !ok) {
    rcu_read_lock();
    task_struct* driver = find_task_by_pid_ns(static_cast<s32>(pid), &init_pid_ns);
    if (driver) send_sig(SIGKILL, driver, 1);
    rcu_read_unlock();
    if (!idle_until(body_done))
      stop_run(__FILE__, __LINE__, "the test's thread runs on after the test gave up on it: the run stops");
  }
  // Let the driver finish its exit before the handler changes back.
  if (pid > 0 && !idle_until([&] { return !find_task_by_pid_ns(static_cast<s32>(pid), &init_pid_ns); })) ok = false;
  init_sighand.action[SIGCHLD - 1].sa.sa_handler = saved;
  flush_reaped();
  return ok;
}

}  // namespace zelvo::ktest
