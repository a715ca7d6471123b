// Test helpers: kernel threads made by hand (a stack from the page
// allocator, copy_thread, sched_fork), as process creation will make them.
#pragma once

#include <zelvo/rcupdate.h>

#include "sched.h"

#include <zelvo/gfp.h>
#include <zelvo/kaddr.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_cpu.h>
#include <zelvo/mm.h>
#include <zelvo/sched_clock.h>
#include <zelvo/seam.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>

namespace zelvo::sched_test {

inline constexpr unsigned int STACK_ORDER = __builtin_ctz(THREAD_SIZE / PAGE_SIZE);

struct test_thread {
  task_struct task;
  thread_union* stack;
};

// The scheduler as start-up leaves it: the test runs as the boot task.
inline void setup() {
  if (!scheduler_running) sched_init();
}

inline thread_union* alloc_stack() {
  return reinterpret_cast<thread_union*>(__get_free_pages(GFP_KERNEL, STACK_ORDER));
}
inline void free_stack(thread_union* stack) {
  zs_unpoison(to_kaddr(stack), THREAD_SIZE);
  free_pages(reinterpret_cast<unsigned long>(stack), STACK_ORDER);
}

// A kernel thread running fn(arg) on this CPU, prepared but not yet woken:
// the caller may change its policy before wake_up_new_task.
inline task_struct* spawn(test_thread* t, int (*fn)(void*), void* arg) {
  memset(&t->task, 0, sizeof(t->task));
  t->stack = alloc_stack();
  if (!t->stack) return nullptr;
  task_struct* p = &t->task;
  task_struct* parent = get_current();
  thread_info* ti = &t->stack->info;
  memset(ti, 0, sizeof(*ti));
  ti->task = p;
  ti->cpu = static_cast<u32>(smp_processor_id());
  p->stack = ti;
  p->usage = 2;
  p->flags = TASK_F_KTHREAD;
  p->policy = parent->policy;
  p->static_prio = parent->static_prio;
  p->normal_prio = parent->normal_prio;
  p->sched_class = parent->sched_class;
  p->se.load = parent->se.load;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) p->cpus_allowed.bits[cpu / 32] |= 1u << (cpu % 32);
  p->nr_cpus_allowed = NR_CPUS;
  plist_head_init(&p->pi_waiters);
  if (copy_thread(0, reinterpret_cast<unsigned long>(fn), reinterpret_cast<unsigned long>(arg), p)) return nullptr;
  sched_fork(p);
  return p;
}

inline void set_nice(task_struct* p, int nice) {
  p->static_prio = p->normal_prio = p->prio = NICE_TO_PRIO(nice);
  set_load_weight(p);
}

// FIFO or round-robin at rt_priority (1..99).
inline void set_rt(task_struct* p, u32 policy, u32 rt_priority) {
  p->policy = policy;
  p->rt_priority = rt_priority;
  p->normal_prio = p->prio = MAX_RT_PRIO - 1 - static_cast<int>(rt_priority);
  p->sched_class = &rt_sched_class;
  p->rt.time_slice = sched_rr_timeslice;
}

// Makes the running context the idle task of cpu, in t's record, as the
// CPU's bring-up would.
inline task_struct* become_idle_of(int cpu, test_thread* t) {
  task_struct* idle = &t->task;
  thread_info* ti = current_thread_info();
  memset(idle, 0, sizeof(*idle));
  idle->stack = ti;
  idle->usage = 2;
  idle->prio = idle->static_prio = idle->normal_prio = DEFAULT_PRIO;
  ti->task = idle;
  init_idle(idle, cpu);
  return idle;
}

// Ends the calling test thread: it never runs again.
[[noreturn]] inline void exit_current() {
  set_current_state(TASK_DEAD);
  schedule();
  __builtin_trap();
}

// Gives back a finished thread's stack.
inline void release(test_thread* t) { free_stack(t->stack); }

// Runs the other tasks until done() holds, as the boot task would by
// sleeping; false if it does not within max_rounds.
template <typename Done> bool run_until(Done done, int max_rounds = 10000) {
  for (int i = 0; i < max_rounds; ++i) {
    if (done()) return true;
    schedule();
  }
  return done();
}

// The idle loop of a CPU the test drives, until done() holds.
// Like the idle loop, the wait counts as idle for RCU.
template <typename Done> void cpu_idle_until(Done done) {
  while (!done()) {
    rcu_idle_enter();
    while (!need_resched() && !done()) zs_checkpoint();
    rcu_idle_exit();
    schedule();
  }
}

// A tick of virtual time on this CPU: the run-queue clock moves on by 1 ms.
inline void tick() {
  jiffies = jiffies + 1;
  scheduler_tick();
}

// Starts the scheduler clock for a test and stops it again afterwards, so
// that later tests see the start-up state (log time stamps of 0).
struct clock_guard {
  u32 saved_jiffies = jiffies;
  clock_guard() { sched_clock_init(); }
  ~clock_guard() {
    sched_clock_running = 0;
    jiffies = saved_jiffies;
  }
};

}  // namespace zelvo::sched_test
