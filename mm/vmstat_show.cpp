// Views of the counters: the free-area report and the buddy summary.
#include <zelvo/cpumask.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/vmstat.h>

namespace zelvo {

namespace {

unsigned long K(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

void show_zone_counts(zone* z) {
  auto s = [z](zone_stat_item i) { return K(zone_page_state(z, i)); };
  printk("%s free:%lukB min:%lukB low:%lukB high:%lukB active_anon:%lukB inactive_anon:%lukB active_file:%lukB "
         "inactive_file:%lukB unevictable:%lukB isolated(anon):%lukB isolated(file):%lukB present:%lukB "
         "managed:%lukB mlocked:%lukB dirty:%lukB writeback:%lukB mapped:%lukB shmem:%lukB "
         "slab_reclaimable:%lukB slab_unreclaimable:%lukB kernel_stack:%lukB pagetables:%lukB unstable:%lukB "
         "bounce:%lukB free_cma:%lukB writeback_tmp:%lukB pages_scanned:%lu all_unreclaimable? %s\n",
         z->name, s(NR_FREE_PAGES), K(min_wmark_pages(z)), K(low_wmark_pages(z)), K(high_wmark_pages(z)),
         s(NR_ACTIVE_ANON), s(NR_INACTIVE_ANON), s(NR_ACTIVE_FILE), s(NR_INACTIVE_FILE), s(NR_UNEVICTABLE),
         s(NR_ISOLATED_ANON), s(NR_ISOLATED_FILE), K(z->present_pages), K(z->managed_pages), s(NR_MLOCK),
         s(NR_FILE_DIRTY), s(NR_WRITEBACK), s(NR_FILE_MAPPED), s(NR_SHMEM), s(NR_SLAB_RECLAIMABLE),
         s(NR_SLAB_UNRECLAIMABLE), zone_page_state(z, NR_KERNEL_STACK) * 8, s(NR_PAGETABLE), s(NR_UNSTABLE_NFS),
         s(NR_BOUNCE), s(NR_FREE_CMA_PAGES), s(NR_WRITEBACK_TEMP), static_cast<unsigned long>(z->pages_scanned),
         z->all_unreclaimable ? "yes" : "no");
  printk("lowmem_reserve[]:");
  for (int i = 0; i < MAX_NR_ZONES; ++i) printk(" %lu", static_cast<unsigned long>(z->lowmem_reserve[i]));
  printk("\n");
}

void show_zone_free_lists(zone* z) {
  static const char types[MIGRATE_TYPES] = {'U', 'E', 'M', 'R'};
  unsigned long nr[MAX_ORDER];
  u8 type_mask[MAX_ORDER];
  unsigned long total = 0;
  printk("%s: ", z->name);
  u32 flags = spin_lock_irqsave(&z->lock);
  for (u32 order = 0; order < MAX_ORDER; ++order) {
    nr[order] = z->free_area[order].nr_free;
    total += nr[order] << order;
    type_mask[order] = 0;
    for (int t = 0; t < MIGRATE_TYPES; ++t)
      if (!list_empty(&z->free_area[order].free_list[t])) type_mask[order] |= static_cast<u8>(1u << t);
  }
  spin_unlock_irqrestore(&z->lock, flags);
  for (u32 order = 0; order < MAX_ORDER; ++order) {
    printk("%lu*%lukB ", nr[order], K(1ul << order));
    if (!nr[order]) continue;
    char letters[MIGRATE_TYPES + 1];
    int n = 0;
    for (int t = 0; t < MIGRATE_TYPES; ++t)
      if (type_mask[order] & (1u << t)) letters[n++] = types[t];
    letters[n] = 0;
    printk("(%s) ", letters);
  }
  printk("= %lukB\n", K(total));
}

}  // namespace

void show_free_areas(unsigned int) {
  for_each_populated_zone(z) {
    printk("%s per-cpu:\n", z->name);
    for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
      if (!cpu_online(cpu)) continue;
      per_cpu_pageset* p = &z->pageset[cpu];
      printk("CPU %4d: hi:%5d, btch:%4d usd:%4d\n", cpu, p->high, p->batch, p->count);
    }
  }
  auto g = [](zone_stat_item i) { return global_page_state(i); };
  printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n active_file:%lu inactive_file:%lu "
         "isolated_file:%lu\n unevictable:%lu dirty:%lu writeback:%lu unstable:%lu\n free:%lu "
         "slab_reclaimable:%lu slab_unreclaimable:%lu\n mapped:%lu shmem:%lu pagetables:%lu bounce:%lu\n "
         "free_cma:%lu\n",
         g(NR_ACTIVE_ANON), g(NR_INACTIVE_ANON), g(NR_ISOLATED_ANON), g(NR_ACTIVE_FILE), g(NR_INACTIVE_FILE),
         g(NR_ISOLATED_FILE), g(NR_UNEVICTABLE), g(NR_FILE_DIRTY), g(NR_WRITEBACK), g(NR_UNSTABLE_NFS),
         g(NR_FREE_PAGES), g(NR_SLAB_RECLAIMABLE), g(NR_SLAB_UNRECLAIMABLE), g(NR_FILE_MAPPED), g(NR_SHMEM),
         g(NR_PAGETABLE), g(NR_BOUNCE), g(NR_FREE_CMA_PAGES));
  for_each_populated_zone(z) show_zone_counts(z);
  for_each_populated_zone(z) show_zone_free_lists(z);
  printk("%ld total pagecache pages\n", static_cast<long>(global_page_state(NR_FILE_PAGES)));
}

int buddyinfo_show(char* buf, int size) {
  int len = 0;
  for_each_populated_zone(z) {
    u32 flags = spin_lock_irqsave(&z->lock);
    len += scnprintf(buf + len, static_cast<size_t>(size - len), "Node %d, zone %8s ", 0, z->name);
    for (u32 order = 0; order < MAX_ORDER; ++order)
      len += scnprintf(buf + len, static_cast<size_t>(size - len), "%6lu ",
                       static_cast<unsigned long>(z->free_area[order].nr_free));
    len += scnprintf(buf + len, static_cast<size_t>(size - len), "\n");
    spin_unlock_irqrestore(&z->lock, flags);
  }
  return len;
}

}  // namespace zelvo
