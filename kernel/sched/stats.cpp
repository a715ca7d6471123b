// Run-queue statistics: the load averages, the counters summed over the
// run queues, the decaying real-time run time the fair class scales CPU
// capacity by, the exact run time of a running task, and the scheduler's
// diagnostic output (scheduling while atomic, task dumps).
#include "sched.h"

#include <zelvo/kernel.h>
#include <zelvo/panic.h>
#include <zelvo/preempt.h>
#include <zelvo/printk.h>
#include <zelvo/racy.h>
#include <zelvo/signal_struct.h>
#include <zelvo/smp.h>

#include <asm/processor.h>
#include <asm/traps.h>

namespace zelvo {

u32 avenrun[3];
atomic_t calc_load_tasks;

namespace {

constexpr u32 LOAD_FREQ = 5001;  // 5 s and one tick
constexpr u32 FSHIFT = 11;
constexpr u32 FIXED_1 = 1u << FSHIFT;
constexpr u32 EXP_1 = 1884, EXP_5 = 2014, EXP_15 = 2037;
constexpr u64 half_time_avg = 500000000;  // ns: the real-time average halves

u32 calc_load(u32 load, u32 exp, u32 active) {
  load *= exp;
  load += active * (FIXED_1 - exp);
  load += 1u << (FSHIFT - 1);
  return load >> FSHIFT;
}

}  // namespace

void calc_load_account_active(rq* rq) {
  if (time_before(jiffies, rq->calc_load_update)) return;
  int active = static_cast<int>(rq->nr_running) + rq->nr_uninterruptible;
  int delta = active - rq->calc_load_active;
  rq->calc_load_active = active;
  if (delta) atomic_add_return(delta, &calc_load_tasks);
  rq->calc_load_update += LOAD_FREQ;
}

void calc_global_load(u32) {
  // Ten ticks' grace: every CPU's fold comes first.
  if (time_before(jiffies, calc_load_update + 10)) return;
  int tasks = atomic_read(&calc_load_tasks);
  u32 active = tasks > 0 ? static_cast<u32>(tasks) * FIXED_1 : 0;
  avenrun[0] = calc_load(avenrun[0], EXP_1, active);
  avenrun[1] = calc_load(avenrun[1], EXP_5, active);
  avenrun[2] = calc_load(avenrun[2], EXP_15, active);
  calc_load_update += LOAD_FREQ;
}

void get_avenrun(unsigned long* loads, unsigned long offset, int shift) {
  for (int i = 0; i < 3; ++i) loads[i] = (avenrun[i] + offset) << shift;
}

unsigned long nr_running() {
  unsigned long sum = 0;
  int cpu;
  // A statistic: each run queue's count changes under its own lock.
  for_each_online_cpu(cpu) sum += racy_read(cpu_rq(cpu)->nr_running);
  return sum;
}

u64 nr_context_switches() {
  u64 sum = 0;
  int cpu;
  // Read without a lock: the sum is approximate.
  for_each_possible_cpu(cpu) sum += *static_cast<volatile u64*>(&cpu_rq(cpu)->nr_switches);
  return sum;
}

unsigned long nr_iowait() {
  unsigned long sum = 0;
  int cpu;
  for_each_possible_cpu(cpu) sum += static_cast<unsigned long>(atomic_read(&cpu_rq(cpu)->nr_iowait));
  return sum;
}

unsigned long nr_iowait_cpu(int cpu) { return static_cast<unsigned long>(atomic_read(&cpu_rq(cpu)->nr_iowait)); }

unsigned long this_cpu_load() { return this_rq()->cpu_load[0]; }

void sched_avg_update(rq* rq) {
  while (static_cast<s64>(rq->clock - rq->age_stamp) > static_cast<s64>(half_time_avg)) {
    rq->age_stamp += half_time_avg;
    rq->rt_avg /= 2;
  }
}

namespace {

// The run time p has not been charged yet; p's run queue is locked.
u64 do_task_delta_exec(task_struct* p, rq* rq) {
  if (!task_curr(p)) return 0;
  update_rq_clock(rq);
  s64 ns = static_cast<s64>(rq->clock_task - p->se.exec_start);
  return ns < 0 ? 0 : static_cast<u64>(ns);
}

}  // namespace

u64 task_delta_exec(task_struct* p) {
  u32 flags;
  rq* rq = task_rq_lock(p, &flags);
  u64 ns = do_task_delta_exec(p, rq);
  task_rq_unlock(rq, p, flags);
  return ns;
}

u64 task_sched_runtime(task_struct* p) {
  u32 flags;
  rq* rq = task_rq_lock(p, &flags);
  u64 ns = p->se.sum_exec_runtime + do_task_delta_exec(p, rq);
  task_rq_unlock(rq, p, flags);
  return ns;
}

// ---- Diagnostics ------------------------------------------------------------------------

void __schedule_bug(task_struct* prev) {
  if (oops_in_progress) return;
  printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid, preempt_count());
  // The loaded modules would be listed here once modules can be loaded.
  dump_stack();
  add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

void sched_show_task(task_struct* p) {
  long state = task_state(p);
  u32 index = state ? static_cast<u32>(__builtin_ctzl(static_cast<unsigned long>(state))) + 1 : 0;
  char letter = index < sizeof(TASK_STATE_TO_CHAR_STR) - 1 ? TASK_STATE_TO_CHAR_STR[index] : '?';
  printk(KERN_INFO "%-15.15s %c", p->comm, letter);
  if (index == 0) printk(" running  ");
  else printk(" %08lx ", thread_saved_pc(p));
  int ppid = p->real_parent ? p->real_parent->pid : 0;
  // Free stack is not measured: 0.
  printk("%5lu %5d %6d 0x%08lx\n", 0ul, p->pid, ppid,
         static_cast<unsigned long>(task_thread_info(p)->flags));
  show_stack(p, nullptr);
}

void show_state_filter(unsigned long state_filter) {
  printk(KERN_INFO "  task                PC stack   pid father\n");
  read_lock(&tasklist_lock);
  task_struct* g;
  list_for_each_entry(g, &init_task.tasks, tasks) {
    task_struct* t = g;
    do {
      if (!state_filter || (static_cast<unsigned long>(task_state(t)) & state_filter)) sched_show_task(t);
      t = next_thread(t);
    } while (t != g);
  }
  read_unlock(&tasklist_lock);
}

void dump_cpu_task(int cpu) {
  printk(KERN_INFO "Task dump for CPU %d:\n", cpu);
  sched_show_task(cpu_rq(cpu)->curr);
}

}  // namespace zelvo
