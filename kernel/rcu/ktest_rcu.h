// For kernel tests that take a CPU out of service again: this system never
// takes a CPU down, so nothing moves the callbacks such a CPU left queued.
// The test hands them to the calling CPU, where barriers reach them.
#pragma once

#include <asm/irqflags.h>

#include <zelvo/cpu.h>
#include <zelvo/kthread.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rcutree.h>

#include "tree.h"
#include "../ktest_tasks.h"

namespace zelvo::ktest {

// Prepares cpu's records as its bring-up does, for tests that start it by
// hand.
inline void rcu_prepare_cpu(int cpu) {
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) if (!rsp->cpu_data[cpu].dynticks) rcu_boot_init_percpu_data(cpu, rsp);
  rcu_cpu_notify(nullptr, CPU_UP_PREPARE, reinterpret_cast<void*>(uintptr_t(cpu)));
}

inline void rcu_adopt_callbacks_of(int cpu) {
  u32 flags = arch_local_irq_save();
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) {
    rcu_data* rdp = &rsp->cpu_data[cpu];
    if (!rdp->cb_tail[SEG_NEW]) continue;
    rcu_head* list = rdp->cb_head;
    *rdp->cb_tail[SEG_NEW] = nullptr;
    rdp->cb_head = nullptr;
    for (auto& tail : rdp->cb_tail) tail = &rdp->cb_head;
    rdp->cb_count = 0;
    rdp->lazy_count = 0;
    while (list) {
      rcu_head* next = list->next;
      rsp->queue_fn(list, list->func);
      list = next;
    }
  }
  arch_local_irq_restore(flags);
}

// Takes cpu out of the grace periods again once it stopped: later grace
// periods no longer wait for it, and one in progress counts it as
// quiescent. Left in, every later grace period would wait for the forcing
// pass to find it offline, which takes ticks that a test may never run.
inline void rcu_forget_cpu(int cpu) {
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) {
    rcu_data* rdp = &rsp->cpu_data[cpu];
    if (!rdp->leaf) continue;
    mutex_lock(&rsp->hotplug_mutex);
    u32 mask = rdp->cpu_bit;
    for (rcu_node* rnp = rdp->leaf; rnp; rnp = rnp->parent) {
      u32 flags = spin_lock_irqsave(&rnp->lock);
      rnp->qs_initial &= ~mask;
      bool emptied = !rnp->qs_initial;
      mask = rnp->parent_bit;
      spin_unlock_irqrestore(&rnp->lock, flags);
      if (!emptied) break;
    }
    mutex_unlock(&rsp->hotplug_mutex);
    u32 flags = spin_lock_irqsave(&rdp->leaf->lock);
    if (rdp->leaf->qs_waiting & rdp->cpu_bit) rcu_report_qs_rnp(rdp->cpu_bit, rsp, rdp->leaf, flags);
    else spin_unlock_irqrestore(&rdp->leaf->lock, flags);
  }
}

// Runs body (in a kernel thread) with each flavour's grace-period thread
// running and the softirq invoking callbacks, as after start-up, instead
// of the waiters driving grace periods and invoking callbacks themselves.
// The threads sleep on time, so a tick must run meanwhile. They are
// stopped again between grace periods, once every callback ran.
template <typename Body>
void with_gp_threads(Body body) {
  int was_fully_active = rcu_scheduler_fully_active;
  rcu_scheduler_really_started();
  rcu_spawn_gp_kthread();
  body();
  rcu_barrier_sched();
  rcu_barrier_bh();
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) {
    kthread_stop(rsp->gp_thread);
    rcu_node* root = rcu_get_root(rsp);
    u32 flags = spin_lock_irqsave(&root->lock);
    rsp->gp_thread = nullptr;
    spin_unlock_irqrestore(&root->lock, flags);
  }
  write_once(rcu_scheduler_fully_active, was_fully_active);
}

// A round of a test's driver loop (see run_in_thread) that also moves
// the grace periods on, as the grace-period threads and the softirq would
// after start-up: the driver between rounds is in a quiescent state, so
// it reports one for its CPU, takes the threads' next step and runs the
// callbacks that are ready. Without it callbacks queued by long runs
// (the radix-tree nodes of the swap cache, say) wait until somebody waits
// for a grace period, and the memory they hold never comes back.
inline void tick_and_pass_grace_periods() {
  tick_once();
  int cpu = smp_processor_id();
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) {
    if (rsp->gp_thread) continue;
    rcu_sched_qs(cpu);
    rcu_bh_qs(cpu);
    local_bh_disable();
    rcu_process_flavor(rsp, true);
    local_bh_enable();
    rcu_gp_drive_step(rsp);
  }
}

}  // namespace zelvo::ktest
