// The real-time class: FIFO and round-robin tasks in 100 priority lists per
// CPU, the most important first; round-robin tasks rotate within their list.
// Each queue's real-time run time is accounted against its bandwidth.
// Across CPUs, surplus tasks of an overloaded queue are pushed to a CPU
// running less important work, or pulled by a CPU whose priority drops.
#include "sched.h"

#include <zelvo/smp.h>
#include <zelvo/jiffies.h>
#include <zelvo/signal_struct.h>

#include <zelvo/sched_cputime.h>
#include <zelvo/bitmap.h>
#include <zelvo/bug.h>
#include <zelvo/printk.h>

namespace zelvo {

u32 sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;
u32 sched_rr_timeslice = 100;
namespace {

inline task_struct* rt_task_of(sched_rt_entity* rt_se) { return container_of(rt_se, task_struct, rt); }
inline rq* rq_of_rt_rq(rt_rq* rt) { return container_of(rt, rq, rt); }
inline bool on_rt_rq(const sched_rt_entity* rt_se) { return !list_empty(&rt_se->run_list); }

int sched_find_first_bit(const u32* bitmap) {
  for (int w = 0; w < 4; ++w)
    if (bitmap[w]) return w * 32 + __builtin_ctz(bitmap[w]);
  return MAX_RT_PRIO;
}

// ---- Overload and pushable tasks ----

void rt_set_overload(rq* rq) {
  if (!rq->online) return;
  __set_bit(static_cast<u32>(rq->cpu), rq->rd->rto_mask.bits);
  smp_mb();
  atomic_inc(&rq->rd->rto_count);
}

void rt_clear_overload(rq* rq) {
  if (!rq->online) return;
  atomic_dec_return(&rq->rd->rto_count);
  __clear_bit(static_cast<u32>(rq->cpu), rq->rd->rto_mask.bits);
}

void update_rt_migration(rt_rq* rt) {
  if (rt->rt_nr_migratory && rt->rt_nr_total > 1) {
    if (!rt->overloaded) {
      rt_set_overload(rq_of_rt_rq(rt));
      rt->overloaded = 1;
    }
  } else if (rt->overloaded) {
    rt_clear_overload(rq_of_rt_rq(rt));
    rt->overloaded = 0;
  }
}

void enqueue_pushable_task(rq* rq, task_struct* p) {
  plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
  plist_node_init(&p->pushable_tasks, p->prio);
  plist_add(&p->pushable_tasks, &rq->rt.pushable_tasks);
  if (p->prio < rq->rt.highest_prio.next) rq->rt.highest_prio.next = p->prio;
}

void dequeue_pushable_task(rq* rq, task_struct* p) {
  plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
  if (plist_head_empty(&rq->rt.pushable_tasks)) rq->rt.highest_prio.next = MAX_RT_PRIO;
  else rq->rt.highest_prio.next = plist_first(&rq->rt.pushable_tasks)->prio;
}

bool has_pushable_tasks(rq* rq) { return !plist_head_empty(&rq->rt.pushable_tasks); }

// ---- Bandwidth ----

// The period timer runs while real-time tasks are queued under a limited
// bandwidth. Before the clock bases exist (early start-up) there is no time
// to measure a period against; the first enqueue after that starts it.
void start_rt_bandwidth(rt_bandwidth* rt_b) {
  if (sysctl_sched_rt_runtime < 0 || rt_b->rt_runtime == RUNTIME_INF) return;
  if (hrtimer_active(&rt_b->rt_period_timer) || !rt_b->rt_period_timer.base->get_time) return;
  _raw_spin_lock(&rt_b->rt_runtime_lock);
  start_bandwidth_timer(&rt_b->rt_period_timer, ns_to_ktime(static_cast<s64>(rt_b->rt_period)));
  spin_unlock(&rt_b->rt_runtime_lock);
}

void update_curr_rt(rq* rq) {
  task_struct* curr = rq->curr;
  if (curr->sched_class != &rt_sched_class) return;
  s64 delta = static_cast<s64>(rq->clock_task - curr->se.exec_start);
  if (delta <= 0) return;
  curr->se.sum_exec_runtime += static_cast<u64>(delta);
  account_group_exec_runtime(curr, static_cast<u64>(delta));
  curr->se.exec_start = rq->clock_task;
  rq->rt_avg += static_cast<u64>(delta);
  sched_avg_update(rq);
  rt_rq* rt = &rq->rt;
  if (sysctl_sched_rt_runtime < 0 || rt->rt_runtime == RUNTIME_INF) return;
  _raw_spin_lock(&rt->rt_runtime_lock);
  rt->rt_time += static_cast<u64>(delta);
  if (sched_rt_runtime_exceeded(rt)) resched_task(curr);
  spin_unlock(&rt->rt_runtime_lock);
}

// ---- Queueing ----

void inc_rt_tasks(rt_rq* rt, task_struct* p) {
  rq* rq = rq_of_rt_rq(rt);
  int prio = p->prio;
  rt->rt_nr_running++;
  if (prio < rt->highest_prio.curr) {
    rt->highest_prio.curr = prio;
    if (rq->online) cpupri_set(&rq->rd->cpupri, rq->cpu, prio);
  }
  rt->rt_nr_total++;
  if (p->nr_cpus_allowed > 1) rt->rt_nr_migratory++;
  update_rt_migration(rt);
}

void dec_rt_tasks(rt_rq* rt, task_struct* p) {
  rq* rq = rq_of_rt_rq(rt);
  int prio = p->prio;
  WARN_ON(prio >= MAX_RT_PRIO);
  WARN_ON(!rt->rt_nr_running);
  rt->rt_nr_running--;
  int prev = rt->highest_prio.curr;
  if (!rt->rt_nr_running) {
    rt->highest_prio.curr = MAX_RT_PRIO;
  } else if (prio == prev) {
    rt->highest_prio.curr = sched_find_first_bit(rt->active.bitmap);
  } else {
    WARN_ON(prio < prev);
  }
  if (rt->highest_prio.curr != prev && rq->online) cpupri_set(&rq->rd->cpupri, rq->cpu, rt->highest_prio.curr);
  rt->rt_nr_total--;
  if (p->nr_cpus_allowed > 1) rt->rt_nr_migratory--;
  update_rt_migration(rt);
}

void dequeue_rt_entity(rt_rq* rt, sched_rt_entity* rt_se) {
  if (!on_rt_rq(rt_se)) return;
  task_struct* p = rt_task_of(rt_se);
  list_del_init(&rt_se->run_list);
  if (list_empty(&rt->active.queue[p->prio])) __clear_bit(static_cast<u32>(p->prio), rt->active.bitmap);
  dec_rt_tasks(rt, p);
}

void enqueue_task_rt(rq* rq, task_struct* p, int flags) {
  sched_rt_entity* rt_se = &p->rt;
  rt_rq* rt = &rq->rt;
  if (flags & ENQ_WAKEUP) rt_se->timeout = 0;
  dequeue_rt_entity(rt, rt_se);
  WARN_ON(p->prio >= MAX_RT_PRIO);
  list_head* queue = &rt->active.queue[p->prio];
  if (flags & ENQ_HEAD) list_add(&rt_se->run_list, queue);
  else list_add_tail(&rt_se->run_list, queue);
  __set_bit(static_cast<u32>(p->prio), rt->active.bitmap);
  inc_rt_tasks(rt, p);
  start_rt_bandwidth(&def_rt_bandwidth);
  if (rq->curr != p && p->nr_cpus_allowed > 1) enqueue_pushable_task(rq, p);
  rq->nr_running++;
}

void dequeue_task_rt(rq* rq, task_struct* p, int) {
  update_curr_rt(rq);
  dequeue_rt_entity(&rq->rt, &p->rt);
  dequeue_pushable_task(rq, p);
  rq->nr_running--;
}

void requeue_task_rt(rq* rq, task_struct* p, bool head) {
  sched_rt_entity* rt_se = &p->rt;
  if (!on_rt_rq(rt_se)) return;
  list_head* queue = &rq->rt.active.queue[p->prio];
  if (head) list_move(&rt_se->run_list, queue);
  else list_move_tail(&rt_se->run_list, queue);
}

void yield_task_rt(rq* rq) { requeue_task_rt(rq, rq->curr, false); }

task_struct* pick_next_task_rt(rq* rq) {
  rt_rq* rt = &rq->rt;
  task_struct* p = nullptr;
  if (rt->rt_nr_running && !rt->rt_throttled) {
    int idx = sched_find_first_bit(rt->active.bitmap);
    BUG_ON(idx >= MAX_RT_PRIO);
    sched_rt_entity* rt_se = list_entry(rt->active.queue[idx].next, sched_rt_entity, run_list);
    p = rt_task_of(rt_se);
    p->se.exec_start = rq->clock_task;
    dequeue_pushable_task(rq, p);
  }
  rq->post_schedule = has_pushable_tasks(rq);
  return p;
}

void put_prev_task_rt(rq* rq, task_struct* p) {
  update_curr_rt(rq);
  if (on_rt_rq(&p->rt) && p->nr_cpus_allowed > 1) enqueue_pushable_task(rq, p);
}

namespace {

// Each CPU's candidate set of find_lowest_rq.
cpumask local_cpu_mask[NR_CPUS];

// The first CPU of a ∩ b, or nr_cpu_ids.
int first_common_cpu(const cpumask* a, const cpumask* b) {
  for (int cpu = 0; cpu < nr_cpu_ids; ++cpu)
    if (cpumask_test_cpu(cpu, a) && cpumask_test_cpu(cpu, b)) return cpu;
  return nr_cpu_ids;
}

}  // namespace

// A CPU running less important work than task, preferring its own CPU, then
// the calling one, then the nearest by the wake-affine domains; -1 if none.
int find_lowest_rq(task_struct* task) {
  int this_cpu = smp_processor_id();
  cpumask* lowest_mask = &local_cpu_mask[this_cpu];
  int cpu = task_cpu(task);
  if (task->nr_cpus_allowed == 1) return -1;
  if (!cpupri_find(&task_rq(task)->rd->cpupri, task, lowest_mask)) return -1;
  // A CPU that is not active (not started, or on its way down) gets no
  // task, whatever its queue last told the priority map.
  bool any = false;
  for (size_t i = 0; i < sizeof(lowest_mask->bits) / sizeof(lowest_mask->bits[0]); ++i) {
    lowest_mask->bits[i] &= cpu_active_mask->bits[i];
    any |= lowest_mask->bits[i] != 0;
  }
  if (!any) return -1;
  if (cpumask_test_cpu(cpu, lowest_mask)) return cpu;
  if (!cpumask_test_cpu(this_cpu, lowest_mask)) this_cpu = -1;
  rcu_read_lock();
  for (sched_domain* sd = rcu_dereference(cpu_rq(cpu)->sd); sd; sd = sd->parent) {
    if (!(sd->flags & SDF_WAKE_AFFINE)) continue;
    if (this_cpu != -1 && cpumask_test_cpu(this_cpu, sched_domain_span(sd))) {
      rcu_read_unlock();
      return this_cpu;
    }
    int best = first_common_cpu(lowest_mask, sched_domain_span(sd));
    if (best < nr_cpu_ids) {
      rcu_read_unlock();
      return best;
    }
  }
  rcu_read_unlock();
  if (this_cpu != -1) return this_cpu;
  cpu = first_common_cpu(lowest_mask, lowest_mask);
  return cpu < nr_cpu_ids ? cpu : -1;
}

// A waking or new task stays on its CPU unless that CPU runs a real-time
// task it cannot preempt (as important, or pinned there): then it goes
// where less important work runs, if it may.
int select_task_rq_rt(task_struct* p, int sd_flag, int) {
  int cpu = task_cpu(p);
  if (p->nr_cpus_allowed == 1 || (sd_flag != SDF_BALANCE_WAKE && sd_flag != SDF_BALANCE_FORK)) return cpu;
  task_struct* curr = __atomic_load_n(&cpu_rq(cpu)->curr, __ATOMIC_RELAXED);
  if (curr && rt_task(curr) && (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio)) {
    int target = find_lowest_rq(p);
    if (target != -1) cpu = target;
  }
  return cpu;
}

// ---- Pushing and pulling ----

inline constexpr int RT_MAX_TRIES = 3;

// Locks the queue of a CPU running less important work than task, with
// this_rq still held (it may be dropped and retaken meanwhile); none if
// there is no such CPU or task moved or started running meanwhile.
rq* find_lock_lowest_rq(task_struct* task, rq* this_rq) {
  for (int tries = 0; tries < RT_MAX_TRIES; ++tries) {
    int cpu = find_lowest_rq(task);
    if (cpu == -1 || cpu == this_rq->cpu) return nullptr;
    rq* lowest = cpu_rq(cpu);
    double_lock_balance(this_rq, lowest);
    if (task_rq(task) != this_rq || !cpumask_test_cpu(cpu, &task->cpus_allowed) || task_running(this_rq, task) ||
        !task->on_rq) {
      spin_unlock(&lowest->lock);
      return nullptr;
    }
    if (lowest->rt.highest_prio.curr > task->prio) return lowest;
    spin_unlock(&lowest->lock);
  }
  return nullptr;
}

task_struct* pick_next_pushable_task(rq* rq) {
  if (!has_pushable_tasks(rq)) return nullptr;
  task_struct* p = container_of(plist_first(&rq->rt.pushable_tasks), task_struct, pushable_tasks);
  BUG_ON(task_cpu(p) != rq->cpu);
  BUG_ON(task_running(rq, p));
  BUG_ON(p->nr_cpus_allowed <= 1);
  BUG_ON(!p->on_rq);
  BUG_ON(!rt_task(p));
  return p;
}

// Moves the most important pushable task to a CPU running less important
// work; 1 if it moved one.
int push_rt_task(rq* rq) {
  task_struct* next = pick_next_pushable_task(rq);
  if (!next) return 0;
  for (;;) {
    if (WARN_ON(next == rq->curr)) return 0;
    // It should run here rather than be pushed.
    if (next->prio < rq->curr->prio) {
      resched_task(rq->curr);
      return 0;
    }
    get_task_struct(next);
    ::zelvo::rq* lowest = find_lock_lowest_rq(next, rq);
    if (lowest) {
      deactivate_task(rq, next, 0);
      set_task_cpu(next, lowest->cpu);
      activate_task(lowest, next, 0);
      resched_task(lowest->curr);
      spin_unlock(&lowest->lock);
      put_task_struct(next);
      return 1;
    }
    // The lock may have been dropped: another task may be first now.
    task_struct* task = pick_next_pushable_task(rq);
    bool give_up = !task || (task_cpu(next) == rq->cpu && task == next);
    put_task_struct(next);
    if (give_up) return 0;
    next = task;
  }
}

void push_rt_tasks(rq* rq) {
  while (rq->rt.overloaded && push_rt_task(rq)) {
  }
}

// The most important task of src that is not running and may run on cpu.
task_struct* pick_next_highest_task_rt(rq* src, int cpu) {
  for (int idx = sched_find_first_bit(src->rt.active.bitmap); idx < MAX_RT_PRIO; ++idx) {
    if (!test_bit(static_cast<u32>(idx), src->rt.active.bitmap)) continue;
    list_head* queue = &src->rt.active.queue[idx];
    for (list_head* pos = queue->next; pos != queue; pos = pos->next) {
      task_struct* p = rt_task_of(list_entry(pos, sched_rt_entity, run_list));
      if (!task_running(src, p) && cpumask_test_cpu(cpu, &p->cpus_allowed)) return p;
    }
  }
  return nullptr;
}

// Takes over the most important waiting task of each overloaded CPU that is
// more important than anything queued here; true if it took one.
bool pull_rt_task(rq* this_rq) {
  int this_cpu = this_rq->cpu;
  bool pulled = false;
  if (!atomic_read(&this_rq->rd->rto_count)) return false;
  int cpu;
  for_each_cpu(cpu, &this_rq->rd->rto_mask) {
    if (cpu == this_cpu) continue;
    rq* src = cpu_rq(cpu);
    // An unlocked look first: nothing there beats this queue.
    if (__atomic_load_n(&src->rt.highest_prio.next, __ATOMIC_RELAXED) >= this_rq->rt.highest_prio.curr) continue;
    double_lock_balance(this_rq, src);
    if (src->rt.rt_nr_running > 1) {
      task_struct* p = pick_next_highest_task_rt(src, this_cpu);
      if (p && p->prio < this_rq->rt.highest_prio.curr) {
        WARN_ON(p == src->curr);
        WARN_ON(!p->on_rq);
        // More important than what runs there: it is about to run there.
        if (p->prio >= src->curr->prio) {
          deactivate_task(src, p, 0);
          set_task_cpu(p, this_cpu);
          activate_task(this_rq, p, 0);
          pulled = true;
        }
      }
    }
    spin_unlock(&src->lock);
  }
  return pulled;
}

void pre_schedule_rt(rq* rq, task_struct* prev) {
  // This CPU's real-time priority drops: look for waiting work elsewhere.
  if (rq->rt.highest_prio.curr > prev->prio) pull_rt_task(rq);
}

void post_schedule_rt(rq* rq) { push_rt_tasks(rq); }

// A woken task that cannot preempt what runs here goes elsewhere now.
void task_woken_rt(rq* rq, task_struct* p) {
  task_struct* curr = rq->curr;
  if (!task_running(rq, p) && !test_tsk_need_resched(curr) && has_pushable_tasks(rq) && p->nr_cpus_allowed > 1 &&
      rt_task(curr) && (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio))
    push_rt_tasks(rq);
}

// A task as important as the running one: if only the running task could
// find another CPU, p goes first here and the running task is pushed on.
void check_preempt_equal_prio(rq* rq, task_struct* p) {
  if (rq->curr->nr_cpus_allowed == 1) return;
  if (p->nr_cpus_allowed != 1 && cpupri_find(&rq->rd->cpupri, p, nullptr)) return;
  if (!cpupri_find(&rq->rd->cpupri, rq->curr, nullptr)) return;
  requeue_task_rt(rq, p, true);
  resched_task(rq->curr);
}

void check_preempt_curr_rt(rq* rq, task_struct* p, int) {
  if (p->prio < rq->curr->prio) {
    resched_task(rq->curr);
    return;
  }
  if (p->prio == rq->curr->prio && !test_tsk_need_resched(rq->curr)) check_preempt_equal_prio(rq, p);
}

void set_cpus_allowed_rt(task_struct* p, const cpumask* new_mask) {
  int weight = 0;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) weight += cpumask_test_cpu(cpu, new_mask);
  if (!on_rt_rq(&p->rt) || (p->nr_cpus_allowed > 1) == (weight > 1)) return;
  rq* rq = task_rq(p);
  if (weight <= 1) {
    if (rq->curr != p) dequeue_pushable_task(rq, p);
    BUG_ON(!rq->rt.rt_nr_migratory);
    rq->rt.rt_nr_migratory--;
  } else {
    if (rq->curr != p) enqueue_pushable_task(rq, p);
    rq->rt.rt_nr_migratory++;
  }
  update_rt_migration(&rq->rt);
}

void rq_online_rt(rq* rq) {
  if (rq->rt.overloaded) rt_set_overload(rq);
  __enable_runtime(rq);
  cpupri_set(&rq->rd->cpupri, rq->cpu, rq->rt.highest_prio.curr);
}

void rq_offline_rt(rq* rq) {
  if (rq->rt.overloaded) rt_clear_overload(rq);
  __disable_runtime(rq);
  cpupri_set(&rq->rd->cpupri, rq->cpu, CPUPRI_INVALID);
}

void set_curr_task_rt(rq* rq) {
  task_struct* p = rq->curr;
  p->se.exec_start = rq->clock_task;
  dequeue_pushable_task(rq, p);
}

// The real-time CPU-time limit: a task past it (in ticks run since it last
// woke) gets its CPU-timer expiry set, so that the timer check signals it.
void watchdog(task_struct* p) {
  const struct rlimit& limit = p->signal->rlim[RLIMIT_RTTIME];
  u32 soft = limit.rlim_cur, hard = limit.rlim_max;
  if (soft == RLIM_INFINITY) return;
  if (p->rt.watchdog_stamp != static_cast<u32>(jiffies)) {
    p->rt.timeout++;
    p->rt.watchdog_stamp = static_cast<u32>(jiffies);
  }
  constexpr u32 usec_per_tick = 1000000 / HZ;
  u32 max_ticks = ((soft < hard ? soft : hard) + usec_per_tick - 1) / usec_per_tick;
  if (p->rt.timeout > max_ticks) p->cputime_expires.sched_exp = p->se.sum_exec_runtime;
}

void task_tick_rt(rq* rq, task_struct* p, int) {
  update_curr_rt(rq);
  watchdog(p);
  if (p->policy != SCHED_RR) return;
  if (--p->rt.time_slice) return;
  p->rt.time_slice = sched_rr_timeslice;
  if (p->rt.run_list.prev != p->rt.run_list.next) {
    requeue_task_rt(rq, p, false);
    set_tsk_need_resched(p);
  }
}

// The last real-time task left the class: other CPUs' waiting work may run
// here now.
void switched_from_rt(rq* rq, task_struct* p) {
  if (!p->on_rq || rq->rt.rt_nr_running) return;
  if (pull_rt_task(rq)) resched_task(rq->curr);
}

void switched_to_rt(rq* rq, task_struct* p) {
  if (!p->on_rq || rq->curr == p) return;
  if (rq->rt.overloaded && push_rt_task(rq) && rq != task_rq(p)) return;
  if (p->prio < rq->curr->prio) resched_task(rq->curr);
}

void prio_changed_rt(rq* rq, task_struct* p, int oldprio) {
  if (!p->on_rq) return;
  if (rq->curr == p) {
    if (oldprio < p->prio) pull_rt_task(rq);
    if (p->prio > rq->rt.highest_prio.curr && rq->curr == p) resched_task(p);
  } else if (p->prio < rq->curr->prio) {
    resched_task(rq->curr);
  }
}

u32 get_rr_interval_rt(rq*, task_struct* p) { return p->policy == SCHED_RR ? sched_rr_timeslice : 0; }

}  // namespace

void init_rt_rq(rt_rq* rt, rq*) {
  for (int i = 0; i < MAX_RT_PRIO; ++i) INIT_LIST_HEAD(&rt->active.queue[i]);
  for (u32& w : rt->active.bitmap) w = 0;
  __set_bit(MAX_RT_PRIO, rt->active.bitmap);
  rt->highest_prio.curr = MAX_RT_PRIO;
  rt->highest_prio.next = MAX_RT_PRIO;
  rt->rt_nr_running = 0;
  rt->rt_nr_migratory = 0;
  rt->rt_nr_total = 0;
  rt->overloaded = 0;
  plist_head_init(&rt->pushable_tasks);
  rt->rt_time = 0;
  rt->rt_throttled = 0;
  rt->rt_runtime = 0;
  spin_lock_init(&rt->rt_runtime_lock);
}

void init_sched_rt_class() {
  for (cpumask& m : local_cpu_mask) m = cpumask{};
}

const sched_class rt_sched_class = {
    .next = &fair_sched_class,
    .enqueue_task = enqueue_task_rt,
    .dequeue_task = dequeue_task_rt,
    .yield_task = yield_task_rt,
    .check_preempt_curr = check_preempt_curr_rt,
    .pick_next_task = pick_next_task_rt,
    .put_prev_task = put_prev_task_rt,
    .select_task_rq = select_task_rq_rt,
    .pre_schedule = pre_schedule_rt,
    .post_schedule = post_schedule_rt,
    .task_woken = task_woken_rt,
    .set_cpus_allowed = set_cpus_allowed_rt,
    .rq_online = rq_online_rt,
    .rq_offline = rq_offline_rt,
    .set_curr_task = set_curr_task_rt,
    .task_tick = task_tick_rt,
    .switched_from = switched_from_rt,
    .switched_to = switched_to_rt,
    .prio_changed = prio_changed_rt,
    .get_rr_interval = get_rr_interval_rt,
};

}  // namespace zelvo
