// The zone counters and the event counters.
//
// A zone counter lives three times: the zone's total, the global total, and
// a small signed delta per CPU and zone that absorbs most changes without
// touching shared lines. A delta is folded into both totals when it passes
// the zone's per-CPU threshold.
#include <asm/irqflags.h>
#include <zelvo/cpumask.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/smp.h>
#include <zelvo/vmstat.h>

namespace zelvo {

s32 vm_stat[NR_VM_ZONE_STAT_ITEMS];
u32 vm_event_states[NR_CPUS][NR_VM_EVENT_ITEMS];

namespace {

void add_totals(zone* z, zone_stat_item item, int x) {
  __atomic_fetch_add(&z->vm_stat[item], x, __ATOMIC_RELAXED);
  __atomic_fetch_add(&vm_stat[item], x, __ATOMIC_RELAXED);
}

per_cpu_pageset* this_pageset(zone* z) { return &z->pageset[smp_processor_id()]; }

int fls(u32 x) { return x ? 32 - __builtin_clz(x) : 0; }

int num_online_cpus() {
  int n = 0;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) n += cpu_online(cpu);
  return n;
}

}  // namespace

const char* const vmstat_text[NR_VMSTAT_LINES] = {
    "nr_free_pages", "nr_inactive_anon", "nr_active_anon", "nr_inactive_file", "nr_active_file",
    "nr_unevictable", "nr_mlock", "nr_anon_pages", "nr_mapped", "nr_file_pages", "nr_dirty", "nr_writeback",
    "nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_page_table_pages", "nr_kernel_stack", "nr_unstable",
    "nr_bounce", "nr_vmscan_write", "nr_vmscan_immediate_reclaim", "nr_writeback_temp", "nr_isolated_anon",
    "nr_isolated_file", "nr_shmem", "nr_dirtied", "nr_written", "nr_anon_transparent_hugepages", "nr_free_cma",
    "nr_dirty_threshold", "nr_dirty_background_threshold", "pgpgin", "pgpgout", "pswpin", "pswpout",
    "pgalloc_normal", "pgalloc_movable", "pgfree", "pgactivate", "pgdeactivate", "pgfault", "pgmajfault",
    "pgrefill_normal", "pgrefill_movable", "pgsteal_kswapd_normal", "pgsteal_kswapd_movable",
    "pgsteal_direct_normal", "pgsteal_direct_movable", "pgscan_kswapd_normal", "pgscan_kswapd_movable",
    "pgscan_direct_normal", "pgscan_direct_movable", "pgscan_direct_throttle", "pginodesteal", "slabs_scanned",
    "kswapd_inodesteal", "kswapd_low_wmark_hit_quickly", "kswapd_high_wmark_hit_quickly", "pageoutrun",
    "allocstall", "pgrotated", "unevictable_pgs_culled", "unevictable_pgs_scanned", "unevictable_pgs_rescued",
    "unevictable_pgs_mlocked", "unevictable_pgs_munlocked", "unevictable_pgs_cleared",
    "unevictable_pgs_stranded",
};

void __mod_zone_page_state(zone* z, zone_stat_item item, int delta) {
  per_cpu_pageset* pcp = this_pageset(z);
  int x = pcp->vm_stat_diff[item] + delta;
  int t = pcp->stat_threshold;
  if (x > t || x < -t) {
    add_totals(z, item, x);
    x = 0;
  }
  pcp->vm_stat_diff[item] = static_cast<s8>(x);
}

void mod_zone_page_state(zone* z, zone_stat_item item, int delta) {
  u32 flags = arch_local_irq_save();
  __mod_zone_page_state(z, item, delta);
  arch_local_irq_restore(flags);
}

// An increment past the threshold folds with an overstep of half the
// threshold, leaving room for more of the same direction before the next.
void __inc_zone_state(zone* z, zone_stat_item item) {
  per_cpu_pageset* pcp = this_pageset(z);
  int v = pcp->vm_stat_diff[item] + 1;
  int t = pcp->stat_threshold;
  if (v > t) {
    int overstep = t >> 1;
    add_totals(z, item, v + overstep);
    v = -overstep;
  }
  pcp->vm_stat_diff[item] = static_cast<s8>(v);
}

void __dec_zone_state(zone* z, zone_stat_item item) {
  per_cpu_pageset* pcp = this_pageset(z);
  int v = pcp->vm_stat_diff[item] - 1;
  int t = pcp->stat_threshold;
  if (v < -t) {
    int overstep = t >> 1;
    add_totals(z, item, v - overstep);
    v = overstep;
  }
  pcp->vm_stat_diff[item] = static_cast<s8>(v);
}

void inc_zone_state(zone* z, zone_stat_item item) {
  u32 flags = arch_local_irq_save();
  __inc_zone_state(z, item);
  arch_local_irq_restore(flags);
}

void __inc_zone_page_state(page* pg, zone_stat_item item) { __inc_zone_state(page_zone(pg), item); }
void __dec_zone_page_state(page* pg, zone_stat_item item) { __dec_zone_state(page_zone(pg), item); }

void inc_zone_page_state(page* pg, zone_stat_item item) {
  u32 flags = arch_local_irq_save();
  __inc_zone_page_state(pg, item);
  arch_local_irq_restore(flags);
}

void dec_zone_page_state(page* pg, zone_stat_item item) {
  u32 flags = arch_local_irq_save();
  __dec_zone_page_state(pg, item);
  arch_local_irq_restore(flags);
}

unsigned long zone_page_state(const zone* z, zone_stat_item item) {
  s32 x = __atomic_load_n(&z->vm_stat[item], __ATOMIC_RELAXED);
  return x < 0 ? 0 : static_cast<unsigned long>(x);
}

unsigned long global_page_state(zone_stat_item item) {
  s32 x = __atomic_load_n(&vm_stat[item], __ATOMIC_RELAXED);
  return x < 0 ? 0 : static_cast<unsigned long>(x);
}

unsigned long zone_page_state_snapshot(zone* z, zone_stat_item item) {
  s32 x = __atomic_load_n(&z->vm_stat[item], __ATOMIC_RELAXED);
  for (int cpu = 0; cpu < NR_CPUS; ++cpu)
    if (cpu_online(cpu)) x += z->pageset[cpu].vm_stat_diff[item];
  return x < 0 ? 0 : static_cast<unsigned long>(x);
}

void refresh_cpu_vm_stats(int cpu) {
  int global_diff[NR_VM_ZONE_STAT_ITEMS] = {};
  for_each_populated_zone(z) {
    per_cpu_pageset* p = &z->pageset[cpu];
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; ++i) {
      if (!p->vm_stat_diff[i]) continue;
      u32 flags = arch_local_irq_save();
      int v = p->vm_stat_diff[i];
      p->vm_stat_diff[i] = 0;
      arch_local_irq_restore(flags);
      __atomic_fetch_add(&z->vm_stat[i], v, __ATOMIC_RELAXED);
      global_diff[i] += v;
    }
  }
  for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; ++i)
    if (global_diff[i]) __atomic_fetch_add(&vm_stat[i], global_diff[i], __ATOMIC_RELAXED);
}

void drain_zonestat(zone* z, per_cpu_pageset* pset) {
  for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; ++i) {
    if (!pset->vm_stat_diff[i]) continue;
    int v = pset->vm_stat_diff[i];
    pset->vm_stat_diff[i] = 0;
    add_totals(z, static_cast<zone_stat_item>(i), v);
  }
}

int calculate_normal_threshold(zone* z) {
  int mem = static_cast<int>(z->managed_pages >> (27 - PAGE_SHIFT));
  int threshold = 2 * fls(static_cast<u32>(num_online_cpus())) * (1 + fls(static_cast<u32>(mem)));
  return threshold > 125 ? 125 : threshold;
}

int calculate_pressure_threshold(zone* z) {
  int watermark_distance = static_cast<int>(low_wmark_pages(z) - min_wmark_pages(z));
  int threshold = watermark_distance / num_online_cpus();
  if (threshold < 1) threshold = 1;
  return threshold > 125 ? 125 : threshold;
}

void refresh_zone_stat_thresholds() {
  for_each_populated_zone(z) {
    int threshold = calculate_normal_threshold(z);
    for (int cpu = 0; cpu < NR_CPUS; ++cpu)
      if (cpu_online(cpu)) z->pageset[cpu].stat_threshold = static_cast<s8>(threshold);
    // Past this drift the free count may hide a breach of the min
    // watermark: watermark checks then read the exact count.
    u32 max_drift = static_cast<u32>(num_online_cpus() * threshold);
    if (max_drift > low_wmark_pages(z) - min_wmark_pages(z)) z->drift_mark = high_wmark_pages(z) + max_drift;
  }
}

void set_pgdat_percpu_threshold(pglist_data* pgdat, int (*calculate)(zone*)) {
  for (int i = 0; i < pgdat->nr_zones; ++i) {
    zone* z = &pgdat->node_zones[i];
    if (!z->drift_mark) continue;
    int threshold = calculate(z);
    for (int cpu = 0; cpu < NR_CPUS; ++cpu) z->pageset[cpu].stat_threshold = static_cast<s8>(threshold);
  }
}

void __count_vm_events(vm_event_item item, u32 delta) { vm_event_states[smp_processor_id()][item] += delta; }

void count_vm_events(vm_event_item item, u32 delta) {
  u32 flags = arch_local_irq_save();
  __count_vm_events(item, delta);
  arch_local_irq_restore(flags);
}

void sum_vm_events(u32* ret) {
  for (int i = 0; i < NR_VM_EVENT_ITEMS; ++i) ret[i] = 0;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
    if (!cpu_online(cpu)) continue;
    for (int i = 0; i < NR_VM_EVENT_ITEMS; ++i) ret[i] += vm_event_states[cpu][i];
  }
}

void all_vm_events(u32* ret) { sum_vm_events(ret); }

void vm_events_fold_cpu(int cpu) {
  u32* dead = vm_event_states[cpu];
  u32 flags = arch_local_irq_save();
  for (int i = 0; i < NR_VM_EVENT_ITEMS; ++i) {
    __count_vm_events(static_cast<vm_event_item>(i), dead[i]);
    dead[i] = 0;
  }
  arch_local_irq_restore(flags);
}

}  // namespace zelvo
