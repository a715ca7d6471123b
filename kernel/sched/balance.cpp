// Load balancing of fair tasks between CPUs through the scheduling domains:
// placement at wake-up, fork and exec; periodic balancing from the
// scheduler softirq; balancing of a CPU about to go idle; and active
// balancing, where a busy CPU's stopper pushes its running task away when
// pulling keeps failing.
#include "sched.h"

#include <zelvo/racy.h>
#include <zelvo/bug.h>
#include <zelvo/interrupt.h>
#include <zelvo/smp.h>
#include <zelvo/stop_machine.h>

#include <asm/irqflags.h>

namespace zelvo {

u32 max_load_balance_interval = 100;

void update_max_interval() {
  max_load_balance_interval = 1000 * static_cast<u32>(cpumask_weight(cpu_online_mask)) / 10;
}

namespace {

// A domain's count of failed balancing passes: both CPUs' balancing reads
// and updates it without a lock (a hint, not an account).
u32 balance_failures(const sched_domain* sd) { return __atomic_load_n(&sd->nr_balance_failed, __ATOMIC_RELAXED); }
void set_balance_failures(sched_domain* sd, u32 n) { __atomic_store_n(&sd->nr_balance_failed, n, __ATOMIC_RELAXED); }

constexpr u64 sysctl_sched_migration_cost = 500000;
constexpr u32 sysctl_sched_nr_migrate = 32;
constexpr u32 SCHED_NR_MIGRATE_BREAK = 32;
constexpr u32 MAX_PINNED_INTERVAL = 512;
constexpr u32 SCHED_POWER_SCALE = 1024;
constexpr u64 sched_avg_period = 500000000;  // half of sysctl_sched_time_avg, ns

enum balance_kind : int { BAL_IDLE = 0, BAL_BUSY = 1, BAL_NEWLY_IDLE = 2 };

constexpr u32 BF_ALL_PINNED = 1;
constexpr u32 BF_NEED_BREAK = 2;
constexpr u32 BF_SOME_PINNED = 4;

spinlock balancing;
cpumask load_balance_tmpmask[NR_CPUS];

template <typename F> void for_each_domain(int cpu, F f) {
  for (sched_domain* sd = rcu_dereference(cpu_rq(cpu)->sd); sd; sd = sd->parent)
    if (!f(sd)) return;
}

u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }
u64 min_u64(u64 a, u64 b) { return a < b ? a : b; }
u32 clamp_interval(u32 interval) {
  if (interval < 1) return 1;
  return interval > max_load_balance_interval ? max_load_balance_interval : interval;
}
int first_cpu(const cpumask* m) { return m->bits[0] ? __builtin_ctz(m->bits[0]) : NR_CPUS; }

// ---- Load figures ------------------------------------------------------------------------

// The balancer's figures of other CPUs are read without their runqueues' locks.
u32 weighted_cpuload(int cpu) { return racy_read(cpu_rq(cpu)->load.weight); }

// A source is judged lightly, a target heavily.
u32 source_load(int cpu, u32 type) {
  u32 total = weighted_cpuload(cpu);
  if (type == 0 || !sched_feat(SF_LOAD_BIAS)) return total;
  return min_u32(racy_read(cpu_rq(cpu)->cpu_load[type - 1]), total);
}

u32 target_load(int cpu, u32 type) {
  u32 total = weighted_cpuload(cpu);
  if (type == 0 || !sched_feat(SF_LOAD_BIAS)) return total;
  u32 biased = racy_read(cpu_rq(cpu)->cpu_load[type - 1]);
  return biased > total ? biased : total;
}

u32 power_of(int cpu) { return racy_read(cpu_rq(cpu)->cpu_power); }

// A hint read without the run queue's lock, which its writers hold.
u32 cpu_avg_load_per_task(int cpu) {
  rq* rq = cpu_rq(cpu);
  u32 nr = racy_read(rq->nr_running);
  return nr ? racy_read(rq->load.weight) / nr : 0;
}

// ---- Placement -----------------------------------------------------------------------------

bool wake_affine(sched_domain* sd, task_struct* p, bool sync) {
  u32 idx = sd->wake_idx;
  int this_cpu = smp_processor_id();
  int prev_cpu = task_cpu(p);
  s64 load = source_load(prev_cpu, idx);
  s64 this_load = target_load(this_cpu, idx);
  if (sync) this_load -= get_current()->se.load.weight;
  bool balanced = true;
  if (this_load > 0) {
    s64 this_eff_load = 100 * s64{power_of(prev_cpu)} * (this_load + p->se.load.weight);
    s64 prev_eff_load = (100 + (s64{sd->imbalance_pct} - 100) / 2) * s64{power_of(this_cpu)} * load;
    balanced = this_eff_load <= prev_eff_load;
  }
  if (sync && balanced) return true;
  return balanced ||
         (this_load <= load && this_load + target_load(prev_cpu, idx) <= s64{cpu_avg_load_per_task(this_cpu)});
}

bool allowed_in(const task_struct* p, const cpumask* m) { return (p->cpus_allowed.bits[0] & m->bits[0]) != 0; }

int select_idle_sibling(task_struct* p, int target) {
  int prev = task_cpu(p);
  if (idle_cpu(target)) return target;
  if (prev != target && cpus_share_cache(prev, target) && idle_cpu(prev)) return prev;
  for (sched_domain* sd = rcu_dereference(sd_llc[target]); sd; sd = sd->child) {
    sched_group* sg = sd->groups;
    do {
      if (allowed_in(p, &sg->cpus)) {
        bool all_idle = true;
        int i;
        for_each_cpu(i, &sg->cpus) if (i == target || !idle_cpu(i)) all_idle = false;
        if (all_idle) {
          cpumask both = {{sg->cpus.bits[0] & p->cpus_allowed.bits[0]}};
          return first_cpu(&both);
        }
      }
      sg = sg->next;
    } while (sg != sd->groups);
  }
  return target;
}

sched_group* find_idlest_group(sched_domain* sd, task_struct* p, int this_cpu, u32 load_idx) {
  sched_group* idlest = nullptr;
  sched_group* group = sd->groups;
  u64 min_load = ~u64{0};
  u64 this_load = 0;
  u64 imbalance = 100 + (sd->imbalance_pct - 100) / 2;
  do {
    if (allowed_in(p, &group->cpus)) {
      bool local = cpumask_test_cpu(this_cpu, &group->cpus);
      u64 avg_load = 0;
      int i;
      for_each_cpu(i, &group->cpus) avg_load += local ? source_load(i, load_idx) : target_load(i, load_idx);
      avg_load = avg_load * SCHED_POWER_SCALE / racy_read(group->sgp->power);
      if (local) {
        this_load = avg_load;
      } else if (avg_load < min_load) {
        min_load = avg_load;
        idlest = group;
      }
    }
    group = group->next;
  } while (group != sd->groups);
  if (!idlest || 100 * this_load < imbalance * min_load) return nullptr;
  return idlest;
}

int find_idlest_cpu(sched_group* group, task_struct* p, int this_cpu) {
  u32 min_load = ~0u;
  int idlest = -1;
  int i;
  for_each_cpu(i, &group->cpus) {
    if (!cpumask_test_cpu(i, &p->cpus_allowed)) continue;
    u32 load = weighted_cpuload(i);
    if (load < min_load || (load == min_load && i == this_cpu)) {
      min_load = load;
      idlest = i;
    }
  }
  return idlest;
}

}  // namespace

int select_task_rq_fair(task_struct* p, int sd_flag, int wake_flags) {
  int cpu = smp_processor_id();
  int prev_cpu = task_cpu(p);
  int new_cpu = cpu;
  bool want_affine = false;
  bool sync = wake_flags & WAKE_F_SYNC;
  if (p->nr_cpus_allowed == 1) return prev_cpu;
  if (sd_flag & SDF_BALANCE_WAKE) {
    want_affine = cpumask_test_cpu(cpu, &p->cpus_allowed);
    new_cpu = prev_cpu;
  }
  sched_domain* affine_sd = nullptr;
  sched_domain* sd = nullptr;
  for_each_domain(cpu, [&](sched_domain* tmp) {
    if (!(tmp->flags & SDF_LOAD_BALANCE)) return true;
    if (want_affine && (tmp->flags & SDF_WAKE_AFFINE) && cpumask_test_cpu(prev_cpu, &tmp->span)) {
      affine_sd = tmp;
      return false;
    }
    if (tmp->flags & sd_flag) sd = tmp;
    return true;
  });
  if (affine_sd) {
    int target = cpu == prev_cpu || wake_affine(affine_sd, p, sync) ? cpu : prev_cpu;
    return select_idle_sibling(p, target);
  }
  while (sd) {
    u32 load_idx = (sd_flag & SDF_BALANCE_WAKE) ? sd->wake_idx : sd->forkexec_idx;
    if (!(sd->flags & sd_flag)) {
      sd = sd->child;
      continue;
    }
    sched_group* group = find_idlest_group(sd, p, cpu, load_idx);
    if (!group) {
      sd = sd->child;
      continue;
    }
    int idlest = find_idlest_cpu(group, p, cpu);
    if (idlest == -1 || idlest == cpu) {
      sd = sd->child;
      continue;
    }
    new_cpu = cpu = idlest;
    u32 weight = sd->span_weight;
    sd = nullptr;
    for_each_domain(cpu, [&](sched_domain* tmp) {
      if (weight <= tmp->span_weight) return false;
      if (tmp->flags & sd_flag) sd = tmp;
      return true;
    });
  }
  return new_cpu;
}

// ---- CPU power ----------------------------------------------------------------------------

namespace {

// Also of other CPUs (at start-up), whose clocks move on meanwhile.
u32 scale_rt_power(int cpu) {
  rq* rq = cpu_rq(cpu);
  u64 total = sched_avg_period + (racy_read(rq->clock) - racy_read(rq->age_stamp));
  u64 rt_avg = racy_read(rq->rt_avg);
  u64 available = rt_avg > total ? 0 : total - rt_avg;
  if (total < SCHED_POWER_SCALE) total = SCHED_POWER_SCALE;
  return static_cast<u32>(available / (total / SCHED_POWER_SCALE));
}

// Groups' power figures (and when to update them) are shared by the CPUs they span: each may update
// them while the others read them without a lock.
void set_group_figure(sched_group_power* sgp, u32 sched_group_power::*field, u32 power) {
  __atomic_store_n(&(sgp->*field), power, __ATOMIC_RELAXED);
}

void update_cpu_power(sched_domain* sd, int cpu) {
  u32 weight = sd->span_weight;
  u32 power = SCHED_POWER_SCALE;
  sched_group* sdg = sd->groups;
  if ((sd->flags & SDF_SHARE_CPUPOWER) && weight > 1) power = power * (sd->smt_gain / weight) / SCHED_POWER_SCALE;
  set_group_figure(sdg->sgp, &sched_group_power::power_orig, power);
  power = static_cast<u32>(u64{power} * scale_rt_power(cpu) / SCHED_POWER_SCALE);
  if (!power) power = 1;
  __atomic_store_n(&cpu_rq(cpu)->cpu_power, power, __ATOMIC_RELAXED);
  set_group_figure(sdg->sgp, &sched_group_power::power, power);
}

}  // namespace

void update_group_power(sched_domain* sd, int cpu) {
  sched_domain* child = sd->child;
  sched_group* sdg = sd->groups;
  u32 next_update = jiffies + clamp_interval(msecs_to_jiffies(sd->balance_interval));
  set_group_figure(sdg->sgp, &sched_group_power::next_update, next_update);
  if (!child) {
    update_cpu_power(sd, cpu);
    return;
  }
  u32 power = 0;
  if (child->flags & SDF_OVERLAP) {
    int i;
    for_each_cpu(i, &sdg->cpus) power += power_of(i);
  } else {
    sched_group* group = child->groups;
    do {
      power += racy_read(group->sgp->power);
      group = group->next;
    } while (group != child->groups);
  }
  set_group_figure(sdg->sgp, &sched_group_power::power, power);
  set_group_figure(sdg->sgp, &sched_group_power::power_orig, power);
}

// ---- Moving tasks ---------------------------------------------------------------------------

namespace {

struct lb_env {
  sched_domain* sd;
  rq* src_rq;
  int src_cpu;
  int dst_cpu;
  rq* dst_rq;
  const cpumask* dst_grpmask;
  int new_dst_cpu;
  int idle;
  s32 imbalance;
  cpumask* cpus;
  u32 flags;
  u32 loop;
  u32 loop_break;
  u32 loop_max;
};

bool task_hot(task_struct* p, u64 now, sched_domain*) {
  if (p->sched_class != &fair_sched_class || p->policy == SCHED_IDLE) return false;
  cfs_rq* cfs = &task_rq(p)->cfs;
  if (sched_feat(SF_BUDDY_CACHE_HOT) && this_rq()->nr_running && (&p->se == cfs->next || &p->se == cfs->last))
    return true;
  return static_cast<s64>(now - p->se.exec_start) < static_cast<s64>(sysctl_sched_migration_cost);
}

bool can_migrate_task(task_struct* p, lb_env* env) {
  if (!cpumask_test_cpu(env->dst_cpu, &p->cpus_allowed)) {
    if (!env->dst_grpmask || (env->flags & BF_SOME_PINNED)) return false;
    int cpu;
    for_each_cpu(cpu, env->dst_grpmask) {
      if (cpumask_test_cpu(cpu, &p->cpus_allowed)) {
        env->flags |= BF_SOME_PINNED;
        env->new_dst_cpu = cpu;
        break;
      }
    }
    return false;
  }
  env->flags &= ~BF_ALL_PINNED;
  if (task_running(env->src_rq, p)) return false;
  return !task_hot(p, env->src_rq->clock_task, env->sd) || balance_failures(env->sd) > env->sd->cache_nice_tries;
}

void move_task(task_struct* p, lb_env* env) {
  deactivate_task(env->src_rq, p, 0);
  set_task_cpu(p, env->dst_cpu);
  activate_task(env->dst_rq, p, 0);
  check_preempt_curr(env->dst_rq, p, 0);
}

task_struct* task_of_node(list_head* node) { return container_of(container_of(node, sched_entity, group_node), task_struct, se); }

// Moves the first task that may go; for active balancing.
bool move_one_task(lb_env* env) {
  list_head* tasks = &env->src_rq->cfs_tasks;
  for (list_head* pos = tasks->next; pos != tasks; pos = pos->next) {
    task_struct* p = task_of_node(pos);
    if (!can_migrate_task(p, env)) continue;
    move_task(p, env);
    return true;
  }
  return false;
}

u32 move_tasks(lb_env* env) {
  list_head* tasks = &env->src_rq->cfs_tasks;
  u32 pulled = 0;
  while (env->imbalance > 0 && !list_empty(tasks)) {
    task_struct* p = task_of_node(tasks->next);
    env->loop++;
    if (env->loop > env->loop_max) break;
    if (env->loop > env->loop_break) {
      env->loop_break += SCHED_NR_MIGRATE_BREAK;
      env->flags |= BF_NEED_BREAK;
      break;
    }
    u32 load = p->se.load.weight;
    bool skip = (sched_feat(SF_SKIP_LIGHT_TASKS) && load < 16 && !balance_failures(env->sd)) ||
                s64{load / 2} > env->imbalance || !can_migrate_task(p, env);
    if (skip) {
      list_move_tail(&p->se.group_node, tasks);
      continue;
    }
    move_task(p, env);
    pulled++;
    env->imbalance -= static_cast<s32>(load);
  }
  return pulled;
}

// ---- Finding the busiest group -----------------------------------------------------------

struct sg_lb_stats {
  u64 avg_load;
  u64 group_load;
  u32 sum_nr_running;
  u32 sum_weighted_load;
  u32 group_capacity;
  u32 idle_cpus;
  u32 group_weight;
  bool group_imb;
  bool group_has_capacity;
};

struct sd_lb_stats {
  sched_group* busiest;
  sched_group* local;
  u64 total_load;
  u64 total_pwr;
  u64 avg_load;
  u64 this_load;
  u64 this_load_per_task;
  u32 this_nr_running;
  bool this_has_capacity;
  u32 this_idle_cpus;
  u64 max_load;
  u64 busiest_load_per_task;
  u32 busiest_nr_running;
  u32 busiest_group_capacity;
  bool busiest_has_capacity;
  u32 busiest_group_weight;
  u32 busiest_idle_cpus;
  bool group_imb;
};

u32 get_sd_load_idx(sched_domain* sd, int idle) {
  switch (idle) {
    case BAL_NEWLY_IDLE: return sd->newidle_idx;
    case BAL_IDLE: return sd->idle_idx;
    default: return sd->busy_idx;
  }
}

// A group whose power rounds to no whole CPU still counts as one while it
// keeps about 90% of its original power on a power-sharing level.
u32 fix_small_capacity(sched_domain* sd, sched_group* group) {
  if (!(sd->flags & SDF_SHARE_CPUPOWER)) return 0;
  return u64{racy_read(group->sgp->power)} * 32 > u64{racy_read(group->sgp->power_orig)} * 29 ? 1 : 0;
}

void update_sg_lb_stats(lb_env* env, sched_group* group, u32 load_idx, bool local_group, int* balance,
                        sg_lb_stats* sgs) {
  u32 max_cpu_load = 0, min_cpu_load = ~0u;
  u32 max_nr_running = 0, min_nr_running = ~0u;
  bool counted_remote = false;
  int balance_cpu = local_group ? group_balance_cpu(group) : -1;
  bool first_idle_cpu = false;
  int i;
  for_each_cpu(i, &group->cpus) {
    if (!cpumask_test_cpu(i, env->cpus)) continue;
    u32 nr_running = racy_read(cpu_rq(i)->nr_running);
    u32 load;
    if (local_group) {
      if (idle_cpu(i) && !first_idle_cpu && cpumask_test_cpu(i, &group->sgp->balance_mask)) {
        first_idle_cpu = true;
        balance_cpu = i;
      }
      load = target_load(i, load_idx);
    } else {
      load = source_load(i, load_idx);
      counted_remote = true;
      if (load > max_cpu_load) max_cpu_load = load;
      if (load < min_cpu_load) min_cpu_load = load;
      if (nr_running > max_nr_running) max_nr_running = nr_running;
      if (nr_running < min_nr_running) min_nr_running = nr_running;
    }
    sgs->group_load += load;
    sgs->sum_nr_running += nr_running;
    sgs->sum_weighted_load += weighted_cpuload(i);
    if (idle_cpu(i)) sgs->idle_cpus++;
  }
  if (local_group) {
    if (env->idle != BAL_NEWLY_IDLE) {
      if (balance_cpu != env->dst_cpu) {
        *balance = 0;
        return;
      }
      update_group_power(env->sd, env->dst_cpu);
    } else if (time_after_eq(jiffies, racy_read(group->sgp->next_update))) {
      update_group_power(env->sd, env->dst_cpu);
    }
  }
  sgs->avg_load = sgs->group_load * SCHED_POWER_SCALE / racy_read(group->sgp->power);
  u32 avg_load_per_task = sgs->sum_nr_running ? sgs->sum_weighted_load / sgs->sum_nr_running : 0;
  if (counted_remote && max_cpu_load - min_cpu_load >= avg_load_per_task && max_nr_running - min_nr_running > 1)
    sgs->group_imb = true;
  sgs->group_capacity = (racy_read(group->sgp->power) + SCHED_POWER_SCALE / 2) / SCHED_POWER_SCALE;
  if (!sgs->group_capacity) sgs->group_capacity = fix_small_capacity(env->sd, group);
  sgs->group_weight = group->group_weight;
  sgs->group_has_capacity = sgs->group_capacity > sgs->sum_nr_running;
}

bool update_sd_pick_busiest(lb_env* env, sd_lb_stats* sds, sched_group* sg, sg_lb_stats* sgs) {
  if (sgs->avg_load <= sds->max_load) return false;
  if (sgs->sum_nr_running > sgs->group_capacity || sgs->group_imb) return true;
  if ((env->sd->flags & SDF_ASYM_PACKING) && sgs->sum_nr_running && env->dst_cpu < first_cpu(&sg->cpus)) {
    if (!sds->busiest || first_cpu(&sds->busiest->cpus) > first_cpu(&sg->cpus)) return true;
  }
  return false;
}

void update_sd_lb_stats(lb_env* env, int* balance, sd_lb_stats* sds) {
  sched_domain* child = env->sd->child;
  bool prefer_sibling = child && (child->flags & SDF_PREFER_SIBLING);
  u32 load_idx = get_sd_load_idx(env->sd, env->idle);
  sched_group* sg = env->sd->groups;
  do {
    bool local_group = cpumask_test_cpu(env->dst_cpu, &sg->cpus);
    sg_lb_stats sgs = {};
    update_sg_lb_stats(env, sg, load_idx, local_group, balance, &sgs);
    if (local_group && !*balance) return;
    sds->total_load += sgs.group_load;
    sds->total_pwr += racy_read(sg->sgp->power);
    if (prefer_sibling && !local_group && sds->this_has_capacity) sgs.group_capacity = min_u32(sgs.group_capacity, 1);
    if (local_group) {
      sds->this_load = sgs.avg_load;
      sds->local = sg;
      sds->this_nr_running = sgs.sum_nr_running;
      sds->this_load_per_task = sgs.sum_weighted_load;
      sds->this_has_capacity = sgs.group_has_capacity;
      sds->this_idle_cpus = sgs.idle_cpus;
    } else if (update_sd_pick_busiest(env, sds, sg, &sgs)) {
      sds->max_load = sgs.avg_load;
      sds->busiest = sg;
      sds->busiest_nr_running = sgs.sum_nr_running;
      sds->busiest_idle_cpus = sgs.idle_cpus;
      sds->busiest_group_capacity = sgs.group_capacity;
      sds->busiest_load_per_task = sgs.sum_weighted_load;
      sds->busiest_has_capacity = sgs.group_has_capacity;
      sds->busiest_group_weight = sgs.group_weight;
      sds->group_imb = sgs.group_imb;
    }
    sg = sg->next;
  } while (sg != env->sd->groups);
}

void set_imbalance(lb_env* env, u64 value) { env->imbalance = value > 0x7fffffff ? 0x7fffffff : static_cast<s32>(value); }

void fix_small_imbalance(lb_env* env, sd_lb_stats* sds) {
  u32 imbn = 2;
  if (sds->this_nr_running) {
    sds->this_load_per_task /= sds->this_nr_running;
    if (sds->busiest_load_per_task > sds->this_load_per_task) imbn = 1;
  } else {
    sds->this_load_per_task = cpu_avg_load_per_task(env->dst_cpu);
  }
  u64 busiest_power = racy_read(sds->busiest->sgp->power);
  u64 this_power = racy_read(sds->local->sgp->power);
  u64 scaled = sds->busiest_load_per_task * SCHED_POWER_SCALE / busiest_power;
  if (static_cast<s64>(sds->max_load - sds->this_load + scaled) >= static_cast<s64>(scaled * imbn)) {
    set_imbalance(env, sds->busiest_load_per_task);
    return;
  }
  // Would moving one task raise the throughput of the two groups?
  u64 pwr_now = busiest_power * min_u64(sds->busiest_load_per_task, sds->max_load) +
                this_power * min_u64(sds->this_load_per_task, sds->this_load);
  pwr_now /= SCHED_POWER_SCALE;
  u64 pwr_move = 0;
  if (sds->max_load > scaled)
    pwr_move += busiest_power * min_u64(sds->busiest_load_per_task, sds->max_load - scaled);
  u64 tmp;
  if (sds->max_load * busiest_power < sds->busiest_load_per_task * SCHED_POWER_SCALE)
    tmp = sds->max_load * busiest_power / this_power;
  else
    tmp = sds->busiest_load_per_task * SCHED_POWER_SCALE / this_power;
  pwr_move += this_power * min_u64(sds->this_load_per_task, sds->this_load + tmp);
  pwr_move /= SCHED_POWER_SCALE;
  if (pwr_move > pwr_now) set_imbalance(env, sds->busiest_load_per_task);
}

void calculate_imbalance(lb_env* env, sd_lb_stats* sds) {
  sds->busiest_load_per_task /= sds->busiest_nr_running;
  if (sds->group_imb) sds->busiest_load_per_task = min_u64(sds->busiest_load_per_task, sds->avg_load);
  if (sds->max_load < sds->avg_load) {
    env->imbalance = 0;
    fix_small_imbalance(env, sds);
    return;
  }
  u64 busiest_power = racy_read(sds->busiest->sgp->power);
  u64 load_above_capacity = ~u64{0};
  if (!sds->group_imb) {
    u64 above = sds->busiest_nr_running > sds->busiest_group_capacity
                    ? sds->busiest_nr_running - sds->busiest_group_capacity
                    : 0;
    load_above_capacity = above * SCHED_POWER_SCALE * SCHED_POWER_SCALE / busiest_power;
  }
  u64 max_pull = min_u64(sds->max_load - sds->avg_load, load_above_capacity);
  // A local group already at or above the average has no room to take more.
  u64 room = sds->avg_load > sds->this_load ? sds->avg_load - sds->this_load : 0;
  u64 pull = max_pull == ~u64{0} ? ~u64{0} : max_pull * busiest_power;
  set_imbalance(env, min_u64(pull, room * racy_read(sds->local->sgp->power)) / SCHED_POWER_SCALE);
  if (static_cast<u64>(env->imbalance) < sds->busiest_load_per_task) fix_small_imbalance(env, sds);
}

sched_group* find_busiest_group(lb_env* env, int* balance) {
  sd_lb_stats sds = {};
  update_sd_lb_stats(env, balance, &sds);
  if (!*balance) {
    env->imbalance = 0;
    return nullptr;
  }
  if ((env->idle == BAL_IDLE || env->idle == BAL_NEWLY_IDLE) && (env->sd->flags & SDF_ASYM_PACKING) && sds.busiest &&
      env->dst_cpu <= first_cpu(&sds.busiest->cpus)) {
    u64 busiest_power = racy_read(sds.busiest->sgp->power);
    set_imbalance(env, (sds.max_load * busiest_power + SCHED_POWER_SCALE / 2) / SCHED_POWER_SCALE);
    return sds.busiest;
  }
  if (!sds.busiest || sds.busiest_nr_running == 0) {
    env->imbalance = 0;
    return nullptr;
  }
  sds.avg_load = SCHED_POWER_SCALE * sds.total_load / sds.total_pwr;
  bool force = sds.group_imb ||
               (env->idle == BAL_NEWLY_IDLE && sds.this_has_capacity && !sds.busiest_has_capacity);
  if (!force) {
    bool balanced = sds.this_load >= sds.max_load || sds.this_load >= sds.avg_load;
    if (!balanced && env->idle == BAL_IDLE)
      balanced = sds.this_idle_cpus <= sds.busiest_idle_cpus + 1 && sds.busiest_nr_running <= sds.busiest_group_weight;
    else if (!balanced)
      balanced = 100 * sds.max_load <= u64{env->sd->imbalance_pct} * sds.this_load;
    if (balanced) {
      env->imbalance = 0;
      return nullptr;
    }
  }
  calculate_imbalance(env, &sds);
  return sds.busiest;
}

rq* find_busiest_queue(lb_env* env, sched_group* group) {
  rq* busiest = nullptr;
  u64 max_load = 0;
  int i;
  for_each_cpu(i, &group->cpus) {
    if (!cpumask_test_cpu(i, env->cpus)) continue;
    u32 power = power_of(i);
    u32 capacity = (power + SCHED_POWER_SCALE / 2) / SCHED_POWER_SCALE;
    if (!capacity) capacity = fix_small_capacity(env->sd, group);
    rq* rq = cpu_rq(i);
    u64 wl = weighted_cpuload(i);
    // Its one task would overshoot the imbalance.
    u64 room = static_cast<u64>(s64{env->imbalance} < 0 ? 0 : env->imbalance);
    if (capacity && racy_read(rq->nr_running) == 1 && wl > room)
      continue;
    wl = wl * SCHED_POWER_SCALE / power;
    if (wl > max_load) {
      max_load = wl;
      busiest = rq;
    }
  }
  return busiest;
}

bool need_active_balance(lb_env* env) {
  sched_domain* sd = env->sd;
  if (env->idle == BAL_NEWLY_IDLE && (sd->flags & SDF_ASYM_PACKING) && env->dst_cpu < env->src_cpu) return true;
  return balance_failures(sd) > sd->cache_nice_tries + 2;
}

// Pulls load from the busiest CPU of sd to this_cpu; the number of tasks
// moved. Clears *balance when another CPU of the group balances for it.
u32 load_balance(int this_cpu, rq* this_rq, sched_domain* sd, int idle, int* balance) {
  cpumask* cpus = &load_balance_tmpmask[this_cpu];
  lb_env env = {};
  env.sd = sd;
  env.dst_cpu = this_cpu;
  env.dst_rq = this_rq;
  env.dst_grpmask = &sd->groups->cpus;
  env.idle = idle;
  env.loop_break = SCHED_NR_MIGRATE_BREAK;
  env.cpus = cpus;
  u32 max_lb_iterations = static_cast<u32>(cpumask_weight(env.dst_grpmask));
  u32 lb_iterations = 1;
  u32 ld_moved = 0;
  bool active_balance = false;
  *cpus = *cpu_active_mask;

redo:
  {
    sched_group* group = find_busiest_group(&env, balance);
    if (!*balance || !group) goto out_balanced;
    rq* busiest = find_busiest_queue(&env, group);
    if (!busiest) goto out_balanced;
    BUG_ON(busiest == env.dst_rq);
    env.src_cpu = cpu_of(busiest);
    env.src_rq = busiest;
    ld_moved = 0;
    // A look without the queue's lock; moving the tasks checks again under it.
    u32 busiest_running = racy_read(busiest->nr_running);
    if (busiest_running > 1) {
      env.flags |= BF_ALL_PINNED;
      env.loop_max = min_u32(sysctl_sched_nr_migrate, busiest_running);
    more_balance:
      u32 flags = arch_local_irq_save();
      double_rq_lock(env.dst_rq, busiest);
      u32 cur_ld_moved = move_tasks(&env);
      ld_moved += cur_ld_moved;
      double_rq_unlock(env.dst_rq, busiest);
      arch_local_irq_restore(flags);
      if (env.flags & BF_NEED_BREAK) {
        env.flags &= ~BF_NEED_BREAK;
        goto more_balance;
      }
      if (cur_ld_moved && env.dst_cpu != smp_processor_id()) resched_cpu(env.dst_cpu);
      if ((env.flags & BF_SOME_PINNED) && env.imbalance > 0 && lb_iterations++ < max_lb_iterations) {
        env.dst_rq = cpu_rq(env.new_dst_cpu);
        env.dst_cpu = env.new_dst_cpu;
        env.flags &= ~BF_SOME_PINNED;
        env.loop = 0;
        env.loop_break = SCHED_NR_MIGRATE_BREAK;
        goto more_balance;
      }
      if (env.flags & BF_ALL_PINNED) {
        cpumask_clear_cpu(cpu_of(busiest), cpus);
        if (cpus->bits[0]) {
          env.loop = 0;
          env.loop_break = SCHED_NR_MIGRATE_BREAK;
          goto redo;
        }
        goto out_balanced;
      }
    }
    if (!ld_moved) {
      if (idle != BAL_NEWLY_IDLE) set_balance_failures(sd, balance_failures(sd) + 1);
      if (need_active_balance(&env)) {
        u32 flags = _raw_spin_lock_irqsave(&busiest->lock);
        if (!cpumask_test_cpu(this_cpu, &busiest->curr->cpus_allowed)) {
          _raw_spin_unlock_irqrestore(&busiest->lock, flags);
          env.flags |= BF_ALL_PINNED;
          goto out_one_pinned;
        }
        if (!busiest->active_balance) {
          busiest->active_balance = 1;
          busiest->push_cpu = this_cpu;
          active_balance = true;
        }
        _raw_spin_unlock_irqrestore(&busiest->lock, flags);
        if (active_balance)
          stop_one_cpu_nowait(static_cast<unsigned int>(cpu_of(busiest)), active_load_balance_cpu_stop, busiest,
                              &busiest->active_balance_work);
        set_balance_failures(sd, sd->cache_nice_tries + 1);
      }
    } else {
      set_balance_failures(sd, 0);
    }
    if (!active_balance) sd->balance_interval = sd->min_interval;
    else if (sd->balance_interval < sd->max_interval) sd->balance_interval *= 2;
    return active_balance ? 0 : ld_moved;
  }

out_balanced:
  set_balance_failures(sd, 0);
out_one_pinned:
  if (((env.flags & BF_ALL_PINNED) && sd->balance_interval < MAX_PINNED_INTERVAL) ||
      sd->balance_interval < sd->max_interval)
    sd->balance_interval *= 2;
  return 0;
}

void rebalance_domains(int cpu, int idle) {
  rq* rq = cpu_rq(cpu);
  int balance = 1;
  u32 next_balance = jiffies + 60 * 1000;
  bool update_next_balance = false;
  for_each_domain(cpu, [&](sched_domain* sd) {
    if (!(sd->flags & SDF_LOAD_BALANCE)) return true;
    u32 interval = sd->balance_interval;
    if (idle != BAL_IDLE) interval *= sd->busy_factor;
    interval = clamp_interval(msecs_to_jiffies(interval));
    bool need_serialize = sd->flags & SDF_SERIALIZE;
    if (!need_serialize || _raw_spin_trylock(&balancing)) {
      if (time_after_eq(jiffies, sd->last_balance + interval)) {
        if (load_balance(cpu, rq, sd, idle, &balance)) idle = BAL_BUSY;
        sd->last_balance = jiffies;
      }
      if (need_serialize) spin_unlock(&balancing);
    }
    if (time_after(next_balance, sd->last_balance + interval)) {
      next_balance = sd->last_balance + interval;
      update_next_balance = true;
    }
    return balance != 0;
  });
  if (update_next_balance) rq->next_balance = next_balance;
}

}  // namespace

void run_rebalance_domains(softirq_action*) {
  int this_cpu = smp_processor_id();
  rq* this_rq = cpu_rq(this_cpu);
  rebalance_domains(this_cpu, this_rq->idle_balance ? BAL_IDLE : BAL_BUSY);
}

void trigger_load_balance(rq* rq, int) {
  if (time_after_eq(jiffies, rq->next_balance) && rcu_dereference(rq->sd)) raise_softirq(SCHED_SOFTIRQ);
}

void idle_balance(int this_cpu, rq* this_rq) {
  this_rq->idle_stamp = this_rq->clock;
  if (this_rq->avg_idle < sysctl_sched_migration_cost) return;
  spin_unlock(&this_rq->lock);
  u32 next_balance = jiffies + 1000;
  u32 pulled_task = 0;
  int balance = 1;
  for_each_domain(this_cpu, [&](sched_domain* sd) {
    if (!(sd->flags & SDF_LOAD_BALANCE)) return true;
    if (sd->flags & SDF_BALANCE_NEWIDLE) pulled_task = load_balance(this_cpu, this_rq, sd, BAL_NEWLY_IDLE, &balance);
    u32 interval = msecs_to_jiffies(sd->balance_interval);
    if (time_after(next_balance, sd->last_balance + interval)) next_balance = sd->last_balance + interval;
    if (pulled_task) {
      this_rq->idle_stamp = 0;
      return false;
    }
    return true;
  });
  _raw_spin_lock(&this_rq->lock);
  if (pulled_task || time_after(jiffies, this_rq->next_balance)) this_rq->next_balance = next_balance;
}

// Locks target while busiest is held, keeping the lower-address-first order
// (busiest may be dropped and retaken for that).
void double_lock_balance(rq* busiest, rq* target) {
  if (target > busiest) {
    _raw_spin_lock(&target->lock);
    return;
  }
  if (_raw_spin_trylock(&target->lock)) return;
  spin_unlock(&busiest->lock);
  _raw_spin_lock(&target->lock);
  _raw_spin_lock(&busiest->lock);
}

int active_load_balance_cpu_stop(void* data) {
  rq* busiest_rq = static_cast<rq*>(data);
  int busiest_cpu = cpu_of(busiest_rq);
  int target_cpu = busiest_rq->push_cpu;
  rq* target_rq = cpu_rq(target_cpu);
  _raw_spin_lock_irq(&busiest_rq->lock);
  if (busiest_cpu == smp_processor_id() && busiest_rq->active_balance && busiest_rq->nr_running > 1) {
    BUG_ON(busiest_rq == target_rq);
    double_lock_balance(busiest_rq, target_rq);
    sched_domain* found = nullptr;
    for_each_domain(target_cpu, [&](sched_domain* sd) {
      if ((sd->flags & SDF_LOAD_BALANCE) && cpumask_test_cpu(busiest_cpu, &sd->span)) {
        found = sd;
        return false;
      }
      return true;
    });
    if (found) {
      lb_env env = {};
      env.sd = found;
      env.dst_cpu = target_cpu;
      env.dst_rq = target_rq;
      env.src_cpu = busiest_cpu;
      env.src_rq = busiest_rq;
      env.idle = BAL_IDLE;
      move_one_task(&env);
    }
    spin_unlock(&target_rq->lock);
  }
  busiest_rq->active_balance = 0;
  spin_unlock_irq(&busiest_rq->lock);
  return 0;
}

}  // namespace zelvo
