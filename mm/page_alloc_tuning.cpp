// The numbers the buddy allocator decides by: watermarks, Reserve
// pageblocks, lowmem reserves, the reserve totals and the per-CPU list
// sizes; and the free-page summaries other subsystems read.
#include <asm/irqflags.h>
#include <zelvo/bug.h>
#include <zelvo/cpumask.h>
#include <zelvo/init.h>
#include <zelvo/int_sqrt.h>
#include <zelvo/mm.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>
#include <zelvo/vmstat.h>

#include "internal.h"

namespace zelvo {

int min_free_kbytes = 1024;
int sysctl_lowmem_reserve_ratio[1] = {32};
int percpu_pagelist_fraction;
mutex zonelists_mutex;

namespace {

unsigned long nr_free_zone_pages(int offset) {
  unsigned long sum = 0;
  zone* z;
  zonelist* zl = node_zonelist(0, GFP_KERNEL);
  for (zoneref* ref = first_zones_zonelist(zl, offset, nullptr, &z); z;
       ref = next_zones_zonelist(ref + 1, offset, nullptr, &z)) {
    u32 size = z->managed_pages;
    u32 high = high_wmark_pages(z);
    if (size > high) sum += size - high;
  }
  return sum;
}

// Sets up to two pageblocks of the zone aside as Reserve, so that high-order
// atomic allocations find contiguous memory after fragmentation.
void setup_zone_migrate_reserve(zone* z) {
  u32 start_pfn = (z->zone_start_pfn + pageblock_nr_pages - 1) & ~(pageblock_nr_pages - 1);
  u32 end_pfn = zone_end_pfn(z);
  u32 reserve = (min_wmark_pages(z) + pageblock_nr_pages - 1) >> pageblock_order;
  if (reserve > 2) reserve = 2;
  int movable = page_group_by_mobility_disabled ? MIGRATE_UNMOVABLE : MIGRATE_MOVABLE;
  for (u32 pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
    if (!pfn_valid(pfn)) continue;
    page* pg = pfn_to_page(pfn);
    int block_migratetype = get_pageblock_migratetype(pg);
    if (reserve > 0) {
      bool has_reserved = false;
      u32 block_end = pfn + pageblock_nr_pages < end_pfn ? pfn + pageblock_nr_pages : end_pfn;
      for (u32 p = pfn; p < block_end && !has_reserved; ++p) has_reserved = pfn_valid(p) && PageReserved(pfn_to_page(p));
      if (has_reserved) continue;
      if (block_migratetype == MIGRATE_RESERVE) {
        --reserve;
        continue;
      }
      if (block_migratetype == MIGRATE_MOVABLE) {
        set_pageblock_migratetype(pg, MIGRATE_RESERVE);
        move_freepages_block(z, pg, MIGRATE_RESERVE);
        --reserve;
        continue;
      }
    }
    if (block_migratetype == MIGRATE_RESERVE) {
      set_pageblock_migratetype(pg, movable);
      move_freepages_block(z, pg, movable);
    }
  }
}

void pageset_set_high(per_cpu_pageset* p, u32 high) {
  u32 batch = high / 4 > 1 ? high / 4 : 1;
  if (high / 4 > 96) batch = 96;
  p->batch = static_cast<s32>(batch);
  p->high = static_cast<s32>(high);
}

}  // namespace

unsigned long nr_free_buffer_pages() { return nr_free_zone_pages(gfp_zone(GFP_USER)); }
unsigned long nr_free_pagecache_pages() { return nr_free_zone_pages(gfp_zone(GFP_HIGHUSER_MOVABLE)); }

void calculate_totalreserve_pages() {
  unsigned long reserve_pages = 0;
  for (int i = 0; i < MAX_NR_ZONES; ++i) {
    zone* z = &contig_page_data.node_zones[i];
    u32 max = 0;
    for (int j = i; j < MAX_NR_ZONES; ++j)
      if (z->lowmem_reserve[j] > max) max = z->lowmem_reserve[j];
    max += high_wmark_pages(z);
    if (max > z->managed_pages) max = z->managed_pages;
    reserve_pages += max;
    z->dirty_balance_reserve = max;
  }
  dirty_balance_reserve = reserve_pages;
  totalreserve_pages = reserve_pages;
}

void setup_per_zone_lowmem_reserve() {
  if (sysctl_lowmem_reserve_ratio[0] < 1) sysctl_lowmem_reserve_ratio[0] = 1;
  zone* normal = &contig_page_data.node_zones[ZONE_NORMAL];
  zone* movable = &contig_page_data.node_zones[ZONE_MOVABLE];
  normal->lowmem_reserve[0] = 0;
  normal->lowmem_reserve[1] = movable->managed_pages / static_cast<u32>(sysctl_lowmem_reserve_ratio[0]);
  movable->lowmem_reserve[1] = 0;
  calculate_totalreserve_pages();
}

void setup_per_zone_wmarks() {
  mutex_lock(&zonelists_mutex);
  u32 pages_min = static_cast<u32>(min_free_kbytes >> (PAGE_SHIFT - 10));
  u64 lowmem_pages = 0;
  for_each_zone(z) lowmem_pages += z->managed_pages;
  for_each_zone(z) {
    u32 flags = spin_lock_irqsave(&z->lock);
    u64 tmp = lowmem_pages ? u64{pages_min} * z->managed_pages / lowmem_pages : 0;
    z->watermark[WMARK_MIN] = static_cast<u32>(tmp);
    z->watermark[WMARK_LOW] = static_cast<u32>(tmp + (tmp >> 2));
    z->watermark[WMARK_HIGH] = static_cast<u32>(tmp + (tmp >> 1));
    if (z->spanned_pages) setup_zone_migrate_reserve(z);
    spin_unlock_irqrestore(&z->lock, flags);
  }
  calculate_totalreserve_pages();
  mutex_unlock(&zonelists_mutex);
}

int zone_batchsize(zone* z) {
  u32 batch = z->managed_pages / 1024;
  if (batch * PAGE_SIZE > 512 * 1024) batch = (512 * 1024) / PAGE_SIZE;
  batch /= 4;
  if (batch < 1) batch = 1;
  // A power of two less one keeps batches from aliasing in the cache.
  u32 x = batch + batch / 2;
  u32 pow = 1;
  while (pow * 2 <= x) pow *= 2;
  return static_cast<int>(pow - 1);
}

void setup_pageset(per_cpu_pageset* p, u32 batch) {
  memset(p, 0, sizeof(*p));
  p->count = 0;
  p->high = static_cast<s32>(6 * batch);
  p->batch = static_cast<s32>(batch > 1 ? batch : 1);
  for (int t = 0; t < MIGRATE_PCPTYPES; ++t) INIT_LIST_HEAD(&p->lists[t]);
}

void setup_per_cpu_pageset() {
  for_each_populated_zone(z) {
    auto* sets = static_cast<per_cpu_pageset*>(kzalloc(sizeof(per_cpu_pageset) * NR_CPUS, GFP_KERNEL));
    BUG_ON(!sets);
    u32 flags = arch_local_irq_save();
    // The boot records may hold pages and deltas: hand them over first.
    for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
      setup_pageset(&sets[cpu], static_cast<u32>(zone_batchsize(z)));
      if (percpu_pagelist_fraction) pageset_set_high(&sets[cpu], z->managed_pages / static_cast<u32>(percpu_pagelist_fraction));
      sets[cpu].stat_threshold = z->pageset[cpu].stat_threshold;
    }
    per_cpu_pageset* old = z->pageset;
    z->pageset = sets;
    for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
      per_cpu_pageset* p = &old[cpu];
      for (int t = 0; t < MIGRATE_PCPTYPES; ++t) {
        while (!list_empty(&p->lists[t])) {
          page* pg = lru_to_page(p->lists[t].next);
          list_move_tail(&pg->lru, &sets[cpu].lists[t]);
          --p->count;
          ++sets[cpu].count;
        }
      }
      drain_zonestat(z, p);
    }
    arch_local_irq_restore(flags);
  }
}

int init_per_zone_wmark_min() {
  unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
  min_free_kbytes = static_cast<int>(int_sqrt(static_cast<u32>(lowmem_kbytes * 16)));
  if (min_free_kbytes < 128) min_free_kbytes = 128;
  if (min_free_kbytes > 65536) min_free_kbytes = 65536;
  setup_per_zone_wmarks();
  refresh_zone_stat_thresholds();
  setup_per_zone_lowmem_reserve();
  for_each_zone(z) {
    u32 gb = z->managed_pages >> (30 - PAGE_SHIFT);
    z->inactive_ratio = gb ? int_sqrt(10 * gb) : 1;
  }
  return 0;
}
// Before kswapd starts: it balances the zones to these watermarks.
device_initcall(init_per_zone_wmark_min);

void zone_pcp_reset(zone* z) {
  u32 flags = arch_local_irq_save();
  if (z->pageset != boot_pageset) {
    int cpu;
    for_each_online_cpu(cpu) drain_zonestat(z, &z->pageset[cpu]);
    kfree(z->pageset);
    z->pageset = boot_pageset;
  }
  arch_local_irq_restore(flags);
}

// A write recomputes the watermarks; a text that is no number leaves them
// and still reports success.
int min_free_kbytes_sysctl_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  proc_dointvec(table, write, buffer, lenp, ppos);
  if (write) setup_per_zone_wmarks();
  return 0;
}

// Reads recompute too, which is harmless: the reserves follow the ratio.
int lowmem_reserve_ratio_sysctl_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  proc_dointvec_minmax(table, write, buffer, lenp, ppos);
  setup_per_zone_lowmem_reserve();
  return 0;
}

int percpu_pagelist_fraction_sysctl_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
  if (!write || ret < 0) return ret;
  for_each_populated_zone(z) {
    u32 high = z->managed_pages / static_cast<u32>(percpu_pagelist_fraction);
    for (int cpu = 0; cpu < NR_CPUS; ++cpu) pageset_set_high(&z->pageset[cpu], high);
  }
  return 0;
}

// Page-cache pages of block devices are not counted yet: no block layer.
void si_meminfo(sysinfo_mem* val) {
  val->totalram = totalram_pages;
  val->sharedram = 0;
  val->freeram = global_page_state(NR_FREE_PAGES);
  val->bufferram = 0;
  val->totalhigh = 0;
  val->freehigh = 0;
  val->mem_unit = PAGE_SIZE;
}

}  // namespace zelvo
