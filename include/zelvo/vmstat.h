// Memory counters: per-zone and global page counts kept with small per-CPU
// deltas, and per-CPU event counts.
#pragma once

#include <zelvo/mmzone.h>
#include <zelvo/types.h>

namespace zelvo {

enum vm_event_item : int {
  PGPGIN,
  PGPGOUT,
  PSWPIN,
  PSWPOUT,
  PGALLOC_NORMAL,
  PGALLOC_MOVABLE,
  PGFREE,
  PGACTIVATE,
  PGDEACTIVATE,
  PGFAULT,
  PGMAJFAULT,
  PGREFILL_NORMAL,
  PGREFILL_MOVABLE,
  PGSTEAL_KSWAPD_NORMAL,
  PGSTEAL_KSWAPD_MOVABLE,
  PGSTEAL_DIRECT_NORMAL,
  PGSTEAL_DIRECT_MOVABLE,
  PGSCAN_KSWAPD_NORMAL,
  PGSCAN_KSWAPD_MOVABLE,
  PGSCAN_DIRECT_NORMAL,
  PGSCAN_DIRECT_MOVABLE,
  PGSCAN_DIRECT_THROTTLE,
  PGINODESTEAL,
  SLABS_SCANNED,
  KSWAPD_INODESTEAL,
  KSWAPD_LOW_WMARK_HIT_QUICKLY,
  KSWAPD_HIGH_WMARK_HIT_QUICKLY,
  PAGEOUTRUN,
  ALLOCSTALL,
  PGROTATED,
  UNEVICTABLE_PGCULLED,
  UNEVICTABLE_PGSCANNED,
  UNEVICTABLE_PGRESCUED,
  UNEVICTABLE_PGMLOCKED,
  UNEVICTABLE_PGMUNLOCKED,
  UNEVICTABLE_PGCLEARED,
  UNEVICTABLE_PGSTRANDED,
  NR_VM_EVENT_ITEMS,
};

// Names of the 67 lines of /proc/vmstat.
inline constexpr int NR_VMSTAT_LINES = NR_VM_ZONE_STAT_ITEMS + 2 + NR_VM_EVENT_ITEMS;
extern const char* const vmstat_text[NR_VMSTAT_LINES];

extern s32 vm_stat[NR_VM_ZONE_STAT_ITEMS];

void __mod_zone_page_state(zone* z, zone_stat_item item, int delta);
void mod_zone_page_state(zone* z, zone_stat_item item, int delta);
void __inc_zone_state(zone* z, zone_stat_item item);
void __dec_zone_state(zone* z, zone_stat_item item);
void inc_zone_state(zone* z, zone_stat_item item);
void __inc_zone_page_state(page* pg, zone_stat_item item);
void __dec_zone_page_state(page* pg, zone_stat_item item);
void inc_zone_page_state(page* pg, zone_stat_item item);
void dec_zone_page_state(page* pg, zone_stat_item item);

unsigned long zone_page_state(const zone* z, zone_stat_item item);
unsigned long global_page_state(zone_stat_item item);
unsigned long zone_page_state_snapshot(zone* z, zone_stat_item item);

void refresh_cpu_vm_stats(int cpu);
// vm.stat_interval: jiffies between two folds of a CPU's deltas.
extern int sysctl_stat_interval;
void refresh_zone_stat_thresholds();
int calculate_normal_threshold(zone* z);
int calculate_pressure_threshold(zone* z);
void set_pgdat_percpu_threshold(pglist_data* pgdat, int (*calculate)(zone*));
void drain_zonestat(zone* z, per_cpu_pageset* pset);

void __count_vm_events(vm_event_item item, u32 delta);
void count_vm_events(vm_event_item item, u32 delta);
inline void count_vm_event(vm_event_item item) { count_vm_events(item, 1); }
inline void __count_vm_event(vm_event_item item) { __count_vm_events(item, 1); }
inline void count_zone_vm_events(vm_event_item base, zone* z, u32 delta) {
  __count_vm_events(static_cast<vm_event_item>(base + zone_idx(z)), delta);
}
// The event counts of each CPU, changed only by that CPU.
extern u32 vm_event_states[NR_CPUS][NR_VM_EVENT_ITEMS];
void sum_vm_events(u32* ret);
void all_vm_events(u32* ret);
// Moves a dead CPU's event counts to this CPU.
void vm_events_fold_cpu(int cpu);

// The free-area report (show_mem).
void show_free_areas(unsigned int filter);

// The texts of /proc/buddyinfo, vmstat, zoneinfo and pagetypeinfo, written
// into buf (at most size bytes); each returns the length written.
int buddyinfo_show(char* buf, int size);
int vmstat_show(char* buf, int size);
int zoneinfo_show(char* buf, int size);
int pagetypeinfo_show(char* buf, int size);

// The memory fields of the system-information record.
struct sysinfo_mem {
  unsigned long totalram;
  unsigned long sharedram;
  unsigned long freeram;
  unsigned long bufferram;
  unsigned long totalhigh;
  unsigned long freehigh;
  u32 mem_unit;
};
void si_meminfo(sysinfo_mem* val);

}  // namespace zelvo
