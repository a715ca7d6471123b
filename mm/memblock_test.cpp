// The region lists and the counters' per-CPU deltas.
#include <zelvo/ktest.h>
#include <zelvo/memblock.h>
#include <zelvo/mm.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>

#include "ktest_memblock.h"
#include <zelvo/vmstat.h>

namespace zelvo {
namespace {

using ktest::scratch_memblock;

KTEST(memblock, adding_overlaps_stores_only_the_gaps_and_merges) {
  scratch_memblock scratch;
  memblock_add(0x10000, 0x1000);
  memblock_add(0x20000, 0x1000);
  KEXPECT_EQ(memblock.memory.cnt, 2u);
  memblock_add(0x8000, 0x20000);
  KEXPECT_EQ(memblock.memory.cnt, 1u);
  KEXPECT_EQ(memblock.memory.regions[0].base, 0x8000u);
  KEXPECT_EQ(memblock.memory.regions[0].size, 0x20000u);
  KEXPECT_EQ(memblock.memory.total_size, 0x20000u);
  memblock_add(0x9000, 0x1000);  // already covered
  KEXPECT_EQ(memblock.memory.total_size, 0x20000u);
}

KTEST(memblock, removing_splits_and_empties) {
  scratch_memblock scratch;
  memblock_add(0x100000, 0x300000);
  memblock_remove(0x200000, 0x100000);
  KEXPECT_EQ(memblock.memory.cnt, 2u);
  KEXPECT_EQ(memblock.memory.regions[1].base, 0x300000u);
  KEXPECT(memblock_is_memory(0x100000));
  KEXPECT(!memblock_is_memory(0x200000));
  memblock_remove(0, 0x1000000);
  KEXPECT_EQ(memblock.memory.cnt, 1u);
  KEXPECT_EQ(memblock.memory.regions[0].size, 0u);
  KEXPECT_EQ(memblock.memory.total_size, 0u);
}

KTEST(memblock, frame_ranges_skip_partial_frames) {
  scratch_memblock scratch;
  memblock_add(0x1800, 0x1000);   // no whole frame
  memblock_add(0x10800, 0x3000);  // frames 0x11 and 0x12
  int i;
  u32 start, end;
  int n = 0;
  for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, nullptr) {
    KEXPECT_EQ(start, 0x11u);
    KEXPECT_EQ(end, 0x13u);
    ++n;
  }
  KEXPECT_EQ(n, 1);
}

KTEST(vmstat, deltas_fold_past_the_threshold_with_an_overstep) {
  static zone z;
  static per_cpu_pageset sets[NR_CPUS];
  z.pageset = sets;
  z.zone_pgdat = &contig_page_data;
  per_cpu_pageset* p = &sets[smp_processor_id()];
  p->stat_threshold = 4;
  s32 global_before = vm_stat[NR_BOUNCE];
  for (int i = 0; i < 4; ++i) inc_zone_state(&z, NR_BOUNCE);
  KEXPECT_EQ(z.vm_stat[NR_BOUNCE], 0);
  inc_zone_state(&z, NR_BOUNCE);
  KEXPECT_EQ(z.vm_stat[NR_BOUNCE], 7);
  KEXPECT_EQ(p->vm_stat_diff[NR_BOUNCE], -2);
  KEXPECT_EQ(zone_page_state_snapshot(&z, NR_BOUNCE), 5ul);
  mod_zone_page_state(&z, NR_BOUNCE, 130);  // past any threshold: straight to the totals
  KEXPECT_EQ(z.vm_stat[NR_BOUNCE], 135);
  mod_zone_page_state(&z, NR_BOUNCE, -200);
  KEXPECT_EQ(zone_page_state(&z, NR_BOUNCE), 0ul);  // negative reads as 0
  drain_zonestat(&z, p);
  mod_zone_page_state(&z, NR_BOUNCE, 65);
  KEXPECT_EQ(vm_stat[NR_BOUNCE], global_before);
}

KTEST(vmstat, thresholds_follow_zone_size) {
  static zone z;
  z.managed_pages = 16384;  // under 128 MB, one CPU online
  KEXPECT_EQ(calculate_normal_threshold(&z), 2);
  z.managed_pages = 1u << 20;
  KEXPECT_EQ(calculate_normal_threshold(&z), 14);
  z.watermark[WMARK_MIN] = 100;
  z.watermark[WMARK_LOW] = 600;
  KEXPECT_EQ(calculate_pressure_threshold(&z), 125);
}

KTEST(vmstat, buddy_summary_lists_the_zone) {
  static char buf[512];
  int len = buddyinfo_show(buf, sizeof(buf));
  KEXPECT(len > 0);
  KEXPECT(strstr(buf, "Node 0, zone   Normal ") == buf);
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

int count_lines(const char* s) {
  int n = 0;
  for (; *s; ++s) n += *s == '\n';
  return n;
}

KTEST(vmstat, proc_views) {
  static char buf[16384];
  int len = vmstat_show(buf, sizeof(buf));
  KASSERT(len > 0 && len < static_cast<int>(sizeof(buf)) - 1);
  KEXPECT_EQ(count_lines(buf), 67);
  KEXPECT(strstr(buf, "nr_free_pages ") == buf);
  KEXPECT(strstr(buf, "\nunevictable_pgs_stranded ") != nullptr);
  zoneinfo_show(buf, sizeof(buf));
  KEXPECT(strstr(buf, "Node 0, zone   Normal\n  pages free     ") == buf);
  KEXPECT(strstr(buf, "\n        protection: (0, 0)\n  pagesets\n    cpu: 0\n") != nullptr);
  pagetypeinfo_show(buf, sizeof(buf));
  KEXPECT(strstr(buf, "Page block order: 10\nPages per block:  1024\n\n") == buf);
  KEXPECT(strstr(buf, "Node    0, zone   Normal, type    Unmovable ") != nullptr);
  sysinfo_mem info;
  si_meminfo(&info);
  KEXPECT_EQ(info.totalram, totalram_pages);
  KEXPECT(info.freeram > 0 && info.freeram <= info.totalram);
  KEXPECT_EQ(info.mem_unit, 4096u);
}

}  // namespace
}  // namespace zelvo
