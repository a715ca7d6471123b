// Scheduling domains: for each CPU a chain of domains built from the table
// of topology levels, each split into groups between which the balancer
// moves load; useless levels are removed, and each run queue is attached to
// its domains and to the root domain of its partition. Readers take no
// lock: old domains and root domains are freed after a grace period.
#include "sched.h"

#include <zelvo/bitmap.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>

namespace zelvo {

mutex sched_domains_mutex;
cpumask cpu_isolated_map;
int default_relax_domain_level = -1;
int sd_llc_id[NR_CPUS];
sched_domain* sd_llc[NR_CPUS];

namespace {

cpumask* doms_cur;
int ndoms_cur;
sched_domain_attr* dattr_cur;
cpumask fallback_doms;
int sched_domain_level_max;

// A topology level's allocations while a build runs.
struct sd_data {
  sched_domain* sd[NR_CPUS];
  sched_group* sg[NR_CPUS];
  sched_group_power* sgp[NR_CPUS];
};

struct sched_domain_topology_level;
using sched_domain_init_f = sched_domain* (*)(sched_domain_topology_level* tl, int cpu);
using sched_domain_mask_f = const cpumask* (*)(int cpu);

inline constexpr int SDTL_OVERLAP = 1;

struct sched_domain_topology_level {
  sched_domain_init_f init;
  sched_domain_mask_f mask;
  int flags;
  int numa_level;
  sd_data data;
};

const cpumask* cpu_cpu_mask(int) { return cpu_online_mask; }

sched_domain* sd_init_CPU(sched_domain_topology_level* tl, int cpu) {
  sched_domain* sd = tl->data.sd[cpu];
  *sd = sched_domain{};
  sd->min_interval = 1;
  sd->max_interval = 4;
  sd->busy_factor = 64;
  sd->imbalance_pct = 125;
  sd->cache_nice_tries = 1;
  sd->busy_idx = 2;
  sd->idle_idx = 1;
  sd->flags = SDF_LOAD_BALANCE | SDF_BALANCE_NEWIDLE | SDF_BALANCE_EXEC | SDF_BALANCE_FORK | SDF_WAKE_AFFINE |
              SDF_PREFER_SIBLING;
  sd->last_balance = jiffies;
  sd->balance_interval = 1;
  sd->private_data = &tl->data;
  return sd;
}

// One level, "CPU", spanning the online CPUs, and the terminator.
sched_domain_topology_level default_topology[] = {
    {sd_init_CPU, cpu_cpu_mask, 0, 0, {}},
    {nullptr, nullptr, 0, 0, {}},
};

template <typename F> void for_each_sd_topology(F f) {
  for (sched_domain_topology_level* tl = default_topology; tl->init; ++tl) f(tl);
}

bool mask_equal(const cpumask* a, const cpumask* b) { return a->bits[0] == b->bits[0]; }
void mask_and(cpumask* dst, const cpumask* a, const cpumask* b) { dst->bits[0] = a->bits[0] & b->bits[0]; }
void mask_andnot(cpumask* dst, const cpumask* a, const cpumask* b) { dst->bits[0] = a->bits[0] & ~b->bits[0]; }
bool mask_empty(const cpumask* m) { return m->bits[0] == 0; }
int mask_first(const cpumask* m) { return m->bits[0] ? __builtin_ctz(m->bits[0]) : NR_CPUS; }

// ---- Root domains ------------------------------------------------------------------------------

int init_rootdomain(root_domain* rd) {
  *rd = root_domain{};
  return cpupri_init(&rd->cpupri) ? -ENOMEM : 0;
}

root_domain* alloc_rootdomain() {
  auto* rd = static_cast<root_domain*>(kzalloc(sizeof(root_domain), GFP_KERNEL));
  if (!rd) return nullptr;
  if (init_rootdomain(rd)) {
    kfree(rd);
    return nullptr;
  }
  return rd;
}

// ---- Freeing domains ---------------------------------------------------------------------------

void free_sched_groups(sched_group* sg, bool free_sgp) {
  if (!sg) return;
  sched_group* first = sg;
  do {
    sched_group* next = sg->next;
    if (free_sgp && atomic_dec_return(&sg->sgp->ref) == 0) kfree(sg->sgp);
    kfree(sg);
    sg = next;
  } while (sg != first);
}

void free_sched_domain(rcu_head* rcu) {
  sched_domain* sd = container_of(rcu, sched_domain, rcu);
  if (sd->flags & SDF_OVERLAP) {
    free_sched_groups(sd->groups, true);
  } else if (atomic_dec_return(&sd->groups->ref) == 0) {
    kfree(sd->groups->sgp);
    kfree(sd->groups);
  }
  kfree(sd);
}

void destroy_sched_domain(sched_domain* sd) { call_rcu_sched(&sd->rcu, free_sched_domain); }

void destroy_sched_domains(sched_domain* sd) {
  for (; sd; sd = sd->parent) destroy_sched_domain(sd);
}

// ---- Attaching -----------------------------------------------------------------------------------

bool group_single(const sched_domain* sd) { return sd->groups == sd->groups->next; }

bool sd_degenerate(const sched_domain* sd) {
  if (cpumask_weight(&sd->span) == 1) return true;
  constexpr int needs_groups = SDF_LOAD_BALANCE | SDF_BALANCE_NEWIDLE | SDF_BALANCE_FORK | SDF_BALANCE_EXEC |
                               SDF_SHARE_CPUPOWER | SDF_SHARE_PKG_RESOURCES;
  if (sd->flags & needs_groups) {
    if (!group_single(sd)) return false;
  }
  return !(sd->flags & SDF_WAKE_AFFINE);
}

bool sd_parent_degenerate(const sched_domain* sd, const sched_domain* parent) {
  if (sd_degenerate(parent)) return true;
  if (!mask_equal(&sd->span, &parent->span)) return false;
  int pflags = parent->flags;
  if (group_single(parent)) {
    pflags &= ~(SDF_LOAD_BALANCE | SDF_BALANCE_NEWIDLE | SDF_BALANCE_FORK | SDF_BALANCE_EXEC | SDF_SHARE_CPUPOWER |
                SDF_SHARE_PKG_RESOURCES | SDF_SERIALIZE);
  }
  return (~sd->flags & pflags) == 0;
}

void update_top_cache_domain(int cpu) {
  sched_domain* sd = nullptr;
  for (sched_domain* d = cpu_rq(cpu)->sd; d && (d->flags & SDF_SHARE_PKG_RESOURCES); d = d->parent) sd = d;
  int id = sd ? mask_first(&sd->span) : cpu;
  rcu_assign_pointer(sd_llc[cpu], sd);
  sd_llc_id[cpu] = id;
}

}  // namespace

void cpu_attach_domain(sched_domain* sd, root_domain* rd, int cpu) {
  rq* rq = cpu_rq(cpu);
  for (sched_domain* tmp = sd; tmp;) {
    sched_domain* parent = tmp->parent;
    if (!parent) break;
    if (sd_parent_degenerate(tmp, parent)) {
      tmp->parent = parent->parent;
      if (parent->parent) parent->parent->child = tmp;
      destroy_sched_domain(parent);
    } else {
      tmp = parent;
    }
  }
  if (sd && sd_degenerate(sd)) {
    sched_domain* tmp = sd;
    sd = sd->parent;
    destroy_sched_domain(tmp);
    if (sd) sd->child = nullptr;
  }
  rq_attach_root(rq, rd);
  sched_domain* old = rq->sd;
  smp_mb();
  rcu_assign_pointer(rq->sd, sd);
  destroy_sched_domains(old);
  update_top_cache_domain(cpu);
}

void free_rootdomain(rcu_head* rcu) {
  root_domain* rd = container_of(rcu, root_domain, rcu);
  cpupri_cleanup(&rd->cpupri);
  kfree(rd);
}

int group_balance_cpu(sched_group* sg) {
  cpumask both;
  mask_and(&both, &sg->cpus, &sg->sgp->balance_mask);
  return mask_first(&both);
}

bool cpus_share_cache(int this_cpu, int that_cpu) { return sd_llc_id[this_cpu] == sd_llc_id[that_cpu]; }

namespace {

// ---- Building --------------------------------------------------------------------------------------

void set_domain_attribute(sched_domain* sd, const sched_domain_attr* attr) {
  int request = attr && attr->relax_domain_level >= 0 ? attr->relax_domain_level : default_relax_domain_level;
  if (request < 0) return;
  if (request < sd->level) sd->flags &= ~(SDF_BALANCE_WAKE | SDF_BALANCE_NEWIDLE);
  else sd->flags |= SDF_BALANCE_WAKE | SDF_BALANCE_NEWIDLE;
}

sched_domain* build_sched_domain(sched_domain_topology_level* tl, const cpumask* cpu_map,
                                 const sched_domain_attr* attr, sched_domain* child, int cpu) {
  sched_domain* sd = tl->init(tl, cpu);
  mask_and(&sd->span, cpu_map, tl->mask(cpu));
  if (child) {
    sd->level = child->level + 1;
    if (sd->level > sched_domain_level_max) sched_domain_level_max = sd->level;
    child->parent = sd;
    sd->child = child;
  }
  set_domain_attribute(sd, attr);
  if (tl->flags & SDTL_OVERLAP) sd->flags |= SDF_OVERLAP;
  return sd;
}

// The group of cpu at sd's level: that of the first CPU of the child span.
int get_group(int cpu, sd_data* sdd, sched_group** sg) {
  sched_domain* sd = sdd->sd[cpu];
  sched_domain* child = sd->child;
  if (child) cpu = mask_first(&child->span);
  if (sg) {
    *sg = sdd->sg[cpu];
    (*sg)->sgp = sdd->sgp[cpu];
    atomic_set(&(*sg)->sgp->ref, 1);
  }
  return cpu;
}

void build_sched_groups(sched_domain* sd, int cpu) {
  auto* sdd = static_cast<sd_data*>(sd->private_data);
  get_group(cpu, sdd, &sd->groups);
  atomic_inc(&sd->groups->ref);
  if (cpu != mask_first(&sd->span)) return;
  cpumask covered{};
  sched_group* first = nullptr;
  sched_group* last = nullptr;
  int i;
  for_each_cpu(i, &sd->span) {
    if (cpumask_test_cpu(i, &covered)) continue;
    sched_group* sg;
    int group = get_group(i, sdd, &sg);
    sg->cpus = cpumask{};
    sg->sgp->power = 0;
    sg->sgp->balance_mask = cpu_all_bits;
    int j;
    for_each_cpu(j, &sd->span) {
      if (get_group(j, sdd, nullptr) != group) continue;
      cpumask_set_cpu(j, &covered);
      cpumask_set_cpu(j, &sg->cpus);
    }
    if (!first) first = sg;
    if (last) last->next = sg;
    last = sg;
  }
  last->next = first;
}

int build_overlap_sched_groups(sched_domain* sd, int cpu) {
  auto* sdd = static_cast<sd_data*>(sd->private_data);
  cpumask covered{};
  sched_group* first = nullptr;
  sched_group* last = nullptr;
  sched_group* groups = nullptr;
  int i;
  for_each_cpu(i, &sd->span) {
    if (cpumask_test_cpu(i, &covered)) continue;
    sched_domain* sibling = sdd->sd[i];
    if (!cpumask_test_cpu(i, &sibling->span)) continue;
    auto* sg = static_cast<sched_group*>(kzalloc(sizeof(sched_group), GFP_KERNEL));
    if (!sg) {
      free_sched_groups(first, false);
      return -ENOMEM;
    }
    if (sibling->child) sg->cpus = sibling->child->span;
    else cpumask_set_cpu(i, &sg->cpus);
    covered.bits[0] |= sg->cpus.bits[0];
    sg->sgp = sdd->sgp[i];
    if (atomic_add_return(1, &sg->sgp->ref) == 1) {
      int j;
      for_each_cpu(j, &sd->span)
        if (cpumask_test_cpu(j, &sdd->sd[j]->span)) cpumask_set_cpu(j, &sg->sgp->balance_mask);
    }
    sg->sgp->power = NICE_0_LOAD * static_cast<u32>(cpumask_weight(&sg->cpus));
    if ((!groups && cpumask_test_cpu(cpu, &sg->cpus)) || group_balance_cpu(sg) == cpu) groups = sg;
    if (!first) first = sg;
    if (last) last->next = sg;
    last = sg;
    last->next = first;
  }
  sd->groups = groups;
  return 0;
}

void init_sched_groups_power(int cpu, sched_domain* sd) {
  sched_group* sg = sd->groups;
  do {
    sg->group_weight = static_cast<u32>(cpumask_weight(&sg->cpus));
    sg = sg->next;
  } while (sg != sd->groups);
  if (cpu != group_balance_cpu(sg)) return;
  update_group_power(sd, cpu);
  atomic_set(&sg->sgp->nr_busy_cpus, static_cast<int>(sg->group_weight));
}

// Marks the allocations of this domain as in use, so that the clean-up of
// the build does not free them.
void claim_allocations(int cpu, sched_domain* sd) {
  auto* sdd = static_cast<sd_data*>(sd->private_data);
  WARN_ON_ONCE(sdd->sd[cpu] != sd);
  sdd->sd[cpu] = nullptr;
  if (atomic_read(&sdd->sg[cpu]->ref)) sdd->sg[cpu] = nullptr;
  if (atomic_read(&sdd->sgp[cpu]->ref)) sdd->sgp[cpu] = nullptr;
}

void free_sd_data(const cpumask* cpu_map) {
  for_each_sd_topology([&](sched_domain_topology_level* tl) {
    sd_data* sdd = &tl->data;
    int j;
    for_each_cpu(j, cpu_map) {
      sched_domain* sd = sdd->sd[j];
      if (sd && (sd->flags & SDF_OVERLAP)) free_sched_groups(sd->groups, false);
      kfree(sdd->sd[j]);
      kfree(sdd->sg[j]);
      kfree(sdd->sgp[j]);
      sdd->sd[j] = nullptr;
      sdd->sg[j] = nullptr;
      sdd->sgp[j] = nullptr;
    }
  });
}

bool alloc_sd_data(const cpumask* cpu_map) {
  bool ok = true;
  for_each_sd_topology([&](sched_domain_topology_level* tl) {
    sd_data* sdd = &tl->data;
    int j;
    for_each_cpu(j, cpu_map) {
      sdd->sd[j] = static_cast<sched_domain*>(kzalloc(sizeof(sched_domain), GFP_KERNEL));
      auto* sg = static_cast<sched_group*>(kzalloc(sizeof(sched_group), GFP_KERNEL));
      if (sg) sg->next = sg;
      sdd->sg[j] = sg;
      sdd->sgp[j] = static_cast<sched_group_power*>(kzalloc(sizeof(sched_group_power), GFP_KERNEL));
      if (!sdd->sd[j] || !sg || !sdd->sgp[j]) ok = false;
    }
  });
  return ok;
}

}  // namespace

int build_sched_domains(const cpumask* cpu_map, const sched_domain_attr* attr) {
  sched_domain* lowest[NR_CPUS] = {};
  int ret = -ENOMEM;
  root_domain* rd = nullptr;
  int i;
  if (!alloc_sd_data(cpu_map)) goto out;
  rd = alloc_rootdomain();
  if (!rd) goto out;

  for_each_cpu(i, cpu_map) {
    sched_domain* sd = nullptr;
    for (sched_domain_topology_level* tl = default_topology; tl->init; ++tl) {
      sd = build_sched_domain(tl, cpu_map, attr, sd, i);
      if (tl == default_topology) lowest[i] = sd;
      if (mask_equal(&sd->span, cpu_map)) break;
    }
  }
  for_each_cpu(i, cpu_map) {
    for (sched_domain* sd = lowest[i]; sd; sd = sd->parent) {
      sd->span_weight = static_cast<u32>(cpumask_weight(&sd->span));
      if (sd->flags & SDF_OVERLAP) {
        if (build_overlap_sched_groups(sd, i)) goto out;
      } else {
        build_sched_groups(sd, i);
      }
    }
  }
  for (i = NR_CPUS - 1; i >= 0; --i) {
    if (!cpumask_test_cpu(i, cpu_map)) continue;
    for (sched_domain* sd = lowest[i]; sd; sd = sd->parent) {
      claim_allocations(i, sd);
      if (!sd->groups) {
        printk(KERN_WARNING "sched: domain of CPU %d has no groups\n", i);
        continue;
      }
      init_sched_groups_power(i, sd);
    }
  }
  for_each_cpu(i, cpu_map) cpu_attach_domain(lowest[i], rd, i);
  ret = 0;
out:
  if (rd && !atomic_read(&rd->refcount)) free_rootdomain(&rd->rcu);
  free_sd_data(cpu_map);
  return ret;
}

cpumask* alloc_sched_domains(u32 ndoms) {
  return static_cast<cpumask*>(kzalloc(sizeof(cpumask) * ndoms, GFP_KERNEL));
}

void free_sched_domains(cpumask* doms, u32) { kfree(doms); }

namespace {

bool dattrs_equal(const sched_domain_attr* cur, int idx_cur, const sched_domain_attr* neu, int idx_new) {
  int a = cur ? cur[idx_cur].relax_domain_level : -1;
  int b = neu ? neu[idx_new].relax_domain_level : -1;
  if (!cur && !neu) return true;
  return a == b;
}

void non_isolated_active(cpumask* dst) { mask_andnot(dst, cpu_active_mask, &cpu_isolated_map); }

}  // namespace

void partition_sched_domains(int ndoms_new, cpumask* doms_new, sched_domain_attr* dattr_new) {
  mutex_lock(&sched_domains_mutex);
  // A topology change would force everything to be rebuilt.
  bool new_topology = arch_update_cpu_topology() != 0;
  int n_new = doms_new && !new_topology ? ndoms_new : 0;
  for (int i = 0; i < ndoms_cur; ++i) {
    bool kept = false;
    for (int j = 0; j < n_new; ++j)
      if (mask_equal(&doms_cur[i], &doms_new[j]) && dattrs_equal(dattr_cur, i, dattr_new, j)) kept = true;
    if (kept) continue;
    int cpu;
    for_each_cpu(cpu, &doms_cur[i]) cpu_attach_domain(nullptr, &def_root_domain, cpu);
  }
  int n_cur = new_topology ? 0 : ndoms_cur;
  if (!doms_new) {
    // One partition of every active CPU that is not isolated, built anew.
    n_cur = 0;
    ndoms_new = 1;
    doms_new = &fallback_doms;
    non_isolated_active(&fallback_doms);
    WARN_ON_ONCE(dattr_new);
  }
  for (int i = 0; i < ndoms_new; ++i) {
    bool exists = false;
    for (int j = 0; j < n_cur; ++j)
      if (mask_equal(&doms_new[i], &doms_cur[j]) && dattrs_equal(dattr_new, i, dattr_cur, j)) exists = true;
    if (!exists) build_sched_domains(&doms_new[i], dattr_new ? &dattr_new[i] : nullptr);
  }
  if (doms_cur != &fallback_doms) free_sched_domains(doms_cur, static_cast<u32>(ndoms_cur));
  kfree(dattr_cur);
  doms_cur = doms_new;
  dattr_cur = dattr_new;
  ndoms_cur = ndoms_new;
  mutex_unlock(&sched_domains_mutex);
}

int arch_update_cpu_topology() { return 0; }
int arch_sd_sibling_asym_packing() { return 0; }

void sched_init_smp() {
  mutex_lock(&sched_domains_mutex);
  arch_update_cpu_topology();
  ndoms_cur = 1;
  doms_cur = alloc_sched_domains(1);
  if (!doms_cur) doms_cur = &fallback_doms;
  non_isolated_active(&doms_cur[0]);
  build_sched_domains(&doms_cur[0], nullptr);
  cpumask non_isolated_cpus;
  mask_andnot(&non_isolated_cpus, cpu_possible_mask, &cpu_isolated_map);
  if (mask_empty(&non_isolated_cpus)) cpumask_set_cpu(smp_processor_id(), &non_isolated_cpus);
  mutex_unlock(&sched_domains_mutex);
  BUG_ON(set_cpus_allowed_ptr(get_current(), &non_isolated_cpus) < 0);
  sched_init_granularity();
  init_sched_rt_class();
}

// ---- Boot options ----------------------------------------------------------------------------------

namespace {

int isolated_cpu_setup(char* str) {
  cpu_isolated_map = cpumask{};
  bitmap_parselist(str, cpu_isolated_map.bits, NR_CPUS);
  return 1;
}
__setup("isolcpus=", isolated_cpu_setup);

int setup_relax_domain_level(char* str) {
  char* end;
  long level = simple_strtol(str, &end, 0);
  if (end == str) {
    printk(KERN_WARNING "Unable to set relax_domain_level\n");
    return 1;
  }
  default_relax_domain_level = static_cast<int>(level);
  return 1;
}
__setup("relax_domain_level=", setup_relax_domain_level);

}  // namespace

}  // namespace zelvo
