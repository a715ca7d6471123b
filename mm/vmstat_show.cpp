// Views of the counters: the free-area report and the buddy summary.
#include <stdarg.h>
#include <zelvo/cpumask.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/swap.h>
#include <zelvo/proc_fs.h>
#include <zelvo/vmstat.h>
#include <zelvo/writeback.h>

namespace zelvo {

namespace {

unsigned long K(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

// One line, printed in pieces: the console takes a line at most a few
// hundred bytes long at a time.
void show_zone_counts(zone* z) {
  auto s = [z](zone_stat_item i) { return K(zone_page_state(z, i)); };
  printk("%s free:%lukB min:%lukB low:%lukB high:%lukB active_anon:%lukB inactive_anon:%lukB active_file:%lukB "
         "inactive_file:%lukB unevictable:%lukB ",
         z->name, s(NR_FREE_PAGES), K(min_wmark_pages(z)), K(low_wmark_pages(z)), K(high_wmark_pages(z)),
         s(NR_ACTIVE_ANON), s(NR_INACTIVE_ANON), s(NR_ACTIVE_FILE), s(NR_INACTIVE_FILE), s(NR_UNEVICTABLE));
  printk("isolated(anon):%lukB isolated(file):%lukB present:%lukB managed:%lukB mlocked:%lukB dirty:%lukB "
         "writeback:%lukB mapped:%lukB shmem:%lukB slab_reclaimable:%lukB slab_unreclaimable:%lukB ",
         s(NR_ISOLATED_ANON), s(NR_ISOLATED_FILE), K(z->present_pages), K(z->managed_pages), s(NR_MLOCK),
         s(NR_FILE_DIRTY), s(NR_WRITEBACK), s(NR_FILE_MAPPED), s(NR_SHMEM), s(NR_SLAB_RECLAIMABLE),
         s(NR_SLAB_UNRECLAIMABLE));
  printk("kernel_stack:%lukB pagetables:%lukB unstable:%lukB bounce:%lukB free_cma:%lukB "
         "writeback_tmp:%lukB pages_scanned:%lu all_unreclaimable? %s\n",
         zone_page_state(z, NR_KERNEL_STACK) * 8, s(NR_PAGETABLE), s(NR_UNSTABLE_NFS), s(NR_BOUNCE),
         s(NR_FREE_CMA_PAGES), s(NR_WRITEBACK_TEMP), static_cast<unsigned long>(z->pages_scanned),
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
  show_swap_cache_info();
}

namespace {

struct text_buffer {
  char* buf;
  int size;
  int len;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, fmt);
    len += vscnprintf(buf + len, static_cast<size_t>(size - len), fmt, args);
    va_end(args);
  }
};

}  // namespace

int vmstat_show(char* buf, int size) {
  text_buffer t{buf, size, 0};
  for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; ++i)
    t.add("%s %lu\n", vmstat_text[i], global_page_state(static_cast<zone_stat_item>(i)));
  // The dirty thresholds, computed at the time of reading.
  unsigned long background, dirty;
  global_dirty_limits(&background, &dirty);
  t.add("%s %lu\n", vmstat_text[NR_VM_ZONE_STAT_ITEMS], dirty);
  t.add("%s %lu\n", vmstat_text[NR_VM_ZONE_STAT_ITEMS + 1], background);
  u32 events[NR_VM_EVENT_ITEMS];
  sum_vm_events(events);
  events[PGPGIN] /= 2;  // sectors of 512 bytes to kilobytes
  events[PGPGOUT] /= 2;
  for (int i = 0; i < NR_VM_EVENT_ITEMS; ++i)
    t.add("%s %lu\n", vmstat_text[NR_VM_ZONE_STAT_ITEMS + 2 + i], static_cast<unsigned long>(events[i]));
  return t.len;
}

int zoneinfo_show(char* buf, int size) {
  text_buffer t{buf, size, 0};
  for_each_populated_zone(z) {
    u32 flags = spin_lock_irqsave(&z->lock);
    t.add("Node %d, zone %8s", 0, z->name);
    t.add("\n  pages free     %lu\n        min      %lu\n        low      %lu\n        high     %lu\n"
          "        scanned  %lu\n        spanned  %lu\n        present  %lu\n        managed  %lu",
          zone_page_state(z, NR_FREE_PAGES), static_cast<unsigned long>(min_wmark_pages(z)),
          static_cast<unsigned long>(low_wmark_pages(z)), static_cast<unsigned long>(high_wmark_pages(z)),
          static_cast<unsigned long>(z->pages_scanned), static_cast<unsigned long>(z->spanned_pages),
          static_cast<unsigned long>(z->present_pages), static_cast<unsigned long>(z->managed_pages));
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; ++i)
      t.add("\n    %-12s %lu", vmstat_text[i], zone_page_state(z, static_cast<zone_stat_item>(i)));
    t.add("\n        protection: (%lu", static_cast<unsigned long>(z->lowmem_reserve[0]));
    t.add(", %lu", static_cast<unsigned long>(z->lowmem_reserve[1]));
    t.add(")\n  pagesets");
    for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
      if (!cpu_online(cpu)) continue;
      per_cpu_pageset* p = &z->pageset[cpu];
      t.add("\n    cpu: %i\n              count: %i\n              high:  %i\n              batch: %i", cpu,
            p->count, p->high, p->batch);
      t.add("\n  vm stats threshold: %d", p->stat_threshold);
    }
    t.add("\n  all_unreclaimable: %u\n  start_pfn:         %lu\n  inactive_ratio:    %u", z->all_unreclaimable,
          static_cast<unsigned long>(z->zone_start_pfn), z->inactive_ratio);
    t.add("\n");
    spin_unlock_irqrestore(&z->lock, flags);
  }
  return t.len;
}

int pagetypeinfo_show(char* buf, int size) {
  text_buffer t{buf, size, 0};
  t.add("Page block order: %d\n", pageblock_order);
  t.add("Pages per block:  %lu\n", static_cast<unsigned long>(pageblock_nr_pages));
  t.add("\n");
  t.add("%-43s ", "Free pages count per migrate type at order");
  for (u32 order = 0; order < MAX_ORDER; ++order) t.add("%6d ", order);
  t.add("\n");
  for_each_populated_zone(z) {
    u32 flags = spin_lock_irqsave(&z->lock);
    for (int mtype = 0; mtype < MIGRATE_TYPES; ++mtype) {
      t.add("Node %4d, zone %8s, type %12s ", 0, z->name, migratetype_names[mtype]);
      for (u32 order = 0; order < MAX_ORDER; ++order) {
        unsigned long freecount = 0;
        list_head* head = &z->free_area[order].free_list[mtype];
        for (list_head* l = head->next; l != head; l = l->next) ++freecount;
        t.add("%6lu ", freecount);
      }
      t.add("\n");
    }
    spin_unlock_irqrestore(&z->lock, flags);
  }
  t.add("\n%-23s", "Number of blocks type ");
  for (int mtype = 0; mtype < MIGRATE_TYPES; ++mtype) t.add("%12s ", migratetype_names[mtype]);
  t.add("\n");
  for_each_populated_zone(z) {
    unsigned long count[MIGRATE_TYPES] = {};
    u32 flags = spin_lock_irqsave(&z->lock);
    for (u32 pfn = z->zone_start_pfn; pfn < zone_end_pfn(z); pfn += pageblock_nr_pages) {
      if (!pfn_valid(pfn)) continue;
      ++count[get_pageblock_migratetype(pfn_to_page(pfn))];
    }
    spin_unlock_irqrestore(&z->lock, flags);
    t.add("Node %d, zone %8s ", 0, z->name);
    for (int mtype = 0; mtype < MIGRATE_TYPES; ++mtype) t.add("%12lu ", count[mtype]);
    t.add("\n");
  }
  return t.len;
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

namespace {

const proc_text_ops buddyinfo_ops = {.show = buddyinfo_show, .store = nullptr};
const proc_text_ops pagetypeinfo_ops = {.show = pagetypeinfo_show, .store = nullptr};
const proc_text_ops vmstat_ops = {.show = vmstat_show, .store = nullptr};
const proc_text_ops zoneinfo_ops = {.show = zoneinfo_show, .store = nullptr};

int proc_vmstat_views_init() {
  proc_create_text("buddyinfo", 0444, &buddyinfo_ops);
  proc_create_text("pagetypeinfo", 0444, &pagetypeinfo_ops);
  proc_create_text("vmstat", 0444, &vmstat_ops);
  proc_create_text("zoneinfo", 0444, &zoneinfo_ops);
  return 0;
}
device_initcall(proc_vmstat_views_init);

}  // namespace

}  // namespace zelvo
