// The scheduler core: run queues, the switch between tasks, wake-ups, the
// placement of new tasks and the per-tick work.
#include "sched.h"

#include <asm/mmu_context.h>
#include <zelvo/racy.h>
#include <zelvo/bug.h>
#include <zelvo/blkdev.h>
#include <zelvo/mm.h>
#include <zelvo/pid.h>
#include <zelvo/signal_struct.h>
#include <zelvo/kernel.h>
#include <zelvo/preempt.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/sched_clock.h>
#include <zelvo/smp.h>
#include <zelvo/workqueue.h>

#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <asm/switch_to.h>

namespace zelvo {

rq runqueues[NR_CPUS];
int scheduler_running;
u32 calc_load_update;

// Set in the preempt count while a rescheduling point runs the scheduler:
// the current task is then not dequeued, whatever its state.
inline constexpr u32 PREEMPT_ACTIVE = 0x10000000;

const u32 prio_to_weight[40] = {
    88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916, 9548, 7620, 6100, 4904,
    3906,  3121,  2501,  1991,  1586,  1277,  1024,  820,   655,   526,   423,   335,  272,  215,
    172,   137,   110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};

const u32 prio_to_wmult[40] = {
    48388,     59856,     76040,     92818,     118348,    147320,    184698,    229616,
    287308,    360437,    449829,    563644,    704093,    875809,    1099582,   1376151,
    1717300,   2157191,   2708050,   3363326,   4194304,   5237765,   6557202,   8165337,
    10153587,  12820798,  15790321,  19976592,  24970740,  31350126,  39045157,  49367440,
    61356676,  76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};

rq* this_rq() { return cpu_rq(smp_processor_id()); }

void set_load_weight(task_struct* p) {
  int prio = p->static_prio - MAX_RT_PRIO;
  load_weight* load = &p->se.load;
  if (p->policy == SCHED_IDLE) {
    load->weight = WEIGHT_IDLEPRIO;
    load->inv_weight = WMULT_IDLEPRIO;
    return;
  }
  load->weight = prio_to_weight[prio];
  load->inv_weight = prio_to_wmult[prio];
}

// ---- Run-queue locking ------------------------------------------------------

rq* __task_rq_lock(task_struct* p) {
  for (;;) {
    rq* rq = task_rq(p);
    _raw_spin_lock(&rq->lock);
    if (rq == task_rq(p)) return rq;
    spin_unlock(&rq->lock);
  }
}

rq* task_rq_lock(task_struct* p, u32* flags) {
  for (;;) {
    *flags = _raw_spin_lock_irqsave(&p->pi_lock);
    rq* rq = task_rq(p);
    _raw_spin_lock(&rq->lock);
    if (rq == task_rq(p)) return rq;
    spin_unlock(&rq->lock);
    _raw_spin_unlock_irqrestore(&p->pi_lock, *flags);
  }
}

void task_rq_unlock(rq* rq, task_struct* p, u32 flags) {
  spin_unlock(&rq->lock);
  _raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

// Both run queues, lower address first; interrupts are off.
void double_rq_lock(rq* a, rq* b) {
  if (a == b) {
    _raw_spin_lock(&a->lock);
  } else if (a < b) {
    _raw_spin_lock(&a->lock);
    _raw_spin_lock(&b->lock);
  } else {
    _raw_spin_lock(&b->lock);
    _raw_spin_lock(&a->lock);
  }
}

void double_rq_unlock(rq* a, rq* b) {
  spin_unlock(&a->lock);
  if (a != b) spin_unlock(&b->lock);
}

// ---- Clock and queueing -----------------------------------------------------

void update_rq_clock(rq* rq) {
  if (rq->skip_clock_update > 0) return;
  u64 now = sched_clock_cpu(rq->cpu);
  rq->clock_task += now - rq->clock;
  rq->clock = now;
}

void enqueue_task(rq* rq, task_struct* p, int flags) {
  update_rq_clock(rq);
  p->sched_class->enqueue_task(rq, p, flags);
}

void dequeue_task(rq* rq, task_struct* p, int flags) {
  update_rq_clock(rq);
  p->sched_class->dequeue_task(rq, p, flags);
}

static bool contributes_to_load(const task_struct* p) {
  return (task_state(p) & TASK_UNINTERRUPTIBLE) && !(p->flags & TASK_F_FREEZING);
}

void activate_task(rq* rq, task_struct* p, int flags) {
  if (contributes_to_load(p)) rq->nr_uninterruptible--;
  enqueue_task(rq, p, flags);
}

void deactivate_task(rq* rq, task_struct* p, int flags) {
  if (contributes_to_load(p)) rq->nr_uninterruptible++;
  dequeue_task(rq, p, flags);
}

// ---- Preemption -------------------------------------------------------------

void resched_task(task_struct* p) {
  BUG_ON(!spin_is_locked(&task_rq(p)->lock));
  if (test_tsk_need_resched(p)) return;
  set_tsk_need_resched(p);
  int cpu = task_cpu(p);
  if (cpu == smp_processor_id()) return;
  smp_mb();
  smp_send_reschedule(cpu);
}

void resched_cpu(int cpu) {
  rq* rq = cpu_rq(cpu);
  u32 flags = arch_local_irq_save();
  if (_raw_spin_trylock(&rq->lock)) {
    resched_task(rq->curr);
    spin_unlock(&rq->lock);
  }
  arch_local_irq_restore(flags);
}

void check_preempt_curr(rq* rq, task_struct* p, int flags) {
  if (p->sched_class == rq->curr->sched_class) {
    rq->curr->sched_class->check_preempt_curr(rq, p, flags);
  } else {
    for (const sched_class* c = &stop_sched_class; c; c = c->next) {
      if (c == rq->curr->sched_class) break;
      if (c == p->sched_class) {
        resched_task(rq->curr);
        break;
      }
    }
  }
  if (rq->curr->on_rq && test_tsk_need_resched(rq->curr)) rq->skip_clock_update = 1;
}

void kick_process(task_struct* p) {
  int cpu = task_cpu(p);
  if (cpu != smp_processor_id() && task_curr(p)) smp_send_reschedule(cpu);
}

int task_curr(const task_struct* p) { return cpu_rq(task_cpu(p))->curr == p; }

int idle_cpu(int cpu) {
  rq* rq = cpu_rq(cpu);
  // A hint for the balancer, read without the runqueue's lock.
  if (racy_read(rq->curr) != rq->idle) return 0;
  if (racy_read(rq->nr_running)) return 0;
  return __atomic_load_n(&rq->wake_list, __ATOMIC_RELAXED) == nullptr;
}

task_struct* idle_task(int cpu) { return cpu_rq(cpu)->idle; }

// ---- CPU placement ----------------------------------------------------------

unsigned long wait_task_inactive(task_struct* p, long match_state) {
  for (;;) {
    // Off the processor first: it may still be switching away.
    while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE)) {
      if (match_state && task_state(p) != match_state) return 0;
      checkpoint();
    }
    u32 flags;
    rq* rq = task_rq_lock(p, &flags);
    bool running = task_running(rq, p);
    bool queued = p->on_rq;
    unsigned long ncsw = 0;
    if (!match_state || task_state(p) == match_state) ncsw = p->nvcsw | 0x80000000ul;
    task_rq_unlock(rq, p, flags);
    if (!ncsw) return 0;
    if (running) continue;
    if (queued) {
      // Runnable again: give it time to run and sleep once more.
      set_current_state(TASK_UNINTERRUPTIBLE);
      schedule_timeout(1);
      continue;
    }
    return ncsw;
  }
}

static int select_task_rq(task_struct* p, int sd_flags, int wake_flags) {
  int cpu = p->sched_class->select_task_rq(p, sd_flags, wake_flags);
  if (!cpumask_test_cpu(cpu, &p->cpus_allowed) || !cpu_online(cpu)) cpu = select_fallback_rq(task_cpu(p), p);
  return cpu;
}

// ---- Wake-up ----------------------------------------------------------------

static void ttwu_do_wakeup(rq* rq, task_struct* p, int wake_flags) {
  check_preempt_curr(rq, p, wake_flags);
  __set_task_state(p, TASK_RUNNING);
  if (p->sched_class->task_woken) p->sched_class->task_woken(rq, p);
  if (rq->idle_stamp) {
    u64 delta = rq->clock - rq->idle_stamp;
    u64 max = 2 * 500000ull;
    if (delta > max) {
      rq->avg_idle = max;
    } else {
      s64 diff = static_cast<s64>(delta - rq->avg_idle);
      rq->avg_idle += static_cast<u64>(diff >> 3);
    }
    rq->idle_stamp = 0;
  }
}

static void ttwu_do_activate(rq* rq, task_struct* p) {
  if (p->sched_contributes_to_load) rq->nr_uninterruptible--;
  activate_task(rq, p, ENQ_WAKEUP | ENQ_WAKING);
  p->on_rq = 1;
  // A workqueue worker that wakes counts as running in its pool again.
  if (p->flags & TASK_F_WQ_WORKER) wq_worker_waking_up(p, cpu_of(rq));
  ttwu_do_wakeup(rq, p, 0);
}

// Pushes p on cpu's lock-free wake list; the first entry raises the
// reschedule interrupt, whose handler (scheduler_ipi) activates the list.
static void ttwu_queue_remote(task_struct* p, int cpu) {
  rq* rq = cpu_rq(cpu);
  task_struct* first = __atomic_load_n(&rq->wake_list, __ATOMIC_RELAXED);
  do {
    p->wake_entry = first;
  } while (!__atomic_compare_exchange_n(&rq->wake_list, &first, p, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
  if (!first) smp_send_reschedule(cpu);
}

static void ttwu_queue(task_struct* p, int cpu) {
  if (sd_llc_id[smp_processor_id()] != sd_llc_id[cpu]) {
    ttwu_queue_remote(p, cpu);
    return;
  }
  rq* rq = cpu_rq(cpu);
  _raw_spin_lock(&rq->lock);
  ttwu_do_activate(rq, p);
  spin_unlock(&rq->lock);
}

void scheduler_ipi() {
  rq* rq = this_rq();
  if (!__atomic_load_n(&rq->wake_list, __ATOMIC_RELAXED)) return;
  task_struct* list = __atomic_exchange_n(&rq->wake_list, nullptr, __ATOMIC_ACQUIRE);
  // The list is newest first; wake in the order the wakers queued.
  task_struct* ordered = nullptr;
  while (list) {
    task_struct* next = list->wake_entry;
    list->wake_entry = ordered;
    ordered = list;
    list = next;
  }
  _raw_spin_lock(&rq->lock);
  for (task_struct* p = ordered; p;) {
    task_struct* next = p->wake_entry;
    ttwu_do_activate(rq, p);
    p = next;
  }
  spin_unlock(&rq->lock);
}

// The queued case: p never left its run queue (it was woken before it got
// to sleep), or it is the boot task running as its CPU's idle task without
// being queued (before rest_init makes it one), which only needs its state.
// Any other task that is its CPU's current one but not queued is half-way
// through schedule: dequeued, with the run-queue lock dropped (idle
// balancing) before the switch away from it. Marking it running would let
// that switch leave it off every queue for good, so it takes the full
// wake-up, which waits for the switch and queues it.
static bool ttwu_remote(task_struct* p, int wake_flags) {
  rq* rq = __task_rq_lock(p);
  bool done = false;
  if (p->on_rq) {
    ttwu_do_wakeup(rq, p, wake_flags);
    done = true;
  } else if (rq->curr == p && rq->idle == p) {
    __set_task_state(p, TASK_RUNNING);
    done = true;
  }
  spin_unlock(&rq->lock);
  return done;
}

// Wakes p, a sleeping task of this CPU, from inside the scheduler with the
// run queue locked (for the workqueue hook below). The run-queue lock is
// not dropped, so p's wake-up lock can only be tried: whoever holds it is
// waking p already.
static void try_to_wake_up_local(rq* rq, task_struct* p) {
  if (p == rq->curr || task_cpu(p) != cpu_of(rq)) return;
  if (!_raw_spin_trylock(&p->pi_lock)) return;
  if (task_state(p) & TASK_NORMAL) {
    if (!p->on_rq) {
      // As try_to_wake_up does, on this CPU's queue.
      p->sched_contributes_to_load = contributes_to_load(p);
      __set_task_state(p, TASK_WAKING);
      if (p->sched_class->task_waking) p->sched_class->task_waking(p);
      ttwu_do_activate(rq, p);
    } else {
      ttwu_do_wakeup(rq, p, 0);
    }
  }
  spin_unlock(&p->pi_lock);
}

int try_to_wake_up(task_struct* p, u32 state, int wake_flags) {
  smp_mb();
  u32 flags = _raw_spin_lock_irqsave(&p->pi_lock);
  if (!(static_cast<u32>(task_state(p)) & state)) {
    _raw_spin_unlock_irqrestore(&p->pi_lock, flags);
    return 0;
  }
  if (!p->sched_class) {
    // A task the scheduler does not run (a CPU's boot task before sched_init
    // takes it over) is not queued anywhere: it polls its state.
    __set_task_state(p, TASK_RUNNING);
    _raw_spin_unlock_irqrestore(&p->pi_lock, flags);
    return 1;
  }
  if (ttwu_remote(p, wake_flags)) {
    _raw_spin_unlock_irqrestore(&p->pi_lock, flags);
    return 1;
  }
  // The switch away from p may still be completing on another CPU.
  while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE)) checkpoint();
  p->sched_contributes_to_load = contributes_to_load(p);
  __set_task_state(p, TASK_WAKING);
  if (p->sched_class->task_waking) p->sched_class->task_waking(p);
  int cpu = select_task_rq(p, SDF_BALANCE_WAKE, wake_flags);
  if (task_cpu(p) != cpu) set_task_cpu(p, cpu);
  ttwu_queue(p, cpu);
  _raw_spin_unlock_irqrestore(&p->pi_lock, flags);
  return 1;
}

int wake_up_process(task_struct* p) {
  // The task may be changing its own state on the other CPU meanwhile.
  if (task_state(p) & (__TASK_STOPPED | __TASK_TRACED)) warn_slowpath_null(__FILE__, __LINE__);
  return try_to_wake_up(p, TASK_NORMAL, 0);
}

int wake_up_state(task_struct* p, u32 state) { return try_to_wake_up(p, state, 0); }

// ---- New tasks --------------------------------------------------------------

// The scheduling fields a new or idle task starts with; its stack gets its
// end mark, which every later call into the scheduler checks.
static void __sched_fork(task_struct* p) {
  mark_stack_end(p);
  p->on_rq = 0;
  p->se.on_rq = 0;
  p->se.exec_start = 0;
  p->se.sum_exec_runtime = 0;
  p->se.prev_sum_exec_runtime = 0;
  p->se.nr_migrations = 0;
  p->se.vruntime = 0;
  INIT_LIST_HEAD(&p->se.group_node);
  RB_CLEAR_NODE(&p->se.run_node);
  INIT_LIST_HEAD(&p->rt.run_list);
}

void sched_fork(task_struct* p) {
  __sched_fork(p);
  __set_task_state(p, TASK_RUNNING);
  p->prio = get_current()->normal_prio;
  if (p->sched_reset_on_fork) {
    if (task_has_rt_policy(p)) {
      p->policy = SCHED_NORMAL;
      p->static_prio = NICE_TO_PRIO(0);
      p->rt_priority = 0;
    } else if (PRIO_TO_NICE(p->static_prio) < 0) {
      p->static_prio = NICE_TO_PRIO(0);
    }
    p->prio = p->normal_prio = p->static_prio;
    set_load_weight(p);
    p->sched_reset_on_fork = 0;
  }
  if (!rt_prio(p->prio)) p->sched_class = &fair_sched_class;
  if (p->sched_class->task_fork) p->sched_class->task_fork(p);
  u32 flags = _raw_spin_lock_irqsave(&p->pi_lock);
  set_task_cpu(p, smp_processor_id());
  _raw_spin_unlock_irqrestore(&p->pi_lock, flags);
  p->on_cpu = 0;
  plist_node_init(&p->pushable_tasks, MAX_PRIO);
}

void wake_up_new_task(task_struct* p) {
  u32 flags = _raw_spin_lock_irqsave(&p->pi_lock);
  set_task_cpu(p, select_task_rq(p, SDF_BALANCE_FORK, 0));
  rq* rq = __task_rq_lock(p);
  activate_task(rq, p, 0);
  p->on_rq = 1;
  check_preempt_curr(rq, p, WAKE_F_FORK);
  if (p->sched_class->task_woken) p->sched_class->task_woken(rq, p);
  task_rq_unlock(rq, p, flags);
}

// ---- The switch -------------------------------------------------------------

// The address space a kernel thread borrowed is given back once the switch
// away from it is complete.
static void finish_task_switch(rq* rq, task_struct* prev) {
  mm_struct* mm = rq->prev_mm;
  rq->prev_mm = nullptr;
  long prev_state = task_state(prev);
  smp_mb();
  __atomic_store_n(&prev->on_cpu, 0, __ATOMIC_RELEASE);
  arch_local_irq_enable();
  if (mm) mmdrop(mm);
  if (prev_state == TASK_DEAD) put_task_struct(prev);
}

static void post_schedule(rq* rq) {
  if (!rq->post_schedule) return;
  u32 flags = _raw_spin_lock_irqsave(&rq->lock);
  if (rq->curr->sched_class->post_schedule) rq->curr->sched_class->post_schedule(rq);
  _raw_spin_unlock_irqrestore(&rq->lock, flags);
  rq->post_schedule = 0;
}

void schedule_tail(task_struct* prev) {
  rq* rq = this_rq();
  finish_task_switch(rq, prev);
  post_schedule(rq);
  // A thread started with CLONE_CHILD_SETTID finds its id stored; an
  // address it cannot write is skipped.
  task_struct* self = get_current();
  if (self->set_child_tid) put_user(pid_vnr(task_pid(self)), self->set_child_tid);
}

// Switches this CPU from prev to next; runs the run-queue lock held with
// interrupts off, returns in next's context with interrupts on.
static void context_switch(rq* rq, task_struct* prev, task_struct* next) {
  __atomic_store_n(&next->on_cpu, 1, __ATOMIC_RELAXED);
  spin_unlock(&rq->lock);
  mm_struct* oldmm = prev->active_mm;
  // A kernel thread borrows the address space that is loaded, with a
  // reference; a user task's own is loaded.
  if (!next->mm) {
    next->active_mm = oldmm;
    if (oldmm) atomic_inc(&oldmm->mm_count);
  } else {
    switch_address_space(oldmm, next->mm);
  }
  if (!prev->mm) {
    prev->active_mm = nullptr;
    rq->prev_mm = oldmm;
  }
  int used_fpu = test_and_clear_ti_thread_flag(task_thread_info(prev), TIF_USEDFPU);
  prev = resume(prev, next, task_thread_info(next), used_fpu);
  finish_task_switch(this_rq(), prev);
}


static task_struct* pick_next_task(rq* rq) {
  if (rq->nr_running == rq->cfs.h_nr_running) {
    task_struct* p = fair_sched_class.pick_next_task(rq);
    if (p) return p;
  }
  for (const sched_class* c = &stop_sched_class; c; c = c->next) {
    task_struct* p = c->pick_next_task(rq);
    if (p) return p;
  }
  BUG();
}

static void __schedule() {
  for (;;) {
    int cpu = smp_processor_id();
    rq* rq = cpu_rq(cpu);
    task_struct* prev = rq->curr;
    check_stack_end(prev);
    if ((preempt_count() & ~PREEMPT_ACTIVE) && !prev->exit_state) __schedule_bug(prev);
    rcu_note_context_switch(cpu);
    _raw_spin_lock_irq(&rq->lock);
    unsigned long* switch_count = &prev->nivcsw;
    if (task_state(prev) && !(preempt_count() & PREEMPT_ACTIVE)) {
      if (signal_pending_state(task_state(prev), prev)) {
        __set_task_state(prev, TASK_RUNNING);
      } else {
        // A task that is not queued (the boot task before it becomes the
        // idle task) has nothing to dequeue: it stays on the CPU and its
        // caller tests its condition again. The idle class's dequeue is its
        // report of an idle task that tried to sleep.
        if (prev->on_rq || prev->sched_class == &idle_sched_class) deactivate_task(rq, prev, DEQ_SLEEP);
        prev->on_rq = 0;
        // A workqueue worker that blocks may leave its pool without a
        // running worker: the pool names an idle one to wake here.
        if (prev->flags & TASK_F_WQ_WORKER) {
          task_struct* to_wakeup = wq_worker_sleeping(prev, cpu);
          if (to_wakeup) try_to_wake_up_local(rq, to_wakeup);
        }
      }
      switch_count = &prev->nvcsw;
    }
    if (prev->sched_class->pre_schedule) prev->sched_class->pre_schedule(rq, prev);
    if (!rq->nr_running) idle_balance(cpu, rq);
    if ((prev->on_rq && rq->skip_clock_update <= 0) || rq->skip_clock_update < 0) update_rq_clock(rq);
    prev->sched_class->put_prev_task(rq, prev);
    task_struct* next = pick_next_task(rq);
    clear_tsk_need_resched(prev);
    rq->skip_clock_update = 0;
    if (next != prev) {
      rq->nr_switches++;
      rq->curr = next;
      ++*switch_count;
      context_switch(rq, prev, next);
      rq = this_rq();
    } else {
      spin_unlock_irq(&rq->lock);
    }
    post_schedule(rq);
    if (!need_resched()) return;
  }
}

// Code that the scheduler does not run (before sched_init, or on a CPU
// whose run queue has no idle task yet) cannot switch: it passes a check
// point instead, where the board may run the other CPU, and its caller tests
// its wake-up condition again.
static bool scheduler_runs_here() {
  if (!scheduler_running) return false;
  rq* rq = this_rq();
  return rq->idle && rq->curr == get_current();
}

void schedule() {
  if (!scheduler_runs_here()) {
    checkpoint();
    return;
  }
  // A task going to sleep hands the block requests it holds back to their
  // queues first, so that nobody waits on I/O it has not submitted.
  task_struct* tsk = get_current();
  if (task_state(tsk) && tsk->plug) blk_schedule_flush_plug(tsk);
  __schedule();
}

void schedule_preempt_disabled() { schedule(); }

// ---- Tick -------------------------------------------------------------------

static void update_cpu_load(rq* rq) {
  u32 this_load = rq->load.weight;
  rq->last_load_update_tick = jiffies;
  rq->nr_load_updates++;
  rq->cpu_load[0] = this_load;
  for (int i = 1; i < 5; ++i) {
    u32 scale = 1u << i;
    u32 old = rq->cpu_load[i];
    u32 next = this_load;
    if (next > old) next += scale - 1;
    rq->cpu_load[i] = static_cast<u32>((u64{old} * (scale - 1) + next) >> i);
  }
}

void scheduler_tick() {
  if (!scheduler_runs_here()) return;
  int cpu = smp_processor_id();
  rq* rq = cpu_rq(cpu);
  task_struct* curr = rq->curr;
  _raw_spin_lock(&rq->lock);
  update_rq_clock(rq);
  update_cpu_load(rq);
  sched_avg_update(rq);
  calc_load_account_active(rq);
  curr->sched_class->task_tick(rq, curr, 0);
  spin_unlock(&rq->lock);
  rq->idle_balance = static_cast<u8>(idle_cpu(cpu));
  trigger_load_balance(rq, cpu);
}

// ---- Rescheduling points ----------------------------------------------------

static bool should_resched() { return need_resched() && !(preempt_count() & PREEMPT_ACTIVE); }

static void __cond_resched() {
  preempt_count_add(PREEMPT_ACTIVE);
  __schedule();
  preempt_count_sub(PREEMPT_ACTIVE);
}

int _cond_resched() {
  if (!should_resched() || !scheduler_runs_here()) return 0;
  __cond_resched();
  return 1;
}

int __cond_resched_lock(spinlock* lock) {
  if (!should_resched() || !scheduler_runs_here()) return 0;
  spin_unlock(lock);
  __cond_resched();
  _raw_spin_lock(lock);
  return 1;
}

int __cond_resched_softirq() {
  BUG_ON(!(preempt_count() & SOFTIRQ_MASK));
  if (!should_resched() || !scheduler_runs_here()) return 0;
  local_bh_enable_ip(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  __cond_resched();
  local_bh_disable();
  return 1;
}

void do_sched_yield() {
  rq* rq = this_rq();
  _raw_spin_lock_irq(&rq->lock);
  if (rq->curr->sched_class->yield_task) rq->curr->sched_class->yield_task(rq);
  spin_unlock(&rq->lock);
  schedule();
}

void yield() {
  __set_current_state(TASK_RUNNING);
  if (!scheduler_runs_here()) {
    checkpoint();
    return;
  }
  do_sched_yield();
}

int yield_to(task_struct* p, bool preempt) {
  task_struct* curr = get_current();
  u32 flags = arch_local_irq_save();
  rq* rq = this_rq();
  struct rq* p_rq;
  for (;;) {
    p_rq = task_rq(p);
    if (rq->nr_running == 1 && p_rq->nr_running == 1) {
      arch_local_irq_restore(flags);
      return -3;
    }
    double_rq_lock(rq, p_rq);
    if (task_rq(p) == p_rq) break;
    double_rq_unlock(rq, p_rq);
  }
  bool yielded = false;
  if (curr->sched_class->yield_to_task && p->sched_class == curr->sched_class && !task_running(p_rq, p) &&
      task_state(p) == TASK_RUNNING) {
    yielded = curr->sched_class->yield_to_task(rq, p, preempt);
    if (yielded && preempt && rq != p_rq) resched_task(p_rq->curr);
  }
  double_rq_unlock(rq, p_rq);
  arch_local_irq_restore(flags);
  if (yielded) schedule();
  return yielded;
}

void io_schedule() {
  rq* rq = this_rq();
  atomic_inc(&rq->nr_iowait);
  task_struct* curr = get_current();
  curr->in_iowait = 1;
  schedule();
  curr->in_iowait = 0;
  atomic_dec_return(&rq->nr_iowait);
}

s32 io_schedule_timeout(s32 timeout) {
  rq* rq = this_rq();
  atomic_inc(&rq->nr_iowait);
  task_struct* curr = get_current();
  curr->in_iowait = 1;
  s32 ret = schedule_timeout(timeout);
  curr->in_iowait = 0;
  atomic_dec_return(&rq->nr_iowait);
  return ret;
}

// ---- Boot -------------------------------------------------------------------

void init_idle(task_struct* idle, int cpu) {
  rq* rq = cpu_rq(cpu);
  u32 flags = _raw_spin_lock_irqsave(&rq->lock);
  __sched_fork(idle);
  __set_task_state(idle, TASK_RUNNING);
  idle->se.exec_start = sched_clock();
  cpumask one{};
  one.bits[cpu / 32] = 1u << (cpu % 32);
  do_set_cpus_allowed(idle, &one);
  task_thread_info(idle)->cpu = static_cast<u32>(cpu);
  rq->curr = rq->idle = idle;
  idle->on_cpu = 1;
  _raw_spin_unlock_irqrestore(&rq->lock, flags);
  task_thread_info(idle)->preempt_count = 0;
  idle->sched_class = &idle_sched_class;
  snprintf(idle->comm, sizeof(idle->comm), "%s/%d", "swapper", cpu);
}

void init_idle_bootup_task(task_struct* idle) { idle->sched_class = &idle_sched_class; }

void sched_set_stop_task(int cpu, task_struct* stop) {
  rq* rq = cpu_rq(cpu);
  task_struct* old_stop = rq->stop;
  if (stop) {
    // FIFO priority 99, set without permission checks.
    stop->policy = SCHED_FIFO;
    stop->rt_priority = MAX_USER_RT_PRIO - 1;
    stop->normal_prio = stop->prio = MAX_RT_PRIO - 1 - static_cast<int>(stop->rt_priority);
    set_load_weight(stop);
    stop->sched_class = &stop_sched_class;
  }
  rq->stop = stop;
  if (old_stop) old_stop->sched_class = &rt_sched_class;
}

static void init_rq(int cpu) {
  rq* rq = cpu_rq(cpu);
  spin_lock_init(&rq->lock);
  rq->nr_running = 0;
  rq->calc_load_active = 0;
  rq->calc_load_update = jiffies + 5001;
  init_cfs_rq(&rq->cfs);
  init_rt_rq(&rq->rt, rq);
  rq->rt.rt_runtime = def_rt_bandwidth.rt_runtime;
  for (u32& load : rq->cpu_load) load = 0;
  rq->last_load_update_tick = jiffies;
  rq->sd = nullptr;
  rq->rd = nullptr;
  rq->cpu_power = 1024;
  rq->post_schedule = 0;
  rq->active_balance = 0;
  rq->push_cpu = 0;
  rq->online = 0;
  rq->idle_stamp = 0;
  rq->next_balance = jiffies;
  rq->cpu = cpu;
  rq->avg_idle = 2 * 500000;
  INIT_LIST_HEAD(&rq->cfs_tasks);
  rq_attach_root(rq, &def_root_domain);
  atomic_set(&rq->nr_iowait, 0);
}

// Start-up: from here on the boot task is a normal (fair) task running on
// the boot CPU, which has it as its idle task until rest_init makes it one.
void sched_init() {
  calc_load_update = jiffies + 5001;
  atomic_set(&def_root_domain.refcount, 1);
  cpupri_init(&def_root_domain.cpupri);
  init_rt_bandwidth(&def_rt_bandwidth, global_rt_period(), global_rt_runtime());
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) init_rq(cpu);
  task_struct* boot = get_current();
  current_thread_info()->task = boot;
  boot->usage = 2;
  // The boot task is a normal task of nice 0 that may run on every CPU.
  boot->policy = SCHED_NORMAL;
  boot->prio = boot->static_prio = boot->normal_prio = DEFAULT_PRIO;
  set_load_weight(boot);
  plist_head_init(&boot->pi_waiters);
  init_idle(boot, smp_processor_id());
  boot->sched_class = &fair_sched_class;
  init_sched_fair_class();
  scheduler_running = 1;
}

// ---- Priority inheritance ---------------------------------------------------

void check_class_changed(rq* rq, task_struct* p, const sched_class* prev_class, int oldprio) {
  if (prev_class != p->sched_class) {
    if (prev_class->switched_from) prev_class->switched_from(rq, p);
    p->sched_class->switched_to(rq, p);
  } else if (oldprio != p->prio) {
    p->sched_class->prio_changed(rq, p, oldprio);
  }
}

// Sets the effective priority that the real-time mutexes computed for p,
// moving it between the real-time and fair classes as the priority says.
// The caller holds p's pi_lock with interrupts off.
void rt_mutex_setprio(task_struct* p, int prio) {
  BUG_ON(prio < 0 || prio > MAX_PRIO);
  rq* rq = __task_rq_lock(p);
  if (p == rq->idle) {
    WARN_ON(p != rq->curr);
    WARN_ON(p->pi_blocked_on);
    spin_unlock(&rq->lock);
    return;
  }
  int oldprio = p->prio;
  const sched_class* prev_class = p->sched_class;
  bool on_rq = p->on_rq;
  bool running = rq->curr == p;
  if (on_rq) dequeue_task(rq, p, 0);
  if (running) p->sched_class->put_prev_task(rq, p);
  p->sched_class = rt_prio(prio) ? &rt_sched_class : &fair_sched_class;
  p->prio = prio;
  if (running) p->sched_class->set_curr_task(rq);
  if (on_rq) enqueue_task(rq, p, oldprio < prio ? ENQ_HEAD : 0);
  check_class_changed(rq, p, prev_class, oldprio);
  spin_unlock(&rq->lock);
}

}  // namespace zelvo
