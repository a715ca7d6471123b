// The grace-period kernel thread of each flavour: it starts grace periods
// on request, runs the forcing passes that report idle and offline CPUs,
// and records the end of each grace period. Its steps are separate
// functions, so that a task waiting for a grace period before the threads
// exist can run them itself.
#include "tree.h"
#include <zelvo/mutex.h>

#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/kthread.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/smp.h>
#include <zelvo/timer.h>

#include <asm/irqflags.h>
#include <zelvo/seam_checkpoint.h>

namespace zelvo {

namespace {

constexpr u32 MAX_FQS_DELAY = 1000;

rcu_data* this_rdp(rcu_state* rsp) { return &rsp->cpu_data[smp_processor_id()]; }

// Forcing-pass tests: 1 when the CPU may be reported as quiescent.
bool dyntick_save_progress(rcu_data* rdp) {
  rdp->dynticks_snapshot = static_cast<u32>(atomic_read(&rdp->dynticks->idle_counter));
  return !(rdp->dynticks_snapshot & 1);
}

bool implicit_dynticks_qs(rcu_state* rsp, rcu_data* rdp) {
  u32 curr = static_cast<u32>(atomic_read(&rdp->dynticks->idle_counter));
  if (!(curr & 1) || static_cast<s32>(curr - rdp->dynticks_snapshot) >= 2) return true;
  if (!time_after(jiffies, rsp->gp_start_time + 2)) return false;
  return !cpu_online(rdp->cpu);
}

void force_qs_rnp(rcu_state* rsp, bool snapshot) {
  rcu_node* leaf = rsp->level_first[RCU_NUM_LVLS - 1];
  for (u32 n = 0; n < rsp->level_count[RCU_NUM_LVLS - 1]; ++n, ++leaf) {
    _cond_resched();
    u32 flags = spin_lock_irqsave(&leaf->lock);
    if (!rcu_gp_in_progress(rsp)) {
      spin_unlock_irqrestore(&leaf->lock, flags);
      return;
    }
    u32 mask = 0;
    for (int cpu = leaf->cpu_low; cpu <= leaf->cpu_high; ++cpu) {
      u32 bit = 1u << (cpu - leaf->cpu_low);
      if (!(leaf->qs_waiting & bit)) continue;
      rcu_data* rdp = &rsp->cpu_data[cpu];
      if (snapshot ? dyntick_save_progress(rdp) : implicit_dynticks_qs(rsp, rdp)) mask |= bit;
    }
    if (mask) rcu_report_qs_rnp(mask, rsp, leaf, flags);
    else spin_unlock_irqrestore(&leaf->lock, flags);
  }
}

u32 clamp_param(unsigned long* param, u32 low) {
  unsigned long j = read_once(*param);
  if (j > MAX_FQS_DELAY) j = MAX_FQS_DELAY;
  if (j < low) j = low;
  if (j != *param) write_once(*param, j);
  return static_cast<u32>(j);
}

}  // namespace

u32 rcu_first_fqs_delay() { return clamp_param(&jiffies_till_first_fqs, 0); }
u32 rcu_next_fqs_delay() { return clamp_param(&jiffies_till_next_fqs, 1); }

bool rcu_gp_init(rcu_state* rsp) {
  rcu_node* root = rcu_get_root(rsp);
  u32 flags = spin_lock_irqsave(&root->lock);
  write_once(rsp->gp_requests, 0u);
  if (rcu_gp_in_progress(rsp)) {
    spin_unlock_irqrestore(&root->lock, flags);
    return false;
  }
  rsp->gp_start_time = jiffies;
  write_once(rsp->gp_started, rsp->gp_started + 1);
  write_once(rsp->stall_deadline, static_cast<u32>(jiffies + rcu_jiffies_till_stall_check()));
  rsp->fqs_state = FQS_SNAPSHOT;
  spin_unlock_irqrestore(&root->lock, flags);

  mutex_lock(&rsp->hotplug_mutex);
  for (int n = 0; n < RCU_NUM_LVLS; ++n) {
    rcu_node* rnp = &rsp->nodes[n];
    flags = spin_lock_irqsave(&rnp->lock);
    WARN_ON_ONCE(rnp->qs_waiting);
    write_once(rnp->qs_waiting, rnp->qs_initial);  // read unlocked by root_reported
    write_once(rnp->gp_started, rsp->gp_started);
    WARN_ON_ONCE(rnp->gp_completed != rsp->gp_completed);
    write_once(rnp->gp_completed, rsp->gp_completed);
    rcu_data* rdp = this_rdp(rsp);
    if (rnp == rdp->leaf && rdp->cb_tail[SEG_NEW]) {
      __note_gp_end(rsp, rnp, rdp);
      if (rdp->seen_started != rnp->gp_started) {
        rdp->seen_started = rnp->gp_started;
        rdp->qs_passed = 0;
        rdp->qs_needed = !!(rnp->qs_waiting & rdp->cpu_bit);
      }
    }
    spin_unlock_irqrestore(&rnp->lock, flags);
    _cond_resched();
  }
  mutex_unlock(&rsp->hotplug_mutex);
  return true;
}

void rcu_gp_fqs(rcu_state* rsp) {
  rsp->fqs_count++;
  bool snapshot = rsp->fqs_state == FQS_SNAPSHOT;
  rsp->fqs_state = FQS_IMPLICIT;
  force_qs_rnp(rsp, snapshot);
  if (read_once(rsp->gp_requests) & GP_REQ_FORCE) {
    rcu_node* root = rcu_get_root(rsp);
    u32 flags = spin_lock_irqsave(&root->lock);
    write_once(rsp->gp_requests, rsp->gp_requests & ~u32{GP_REQ_FORCE});
    spin_unlock_irqrestore(&root->lock, flags);
  }
}

void rcu_gp_cleanup(rcu_state* rsp) {
  for (int n = 0; n < RCU_NUM_LVLS; ++n) {
    rcu_node* rnp = &rsp->nodes[n];
    u32 flags = spin_lock_irqsave(&rnp->lock);
    write_once(rnp->gp_completed, rsp->gp_started);
    spin_unlock_irqrestore(&rnp->lock, flags);
    _cond_resched();
  }
  rcu_node* root = rcu_get_root(rsp);
  u32 flags = spin_lock_irqsave(&root->lock);
  write_once(rsp->gp_completed, rsp->gp_started);
  if (cpu_needs_another_gp(rsp, this_rdp(rsp))) write_once(rsp->gp_requests, u32{GP_REQ_START});
  spin_unlock_irqrestore(&root->lock, flags);
}

namespace {

bool root_reported(rcu_state* rsp) { return !read_once(rcu_get_root(rsp)->qs_waiting); }

// Sleeps until a forcing request, the last report or the time-out; true
// when the time ran out.
bool wait_for_fqs(rcu_state* rsp, u32 j) {
  auto woken = [rsp] { return (read_once(rsp->gp_requests) & GP_REQ_FORCE) || root_reported(rsp); };
  waitqueue_entry wait;
  init_waitqueue_entry_autoremove(&wait);
  prepare_to_wait(&rsp->gp_wq, &wait, TASK_INTERRUPTIBLE);
  s32 left = 1;
  if (!woken()) left = schedule_timeout(static_cast<s32>(j));
  finish_wait(&rsp->gp_wq, &wait);
  return left == 0;
}

// A signal sent to the thread would keep its interruptible waits from
// sleeping: it is dropped.
void discard_signals() { flush_signals(get_current()); }

}  // namespace

bool rcu_gp_driver_trylock(rcu_state* rsp) { return atomic_cmpxchg(&rsp->gp_driver, 0, 1) == 0; }

void rcu_gp_driver_unlock(rcu_state* rsp) {
  smp_mb();  // the step's stores before the next driver's loads
  atomic_set(&rsp->gp_driver, 0);
}

namespace {

// The thread takes the flavour over from a waiter that may be in the
// middle of a step, sleeping in it: it waits for that step to end.
void gp_kthread_take_driver(rcu_state* rsp) {
  while (!rcu_gp_driver_trylock(rsp)) schedule_timeout_uninterruptible(1);
}

}  // namespace

int rcu_gp_kthread(void* arg) {
  auto* rsp = static_cast<rcu_state*>(arg);
  gp_kthread_take_driver(rsp);
  for (;;) {
    for (;;) {
      wait_event_interruptible(&rsp->gp_wq,
                               [rsp] { return (read_once(rsp->gp_requests) & GP_REQ_START) || kthread_should_stop(); });
      if ((read_once(rsp->gp_requests) & GP_REQ_START) && rcu_gp_init(rsp)) break;
      // Asked to stop between grace periods, with none requested: the
      // waiters drive the next ones themselves once the thread is gone.
      if (kthread_should_stop()) {
        rcu_gp_driver_unlock(rsp);
        return 0;
      }
      _cond_resched();
      discard_signals();
    }
    u32 j = rcu_first_fqs_delay();
    for (;;) {
      bool timed_out = wait_for_fqs(rsp, j);
      if (root_reported(rsp)) break;
      if (timed_out || (read_once(rsp->gp_requests) & GP_REQ_FORCE)) {
        rcu_gp_fqs(rsp);
        _cond_resched();
      } else {
        _cond_resched();
        discard_signals();
      }
      j = rcu_next_fqs_delay();
    }
    rcu_gp_cleanup(rsp);
  }
  return 0;
}

int rcu_spawn_gp_kthread() {
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) {
    task_struct* t = kthread_create_on_node(rcu_gp_kthread, rsp, -1, "%s", rsp->name);
    BUG_ON(IS_ERR(t));
    wake_up_process(t);
    rcu_node* root = rcu_get_root(rsp);
    u32 flags = spin_lock_irqsave(&root->lock);
    rsp->gp_thread = t;
    spin_unlock_irqrestore(&root->lock, flags);
  }
  return 0;
}
early_initcall(rcu_spawn_gp_kthread);

// ---- Forcing requests -----------------------------------------------------------

void force_quiescent_state(rcu_state* rsp) {
  rcu_node* rnp = this_rdp(rsp)->leaf;
  rcu_node* held = nullptr;
  for (; rnp; rnp = rnp->parent) {
    bool busy = (read_once(rsp->gp_requests) & GP_REQ_FORCE) || !spin_trylock(&rnp->fqs_lock);
    if (held) spin_unlock(&held->fqs_lock);
    if (busy) return;  // somebody else is asking already
    held = rnp;
  }
  rcu_node* root = rcu_get_root(rsp);
  u32 flags = spin_lock_irqsave(&root->lock);
  spin_unlock(&held->fqs_lock);
  if (rsp->gp_requests & GP_REQ_FORCE) {
    spin_unlock_irqrestore(&root->lock, flags);
    return;
  }
  write_once(rsp->gp_requests, rsp->gp_requests | GP_REQ_FORCE);
  spin_unlock_irqrestore(&root->lock, flags);
  wake_up(&rsp->gp_wq);
}

void rcu_sched_force_quiescent_state() { force_quiescent_state(&rcu_sched_state); }
void rcu_bh_force_quiescent_state() { force_quiescent_state(&rcu_bh_state); }
void rcu_force_quiescent_state() { force_quiescent_state(&rcu_sched_state); }

// ---- Waiting without the thread --------------------------------------------------

namespace {

void gp_drive_step_locked(rcu_state* rsp) {
  rcu_node* root = rcu_get_root(rsp);
  if (!rcu_gp_in_progress(rsp)) {
    // The start request that this CPU's softirq makes once the thread exists.
    u32 flags = spin_lock_irqsave(&root->lock);
    rcu_data* rdp = this_rdp(rsp);
    if (cpu_needs_another_gp(rsp, rdp)) {
      rcu_accelerate_cbs(rsp, root, rdp);
      write_once(rsp->gp_requests, rsp->gp_requests | GP_REQ_START);
    }
    bool start = rsp->gp_requests & GP_REQ_START;
    spin_unlock_irqrestore(&root->lock, flags);
    if (start) rcu_gp_init(rsp);
    return;
  }
  if (root_reported(rsp)) rcu_gp_cleanup(rsp);
  else rcu_gp_fqs(rsp);
}

}  // namespace

void rcu_gp_drive_step(rcu_state* rsp) {
  // The other driver (a waiter on the other CPU, or the thread) moves the
  // grace period on meanwhile: the caller's wait loop comes back.
  if (!rcu_gp_driver_trylock(rsp)) return;
  gp_drive_step_locked(rsp);
  rcu_gp_driver_unlock(rsp);
}

namespace {

// Runs on another CPU for a waiter that stands in for the grace-period
// thread: what that CPU's tick and RCU softirq would do there.
void rcu_drive_remote_cpu(void* arg) {
  rcu_check_callbacks(smp_processor_id(), 0);
  rcu_process_flavor(static_cast<rcu_state*>(arg), true);
}

// The other online CPUs that hold callbacks of the flavour get their share
// of the work run on them through a cross-CPU call.
void rcu_drive_other_cpus(rcu_state* rsp) {
  int self = smp_processor_id();
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
    if (cpu == self || !cpu_online(cpu) || !read_once(rsp->cpu_data[cpu].cb_head)) continue;
    smp_call_function_single(cpu, rcu_drive_remote_cpu, rsp, 1);
  }
}

}  // namespace

void rcu_wait_for_completion(rcu_state* rsp, completion* done) {
  while (!try_wait_for_completion(done)) {
    if (read_once(rsp->gp_thread)) {
      wait_for_completion(done);
      return;
    }
    // No grace-period thread yet (early start-up, the kernel tests): the
    // waiter is in a quiescent state on its CPU, runs its CPU's softirq
    // work for the flavour, that of other CPUs holding callbacks, and the
    // thread's next step, and lets the other CPU run.
    int cpu = smp_processor_id();
    rcu_sched_qs(cpu);
    rcu_bh_qs(cpu);
    local_bh_disable();
    rcu_process_flavor(rsp, true);
    local_bh_enable();
    rcu_drive_other_cpus(rsp);
    rcu_gp_drive_step(rsp);
    checkpoint();
  }
}

}  // namespace zelvo
