// The fair class: tasks of the normal, batch and idle policies share each
// CPU in proportion to their weights. Each entity's virtual run time grows
// with its run time divided by its weight; the queue keeps the waiting
// entities in a red-black tree by virtual run time and runs the leftmost.
#include "sched.h"

#include <zelvo/interrupt.h>
#include <zelvo/racy.h>
#include <zelvo/sched_cputime.h>
#include <zelvo/smp.h>

#include <asm/irqflags.h>

namespace zelvo {

u32 sysctl_sched_latency = 6000000;
const u32 normalized_sysctl_sched_latency = 6000000;
u32 sysctl_sched_min_granularity = 750000;
const u32 normalized_sysctl_sched_min_granularity = 750000;
u32 sysctl_sched_wakeup_granularity = 1000000;
const u32 normalized_sysctl_sched_wakeup_granularity = 1000000;
u32 sysctl_sched_tunable_scaling = 1;
u32 sysctl_sched_child_runs_first = 0;

namespace {

// Above this many runnable tasks the period grows.
constexpr u32 sched_nr_latency = 8;

inline task_struct* task_of(sched_entity* se) { return container_of(se, task_struct, se); }
inline rq* rq_of(cfs_rq* cfs) { return container_of(cfs, rq, cfs); }
inline cfs_rq* cfs_rq_of(sched_entity* se) { return &task_rq(task_of(se))->cfs; }

// Virtual times compare by the sign of their difference, so they may wrap.
inline s64 vdiff(u64 a, u64 b) { return static_cast<s64>(a - b); }
inline u64 max_vruntime(u64 a, u64 b) { return vdiff(b, a) > 0 ? b : a; }
inline u64 min_vruntime(u64 a, u64 b) { return vdiff(b, a) < 0 ? b : a; }

constexpr u32 WMULT_CONST = 0xffffffffu;
constexpr u32 WMULT_SHIFT = 32;

inline void update_load_add(load_weight* lw, u32 inc) {
  lw->weight += inc;
  lw->inv_weight = 0;
}
inline void update_load_sub(load_weight* lw, u32 dec) {
  lw->weight -= dec;
  lw->inv_weight = 0;
}

// delta in the virtual time of a nice-0 task.
u64 calc_delta_fair(u64 delta, sched_entity* se) {
  if (se->load.weight != NICE_0_LOAD) delta = calc_delta_mine(static_cast<u32>(delta), NICE_0_LOAD, &se->load);
  return delta;
}

void update_min_vruntime(cfs_rq* cfs) {
  u64 vruntime = cfs->min_vruntime;
  if (cfs->curr) vruntime = cfs->curr->vruntime;
  if (cfs->rb_leftmost) {
    sched_entity* se = rb_entry(cfs->rb_leftmost, sched_entity, run_node);
    vruntime = cfs->curr ? min_vruntime(vruntime, se->vruntime) : se->vruntime;
  }
  cfs->min_vruntime = max_vruntime(cfs->min_vruntime, vruntime);
  smp_mb();
  cfs->min_vruntime_copy = cfs->min_vruntime;
}

void update_curr(cfs_rq* cfs) {
  sched_entity* curr = cfs->curr;
  if (!curr) return;
  u64 now = rq_of(cfs)->clock_task;
  u32 delta = static_cast<u32>(now - curr->exec_start);
  if (!delta) return;
  curr->sum_exec_runtime += delta;
  curr->vruntime += calc_delta_fair(delta, curr);
  update_min_vruntime(cfs);
  curr->exec_start = now;
  account_group_exec_runtime(task_of(curr), delta);
}

void __enqueue_entity(cfs_rq* cfs, sched_entity* se) {
  rb_node** link = &cfs->tasks_timeline.rb_node;
  rb_node* parent = nullptr;
  bool leftmost = true;
  while (*link) {
    parent = *link;
    sched_entity* entry = rb_entry(parent, sched_entity, run_node);
    if (vdiff(se->vruntime, entry->vruntime) < 0) {
      link = &parent->rb_left;
    } else {
      link = &parent->rb_right;
      leftmost = false;
    }
  }
  if (leftmost) cfs->rb_leftmost = &se->run_node;
  rb_link_node(&se->run_node, parent, link);
  rb_insert_color(&se->run_node, &cfs->tasks_timeline);
}

void __dequeue_entity(cfs_rq* cfs, sched_entity* se) {
  if (cfs->rb_leftmost == &se->run_node) cfs->rb_leftmost = rb_next(&se->run_node);
  rb_erase(&se->run_node, &cfs->tasks_timeline);
}

sched_entity* __pick_next_entity(sched_entity* se) {
  rb_node* next = rb_next(&se->run_node);
  return next ? rb_entry(next, sched_entity, run_node) : nullptr;
}

u64 __sched_period(u32 nr_running) {
  if (nr_running > sched_nr_latency) return u64{sysctl_sched_min_granularity} * nr_running;
  return sysctl_sched_latency;
}

u64 sched_vslice(cfs_rq* cfs, sched_entity* se) { return calc_delta_fair(sched_slice(cfs, se), se); }

u32 wakeup_gran(sched_entity* se) {
  return static_cast<u32>(calc_delta_fair(sysctl_sched_wakeup_granularity, se));
}

// -1 if curr is not ahead of se, 1 if it is ahead by more than the wake-up
// granularity, 0 in between.
int wakeup_preempt_entity(sched_entity* curr, sched_entity* se) {
  s64 d = vdiff(curr->vruntime, se->vruntime);
  if (d <= 0) return -1;
  if (d > static_cast<s64>(wakeup_gran(se))) return 1;
  return 0;
}

void place_entity(cfs_rq* cfs, sched_entity* se, bool initial) {
  u64 vruntime = cfs->min_vruntime;
  if (initial && sched_feat(SF_FORK_DEBIT)) vruntime += sched_vslice(cfs, se);
  if (!initial) {
    u32 thresh = sysctl_sched_latency;
    if (sched_feat(SF_HALVE_SLEEP_CREDIT)) thresh >>= 1;
    vruntime -= thresh;
  }
  se->vruntime = max_vruntime(se->vruntime, vruntime);
}

void clear_buddies(cfs_rq* cfs, sched_entity* se) {
  if (cfs->last == se) cfs->last = nullptr;
  if (cfs->next == se) cfs->next = nullptr;
  if (cfs->skip == se) cfs->skip = nullptr;
}

void account_entity_enqueue(cfs_rq* cfs, sched_entity* se) {
  update_load_add(&cfs->load, se->load.weight);
  update_load_add(&rq_of(cfs)->load, se->load.weight);
  list_add(&se->group_node, &rq_of(cfs)->cfs_tasks);
  cfs->nr_running++;
}

void account_entity_dequeue(cfs_rq* cfs, sched_entity* se) {
  update_load_sub(&cfs->load, se->load.weight);
  update_load_sub(&rq_of(cfs)->load, se->load.weight);
  list_del_init(&se->group_node);
  cfs->nr_running--;
}

void enqueue_entity(cfs_rq* cfs, sched_entity* se, int flags) {
  // Renormalise, unless the entity wakes on the CPU it slept on.
  if (!(flags & ENQ_WAKEUP) || (flags & ENQ_WAKING)) se->vruntime += cfs->min_vruntime;
  update_curr(cfs);
  account_entity_enqueue(cfs, se);
  if (flags & ENQ_WAKEUP) place_entity(cfs, se, false);
  if (se != cfs->curr) __enqueue_entity(cfs, se);
  se->on_rq = 1;
}

void dequeue_entity(cfs_rq* cfs, sched_entity* se, int flags) {
  update_curr(cfs);
  clear_buddies(cfs, se);
  if (se != cfs->curr) __dequeue_entity(cfs, se);
  se->on_rq = 0;
  account_entity_dequeue(cfs, se);
  if (!(flags & DEQ_SLEEP)) se->vruntime -= cfs->min_vruntime;
  update_min_vruntime(cfs);
}

void set_next_entity(cfs_rq* cfs, sched_entity* se) {
  if (se->on_rq) __dequeue_entity(cfs, se);
  se->exec_start = rq_of(cfs)->clock_task;
  cfs->curr = se;
  se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

// ---- Slots ----

void enqueue_task_fair(rq* rq, task_struct* p, int flags) {
  sched_entity* se = &p->se;
  if (!se->on_rq) enqueue_entity(&rq->cfs, se, flags);
  rq->cfs.h_nr_running++;
  rq->nr_running++;
}

void dequeue_task_fair(rq* rq, task_struct* p, int flags) {
  dequeue_entity(&rq->cfs, &p->se, flags);
  rq->cfs.h_nr_running--;
  rq->nr_running--;
}

void yield_task_fair(rq* rq) {
  task_struct* curr = rq->curr;
  cfs_rq* cfs = &rq->cfs;
  if (rq->nr_running == 1) return;
  clear_buddies(cfs, &curr->se);
  if (curr->policy != SCHED_BATCH) {
    update_rq_clock(rq);
    update_curr(cfs);
    rq->skip_clock_update = 1;
  }
  cfs->skip = &curr->se;
}

bool yield_to_task_fair(rq* rq, task_struct* p, bool) {
  if (!p->se.on_rq) return false;
  if (p->policy != SCHED_IDLE) task_rq(p)->cfs.next = &p->se;
  yield_task_fair(rq);
  return true;
}

void check_preempt_wakeup(rq* rq, task_struct* p, int wake_flags) {
  task_struct* curr = rq->curr;
  sched_entity* se = &curr->se;
  sched_entity* pse = &p->se;
  cfs_rq* cfs = &rq->cfs;
  bool next_buddy_marked = false;
  if (se == pse) return;
  if (sched_feat(SF_WAKE_NEXT_BUDDY) && cfs->nr_running >= sched_nr_latency && !(wake_flags & WAKE_F_FORK)) {
    if (p->policy != SCHED_IDLE) cfs->next = pse;
    next_buddy_marked = true;
  }
  if (test_tsk_need_resched(curr)) return;
  bool preempt = false;
  if (curr->policy == SCHED_IDLE && p->policy != SCHED_IDLE) {
    preempt = true;
  } else {
    if (curr->policy == SCHED_IDLE) return;
    if (p->policy != SCHED_NORMAL || !sched_feat(SF_WAKE_PREEMPT)) return;
    update_curr(cfs);
    if (wakeup_preempt_entity(se, pse) != 1) return;
    if (!next_buddy_marked && p->policy != SCHED_IDLE) cfs->next = pse;
    preempt = true;
  }
  if (!preempt) return;
  resched_task(curr);
  if (!se->on_rq || curr == rq->idle) return;
  if (sched_feat(SF_WAKE_LAST_BUDDY) && cfs->nr_running >= sched_nr_latency && curr->policy != SCHED_IDLE)
    cfs->last = se;
}

task_struct* pick_next_task_fair(rq* rq) {
  cfs_rq* cfs = &rq->cfs;
  if (!cfs->nr_running) return nullptr;
  sched_entity* left = __pick_first_entity(cfs);
  if (!left) return nullptr;
  sched_entity* se = left;
  if (cfs->skip == se) {
    sched_entity* second = __pick_next_entity(se);
    if (second && wakeup_preempt_entity(second, left) < 1) se = second;
  }
  if (cfs->last && wakeup_preempt_entity(cfs->last, left) < 1) se = cfs->last;
  if (cfs->next && wakeup_preempt_entity(cfs->next, left) < 1) se = cfs->next;
  clear_buddies(cfs, se);
  set_next_entity(cfs, se);
  return task_of(se);
}

void put_prev_task_fair(rq* rq, task_struct* prev) {
  cfs_rq* cfs = &rq->cfs;
  sched_entity* se = &prev->se;
  if (se->on_rq) {
    update_curr(cfs);
    __enqueue_entity(cfs, se);
  }
  cfs->curr = nullptr;
}

void task_waking_fair(task_struct* p) {
  cfs_rq* cfs = cfs_rq_of(&p->se);
  u64 min, copy;
  do {
    // Another CPU's queue, changing under its lock: read until both
    // copies agree (on the board a 64-bit read takes two loads).
    copy = racy_read(cfs->min_vruntime_copy);
    smp_mb();
    min = racy_read(cfs->min_vruntime);
  } while (min != copy);
  p->se.vruntime -= min;
}

void rq_online_fair(rq*) { update_sysctl(); }
void rq_offline_fair(rq*) { update_sysctl(); }

void set_curr_task_fair(rq* rq) { set_next_entity(&rq->cfs, &rq->curr->se); }

void task_tick_fair(rq* rq, task_struct* curr, int) {
  cfs_rq* cfs = &rq->cfs;
  sched_entity* se = &curr->se;
  update_curr(cfs);
  if (cfs->nr_running < 2) return;
  u64 ideal = sched_slice(cfs, se);
  u32 ran = static_cast<u32>(se->sum_exec_runtime - se->prev_sum_exec_runtime);
  if (ran > ideal) {
    resched_task(rq->curr);
    clear_buddies(cfs, se);
    return;
  }
  if (ran < sysctl_sched_min_granularity) return;
  sched_entity* left = __pick_first_entity(cfs);
  if (!left) return;
  s64 d = vdiff(se->vruntime, left->vruntime);
  if (d < 0) return;
  if (d > static_cast<s64>(ideal)) resched_task(rq->curr);
}

void task_fork_fair(task_struct* p) {
  int this_cpu = smp_processor_id();
  rq* rq = this_rq();
  cfs_rq* cfs = &rq->cfs;
  u32 flags = _raw_spin_lock_irqsave(&rq->lock);
  update_rq_clock(rq);
  if (task_cpu(p) != this_cpu) {
    smp_mb();
    task_thread_info(p)->cpu = static_cast<u32>(this_cpu);
  }
  update_curr(cfs);
  sched_entity* curr = cfs->curr;
  sched_entity* se = &p->se;
  if (curr) se->vruntime = curr->vruntime;
  place_entity(cfs, se, true);
  if (sysctl_sched_child_runs_first && curr && vdiff(curr->vruntime, se->vruntime) < 0) {
    u64 v = curr->vruntime;
    curr->vruntime = se->vruntime;
    se->vruntime = v;
    resched_task(rq->curr);
  }
  se->vruntime -= cfs->min_vruntime;
  _raw_spin_unlock_irqrestore(&rq->lock, flags);
}

void switched_from_fair(rq* rq, task_struct* p) {
  sched_entity* se = &p->se;
  if (!se->on_rq && p->state != TASK_RUNNING) {
    place_entity(&rq->cfs, se, false);
    se->vruntime -= rq->cfs.min_vruntime;
  }
}

void switched_to_fair(rq* rq, task_struct* p) {
  if (!p->se.on_rq) return;
  if (rq->curr == p) resched_task(rq->curr);
  else check_preempt_curr(rq, p, 0);
}

void prio_changed_fair(rq* rq, task_struct* p, int oldprio) {
  if (!p->se.on_rq) return;
  if (rq->curr == p) {
    if (p->prio > oldprio) resched_task(p);
  } else {
    check_preempt_curr(rq, p, 0);
  }
}

u32 get_rr_interval_fair(rq* rq, task_struct* p) {
  if (!rq->cfs.load.weight) return 0;
  return static_cast<u32>(sched_slice(&task_rq(p)->cfs, &p->se) / 1000000);
}

}  // namespace

u32 calc_delta_mine(u32 delta_exec, u32 weight, load_weight* lw) {
  if (!lw->inv_weight) lw->inv_weight = lw->weight ? WMULT_CONST / lw->weight : WMULT_CONST;
  u64 tmp = u64{delta_exec} * weight;
  constexpr u64 half16 = 1ull << 15;
  if (tmp > WMULT_CONST) {
    tmp = (((tmp + half16) >> 16) * lw->inv_weight + half16) >> 16;
  } else {
    tmp = (tmp * lw->inv_weight + (1ull << (WMULT_SHIFT - 1))) >> WMULT_SHIFT;
  }
  return static_cast<u32>(tmp > 0x7fffffffu ? 0x7fffffffu : tmp);
}

u64 sched_slice(cfs_rq* cfs, sched_entity* se) {
  u32 nr = cfs->nr_running + !se->on_rq;
  u64 slice = __sched_period(nr);
  load_weight load = cfs->load;
  if (!se->on_rq) {
    load.weight += se->load.weight;
    load.inv_weight = 0;
  }
  return calc_delta_mine(static_cast<u32>(slice), se->load.weight, &load);
}

sched_entity* __pick_first_entity(cfs_rq* cfs) {
  return cfs->rb_leftmost ? rb_entry(cfs->rb_leftmost, sched_entity, run_node) : nullptr;
}

void init_cfs_rq(cfs_rq* cfs) {
  *cfs = cfs_rq{};
  cfs->tasks_timeline = rb_root{};
  cfs->min_vruntime = ~u64{0} - (1ull << 20) + 1;
  cfs->min_vruntime_copy = cfs->min_vruntime;
}

void update_sysctl() {
  u32 cpus = 0;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) cpus += cpu_online(cpu);
  if (cpus > 8) cpus = 8;
  if (!cpus) cpus = 1;
  u32 factor;
  switch (sysctl_sched_tunable_scaling) {
    case 0: factor = 1; break;
    case 2: factor = cpus; break;
    default: factor = 1 + (31 - static_cast<u32>(__builtin_clz(cpus))); break;
  }
  sysctl_sched_min_granularity = factor * normalized_sysctl_sched_min_granularity;
  sysctl_sched_latency = factor * normalized_sysctl_sched_latency;
  sysctl_sched_wakeup_granularity = factor * normalized_sysctl_sched_wakeup_granularity;
}

void sched_init_granularity() { update_sysctl(); }

void init_sched_fair_class() { open_softirq(SCHED_SOFTIRQ, run_rebalance_domains); }

const sched_class fair_sched_class = {
    .next = &idle_sched_class,
    .enqueue_task = enqueue_task_fair,
    .dequeue_task = dequeue_task_fair,
    .yield_task = yield_task_fair,
    .yield_to_task = yield_to_task_fair,
    .check_preempt_curr = check_preempt_wakeup,
    .pick_next_task = pick_next_task_fair,
    .put_prev_task = put_prev_task_fair,
    .select_task_rq = select_task_rq_fair,
    .task_waking = task_waking_fair,
    .rq_online = rq_online_fair,
    .rq_offline = rq_offline_fair,
    .set_curr_task = set_curr_task_fair,
    .task_tick = task_tick_fair,
    .task_fork = task_fork_fair,
    .switched_from = switched_from_fair,
    .switched_to = switched_to_fair,
    .prio_changed = prio_changed_fair,
    .get_rr_interval = get_rr_interval_fair,
};

}  // namespace zelvo
