// For kernel tests: CPU 1 brought up through the real path (prepare, the
// board's release of thread 1, its reset vector, start_secondary, the idle
// loop) and taken down again (stopped, held in reset), so that every test
// that needs it finds it dormant first.
#pragma once

#include <asm/irq.h>
#include <asm/mipsregs.h>
#include <asm/irq_regs.h>
#include <asm/smp-ops.h>
#include <asm/smp.h>
#include <asm/vodedav_smp.h>
#include <zelvo/clockchips.h>
#include <zelvo/delay.h>
#include <zelvo/gfp.h>
#include <zelvo/interrupt.h>
#include <zelvo/rcupdate.h>
#include "../../../../kernel/irq/test_lines.h"
#include "../../../../kernel/rcu/ktest_rcu.h"
#include <zelvo/irq.h>
#include <zelvo/kaddr.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/mm.h>
#include <zelvo/sched.h>
#include <zelvo/seam.h>
#include <zelvo/signal_struct.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>
#include <zelvo/vmstat.h>

namespace zelvo::smp_ktest {

inline constexpr int CPU = 1;
inline constexpr unsigned int STACK_ORDER = __builtin_ctz(THREAD_SIZE / PAGE_SIZE);

struct secondary {
  task_struct idle;
  thread_union* stack;
  call_single_data stop_call;
};

// The CPU's idle task, made by hand as the scheduler tests make their
// threads, and prepared as the bring-up prepares it.
inline task_struct* hand_made_idle(secondary* s, int cpu) {
  s->stack = reinterpret_cast<thread_union*>(__get_free_pages(GFP_KERNEL, STACK_ORDER));
  if (!s->stack) return nullptr;
  task_struct* idle = &s->idle;
  memset(idle, 0, sizeof(*idle));
  memset(&s->stack->info, 0, sizeof(s->stack->info));
  s->stack->info.task = idle;
  idle->stack = &s->stack->info;
  idle->usage = 2;
  idle->prio = idle->static_prio = idle->normal_prio = DEFAULT_PRIO;
  plist_head_init(&idle->pi_waiters);
  // What a tick on the CPU reads of its current task, as the boot task
  // would pass it on.
  idle->signal = &init_signals;
  idle->sighand = &init_sighand;
  for (list_head& timers : idle->cpu_timers) INIT_LIST_HEAD(&timers);
  init_idle(idle, cpu);
  return idle;
}

// The interrupt core, the scheduler, the board's operations and the call
// queues, as start-up leaves them.
inline void prepare_once() {
  static bool done;
  if (done) return;
  done = true;
  irq_test::init_arch_once();
  if (!scheduler_running) sched_init();
  if (mp_ops != &vodedav_smp_ops) {
    mp_ops = nullptr;
    register_smp_ops(&vodedav_smp_ops);
  }
  mp_ops->smp_setup();
  setup_nr_cpu_ids();
  call_function_init();
}

// Brings CPU 1 online on a new idle task; false if that fails.
inline bool bring_up(secondary* s) {
  prepare_once();
  smp_prepare_cpus(2);
  // Process creation: fork_idle(CPU) once it is in the tree.
  task_struct* idle = hand_made_idle(s, CPU);
  if (!idle) return false;
  // RCU's records of the CPU as its bring-up leaves them: busy, awaited by
  // grace periods, and its idle count in step with its idle loop.
  ktest::rcu_prepare_cpu(CPU);
  // The tests run without a tick to calibrate against: the boot CPU's
  // constant stands in, as the "lpj=" option would.
  u32 saved_preset = preset_lpj;
  preset_lpj = loops_per_jiffy;
  int ret = __cpu_up(CPU, idle);
  preset_lpj = saved_preset;
  return ret == 0 && cpu_online(CPU);
}

// Stops CPU 1, holds it in reset and forgets it was started.
// On CPU 1: it leaves for good, so grace periods stop waiting for it. Its
// page lists go back to the free lists first, as when a CPU dies: once it
// is offline nothing drains them, and a later bring-up would free them in
// the middle of another test.
inline void leave_for_good(void* arg) {
  drain_local_pages(nullptr);
  rcu_idle_enter();
  stop_this_cpu(arg);
}

inline void take_down(secondary* s) {
  s->stop_call = call_single_data{};
  s->stop_call.func = leave_for_good;
  __smp_call_function_single(CPU, &s->stop_call, 0);
  for (int i = 0; i < 1000000 && cpu_online(CPU); ++i) zs_checkpoint();
  // CPU 1 waits in stop_this_cpu with the record still taken; nothing else
  // will run it.
  write_c0<CP0_CORE, 2>(read_c0<CP0_CORE, 2>() & ~1u);
  __atomic_fetch_and(&vodedav_booted_mask, ~(1u << CPU), __ATOMIC_RELAXED);
  cpu_callin_map.bits[0] &= ~(1u << CPU);
  cpu_sibling_setup_map.bits[0] &= ~(1u << CPU);
  cpu_sibling_map[CPU] = cpumask{};
  set_cpu_active(CPU, false);
  irq_regs[CPU] = nullptr;
  int cpu = CPU;
  // Its counter deltas and events go into the totals: the sums skip
  // offline CPUs.
  refresh_cpu_vm_stats(CPU);
  vm_events_fold_cpu(CPU);
  clockevents_notify(CE_NOTIFY_CPU_DEAD, &cpu);
  free_irq(MIPS_CPU_IRQ_BASE, nullptr);
  free_irq(MIPS_CPU_IRQ_BASE + 1, nullptr);
  zs_unpoison(to_kaddr(s->stack), THREAD_SIZE);
  free_pages(reinterpret_cast<unsigned long>(s->stack), STACK_ORDER);
  // Grace periods stop waiting for the stopped CPU. Left in, they would wait
  // for a forcing pass to see it offline, which needs ticks the tests do not
  // run; or for its idle count, which its stop inside an interrupt leaves
  // odd or even by chance.
  ktest::rcu_adopt_callbacks_of(CPU);
  ktest::rcu_forget_cpu(CPU);
}

}  // namespace zelvo::smp_ktest
