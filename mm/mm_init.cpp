// From the boot memory picture to zones: the zone ranges, the node and zone
// records, every page record, the zonelist, and the hand-over of boot
// memory to the buddy allocator.
#include <asm/kpgtable.h>
#include <zelvo/bootmem.h>
#include <zelvo/bug.h>
#include <zelvo/cpumask.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/kobject.h>
#include <zelvo/memblock.h>
#include <zelvo/mm.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/stop_machine.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>
#include <zelvo/vmstat.h>
#include <zelvo/wait.h>

#include "internal.h"

namespace zelvo {

pglist_data contig_page_data;
int page_group_by_mobility_disabled;
u32 highest_memmap_pfn;
unsigned long vm_total_pages;
const char* const zone_names[MAX_NR_ZONES] = {"Normal", "Movable"};
// Zonelists are always built in zone order here: one node.
int current_zonelist_order = ZONELIST_ORDER_ZONE;
const char* const zonelist_order_name[3] = {"Default", "Node", "Zone"};
kobject* mm_kobj;
const char* const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Reclaimable", "Movable", "Reserve"};

// Every zone uses these per-CPU records until it gets its own.
per_cpu_pageset boot_pageset[NR_CPUS];

namespace {

u32 arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
u32 arch_zone_highest_possible_pfn[MAX_NR_ZONES];
unsigned long nr_kernel_pages;
unsigned long nr_all_pages;
u32 zone_movable_pfn;
int movable_zone = -1;
u32 required_kernelcore;
u32 required_movablecore;
u32 dma_reserve;

// The memory sizes of "kernelcore" and "movablecore", in pages.
int cmdline_parse_core(char* p, u32* core) {
  if (!p) return -EINVAL;
  unsigned long long coremem = memparse(p, &p);
  WARN_ON((coremem >> PAGE_SHIFT) > 0xFFFFFFFFull);
  *core = static_cast<u32>(coremem >> PAGE_SHIFT);
  return 0;
}

int cmdline_parse_kernelcore(char* p) { return cmdline_parse_core(p, &required_kernelcore); }
int cmdline_parse_movablecore(char* p) { return cmdline_parse_core(p, &required_movablecore); }
early_param("kernelcore", cmdline_parse_kernelcore);
early_param("movablecore", cmdline_parse_movablecore);

u32 round_up_pageblock(u32 pfn) { return (pfn + pageblock_nr_pages - 1) & ~(pageblock_nr_pages - 1); }

// Where the Movable zone starts when an option asked for one: the kernel
// part is laid out from the lowest usable frame upward, the rest of the
// node is Movable.
void find_zone_movable_pfns_for_nodes() {
  zone_movable_pfn = 0;
  u32 totalpages = 0;
  int i;
  u32 start, end;
  for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, nullptr) totalpages += end - start;
  if (required_movablecore) {
    u32 movable = round_up_pageblock(required_movablecore);
    u32 corepages = movable < totalpages ? totalpages - movable : 0;
    if (required_kernelcore < corepages) required_kernelcore = corepages;
  }
  if (!required_kernelcore) return;
  bool normal_empty = arch_zone_lowest_possible_pfn[ZONE_NORMAL] == arch_zone_highest_possible_pfn[ZONE_NORMAL];
  movable_zone = normal_empty ? -1 : ZONE_NORMAL;
  u32 usable_startpfn = arch_zone_lowest_possible_pfn[ZONE_NORMAL];
  u32 kernelcore_remaining = required_kernelcore;
  for_each_mem_pfn_range(i, 0, &start, &end, nullptr) {
    if (!kernelcore_remaining) break;
    if (start < zone_movable_pfn) start = zone_movable_pfn;
    if (start >= end) continue;
    if (start < usable_startpfn) {
      u32 kernel_pages = (end < usable_startpfn ? end : usable_startpfn) - start;
      kernelcore_remaining -= kernel_pages < kernelcore_remaining ? kernel_pages : kernelcore_remaining;
      if (end <= usable_startpfn) {
        zone_movable_pfn = end;
        continue;
      }
      start = usable_startpfn;
    }
    u32 size_pages = end - start;
    if (size_pages > kernelcore_remaining) size_pages = kernelcore_remaining;
    zone_movable_pfn = start + size_pages;
    kernelcore_remaining -= size_pages;
  }
  zone_movable_pfn = round_up_pageblock(zone_movable_pfn);
}

}  // namespace

void get_pfn_range_for_nid(int nid, u32* start_pfn, u32* end_pfn) {
  *start_pfn = ~0u;
  *end_pfn = 0;
  int i;
  u32 this_start, this_end;
  for_each_mem_pfn_range(i, nid, &this_start, &this_end, nullptr) {
    if (this_start < *start_pfn) *start_pfn = this_start;
    if (this_end > *end_pfn) *end_pfn = this_end;
  }
  if (*start_pfn == ~0u) *start_pfn = 0;
}

u32 find_min_pfn_for_node(int nid) {
  u32 min_pfn = ~0u;
  int i;
  u32 start;
  for_each_mem_pfn_range(i, nid, &start, nullptr, nullptr) if (start < min_pfn) min_pfn = start;
  if (min_pfn == ~0u) {
    printk(KERN_WARNING "Could not find start_pfn for node %d\n", nid);
    return 0;
  }
  return min_pfn;
}

u32 find_min_pfn_with_active_regions() { return find_min_pfn_for_node(MAX_NUMNODES); }

u32 __absent_pages_in_range(int nid, u32 range_start, u32 range_end) {
  u32 nr_absent = range_end - range_start;
  int i;
  u32 start, end;
  for_each_mem_pfn_range(i, nid, &start, &end, nullptr) {
    if (start < range_start) start = range_start;
    if (end > range_end) end = range_end;
    if (start < end) nr_absent -= end - start;
  }
  return nr_absent;
}

u32 absent_pages_in_range(u32 range_start, u32 range_end) {
  return __absent_pages_in_range(MAX_NUMNODES, range_start, range_end);
}

int __early_pfn_to_nid(u32 pfn) {
  int i, nid;
  u32 start, end;
  for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, &nid) if (start <= pfn && pfn < end) return nid;
  return -1;
}

int early_pfn_to_nid(u32 pfn) {
  int nid = __early_pfn_to_nid(pfn);
  return nid < 0 ? 0 : nid;
}

// The largest power-of-two frame alignment at which the ranges of
// different nodes meet; 0 with a single node.
u32 node_map_pfn_alignment() {
  u32 accl_mask = 0, last_end = 0;
  int last_nid = -1;
  int i, nid;
  u32 start, end;
  for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, &nid) {
    if (!start || last_nid < 0 || last_nid == nid) {
      last_nid = nid;
      last_end = end;
      continue;
    }
    // The lowest set bit of start, widened while the previous node's end
    // still lies below start at that alignment.
    u32 mask = ~0u << __builtin_ctz(start);
    while (mask && last_end <= (start & (mask << 1))) mask <<= 1;
    accl_mask |= mask;
  }
  return accl_mask ? 1u << __builtin_ctz(accl_mask) : 0;
}

void free_bootmem_with_active_regions(int nid, u32 max_low_pfn_) {
  int i, this_nid;
  u32 start, end;
  for_each_mem_pfn_range(i, nid, &start, &end, &this_nid) {
    if (start >= max_low_pfn_) continue;
    if (end > max_low_pfn_) end = max_low_pfn_;
    free_bootmem_node(NODE_DATA(this_nid), PFN_PHYS(start), PFN_PHYS(end - start));
  }
}

void sparse_memory_present_with_active_regions(int nid) {
  int i, this_nid;
  u32 start, end;
  for_each_mem_pfn_range(i, nid, &start, &end, &this_nid) memory_present(this_nid, start, end);
}

void set_dma_reserve(u32 new_dma_reserve) { dma_reserve = new_dma_reserve; }

namespace {

void zone_span(int zone_type, u32 node_start, u32 node_end, u32* zone_start, u32* zone_end) {
  *zone_start = arch_zone_lowest_possible_pfn[zone_type];
  *zone_end = arch_zone_highest_possible_pfn[zone_type];
  if (zone_movable_pfn) {
    if (zone_type == ZONE_MOVABLE) {
      *zone_start = zone_movable_pfn;
      u32 movable_end = arch_zone_highest_possible_pfn[movable_zone];
      *zone_end = movable_end < node_end ? movable_end : node_end;
    } else if (*zone_start < zone_movable_pfn && *zone_end > zone_movable_pfn) {
      *zone_end = zone_movable_pfn;
    } else if (*zone_start >= zone_movable_pfn) {
      *zone_start = *zone_end;
    }
  }
  if (*zone_end < node_start || *zone_start > node_end) {
    *zone_start = *zone_end = 0;
    return;
  }
  if (*zone_end > node_end) *zone_end = node_end;
  if (*zone_start < node_start) *zone_start = node_start;
}

}  // namespace

int zone_wait_table_init(zone* z, u32 zone_size_pages) {
  // A power of two of entries, about one per 256 frames.
  u32 entries = 4;
  while (entries < zone_size_pages / 256 && entries < 4096) entries <<= 1;
  size_t alloc_size = entries * sizeof(waitqueue_head);
  void* table = slab_is_available()
                    ? vmalloc(alloc_size)
                    : __alloc_bootmem_node_nopanic(z->zone_pgdat, alloc_size, 32, 16u << 20);
  if (!table) return -ENOMEM;
  z->wait_table_entries = entries;
  z->wait_table_bits = static_cast<u32>(__builtin_ctz(entries));
  auto* heads = static_cast<waitqueue_head*>(table);
  for (u32 i = 0; i < entries; ++i) __init_waitqueue_head(&heads[i], "zone->wait_table + i", nullptr);
  z->wait_table = table;
  return 0;
}

int init_currently_empty_zone(zone* z, u32 zone_start_pfn, u32 size, memmap_context) {
  int ret = zone_wait_table_init(z, size);
  if (ret) return ret;
  z->zone_pgdat->nr_zones = zone_idx(z) + 1;
  z->zone_start_pfn = zone_start_pfn;
  for (u32 order = 0; order < MAX_ORDER; ++order) {
    for (int t = 0; t < MIGRATE_TYPES; ++t) INIT_LIST_HEAD(&z->free_area[order].free_list[t]);
    z->free_area[order].nr_free = 0;
  }
  return 0;
}

void memmap_init_zone(u32 size, int nid, int zone_idx_, u32 start_pfn, memmap_context context) {
  u32 end_pfn = start_pfn + size;
  zone* z = &NODE_DATA(nid)->node_zones[zone_idx_];
  if (highest_memmap_pfn < end_pfn - 1) highest_memmap_pfn = end_pfn - 1;
  for (u32 pfn = start_pfn; pfn < end_pfn; ++pfn) {
    // At boot, frames without a page record are skipped; later callers
    // only pass frames that have one.
    if (context == MEMMAP_EARLY && !pfn_valid(pfn)) continue;
    page* pg = pfn_to_page(pfn);
    set_page_links(pg, zone_idx_, pfn);
    init_page_count(pg);
    reset_page_mapcount(pg);
    SetPageReserved(pg);
    pg->mapping = nullptr;
    pg->index = 0;
    pg->private_ = 0;
    if (pfn >= z->zone_start_pfn && pfn < zone_end_pfn(z) && !(pfn & (pageblock_nr_pages - 1)))
      set_pageblock_migratetype(pg, MIGRATE_MOVABLE);
    INIT_LIST_HEAD(&pg->lru);
  }
}

namespace {

void pageset_init(per_cpu_pageset* p) {
  memset(p, 0, sizeof(*p));
  p->high = 0;
  p->batch = 1;
  for (int t = 0; t < MIGRATE_PCPTYPES; ++t) INIT_LIST_HEAD(&p->lists[t]);
}

void free_area_init_core(pglist_data* pgdat) {
  init_waitqueue_head(&pgdat->kswapd_wait);
  init_waitqueue_head(&pgdat->pfmemalloc_wait);
  u32 zone_start_pfn = pgdat->node_start_pfn;
  u32 node_end = pgdat->node_start_pfn + pgdat->node_spanned_pages;
  for (int j = 0; j < MAX_NR_ZONES; ++j) {
    zone* z = &pgdat->node_zones[j];
    u32 zs, ze;
    zone_span(j, pgdat->node_start_pfn, node_end, &zs, &ze);
    u32 size = ze - zs;
    u32 present = size - (size ? absent_pages_in_range(zs, ze) : 0);
    u32 freesize = present;
    // The page records of the zone cost memory of their own.
    u32 n = size > present + (present >> 4) ? present : size;
    u32 memmap_pages = PAGE_ALIGN(n * 32) >> PAGE_SHIFT;
    if (freesize >= memmap_pages) {
      freesize -= memmap_pages;
      if (memmap_pages)
        printk(KERN_DEBUG "  %s zone: %lu pages used for memmap\n", zone_names[j],
               static_cast<unsigned long>(memmap_pages));
    } else {
      printk(KERN_WARNING "  %s zone: %lu pages exceeds freesize %lu\n", zone_names[j],
             static_cast<unsigned long>(memmap_pages), static_cast<unsigned long>(freesize));
    }
    if (j == 0 && freesize > dma_reserve) {
      freesize -= dma_reserve;
      printk(KERN_DEBUG "  %s zone: %lu pages reserved\n", zone_names[j], static_cast<unsigned long>(dma_reserve));
    }
    nr_kernel_pages += freesize;
    nr_all_pages += freesize;
    z->spanned_pages = size;
    z->present_pages = present;
    z->managed_pages = freesize;
    z->name = zone_names[j];
    z->zone_pgdat = pgdat;
    spin_lock_init(&z->lock);
    spin_lock_init(&z->lru_lock);
    lruvec_init(&z->lruvec);
    z->pageset = boot_pageset;
    if (present)
      printk(KERN_DEBUG "  %s zone: %lu pages, LIFO batch:%u\n", zone_names[j], static_cast<unsigned long>(present),
             static_cast<unsigned>(zone_batchsize(z)));
    if (!size) continue;
    BUG_ON(init_currently_empty_zone(z, zone_start_pfn, size, MEMMAP_EARLY));
    memmap_init_zone(size, pgdat->node_id, j, zone_start_pfn, MEMMAP_EARLY);
    zone_start_pfn += size;
  }
}

}  // namespace

pglist_data* first_online_pgdat() { return &contig_page_data; }
pglist_data* next_online_pgdat(pglist_data*) { return nullptr; }

zone* next_zone(zone* z) {
  pglist_data* pgdat = z->zone_pgdat ? z->zone_pgdat : &contig_page_data;
  if (z < pgdat->node_zones + MAX_NR_ZONES - 1) return z + 1;
  return nullptr;
}

zoneref* next_zones_zonelist(zoneref* z, int highest_zoneidx, const void*, zone** zone_out) {
  while (z->zone_ && z->zone_idx > highest_zoneidx) ++z;
  *zone_out = z->zone_;
  return z;
}

// The zone sizes and holes come from the RAM ranges: the arrays are unused.
void free_area_init_node(int nid, const u32*, u32 node_start_pfn, const u32*) {
  pglist_data* pgdat = NODE_DATA(nid);
  WARN_ON(pgdat->nr_zones);
  pgdat->node_id = nid;
  pgdat->node_start_pfn = node_start_pfn;
  u32 start, end;
  get_pfn_range_for_nid(nid, &start, &end);
  u32 spanned = 0, absent = 0;
  for (int j = 0; j < MAX_NR_ZONES; ++j) {
    u32 zs, ze;
    zone_span(j, start, end, &zs, &ze);
    spanned += ze - zs;
    if (ze > zs) absent += absent_pages_in_range(zs, ze);
  }
  pgdat->node_spanned_pages = spanned;
  pgdat->node_present_pages = spanned - absent;
  printk(KERN_DEBUG "On node %d totalpages: %lu\n", nid, static_cast<unsigned long>(pgdat->node_present_pages));
  free_area_init_core(pgdat);
}

void free_area_init(const u32* zones_size) { free_area_init_node(0, zones_size, 0, nullptr); }

void free_area_init_nodes(const u32* max_zone_pfn) {
  arch_zone_lowest_possible_pfn[ZONE_NORMAL] = find_min_pfn_with_active_regions();
  arch_zone_highest_possible_pfn[ZONE_NORMAL] = max_zone_pfn[ZONE_NORMAL];
  arch_zone_lowest_possible_pfn[ZONE_MOVABLE] = 0;
  arch_zone_highest_possible_pfn[ZONE_MOVABLE] = 0;
  find_zone_movable_pfns_for_nodes();

  printk("Zone ranges:\n");
  printk("  %-8s ", zone_names[ZONE_NORMAL]);
  if (arch_zone_lowest_possible_pfn[ZONE_NORMAL] == arch_zone_highest_possible_pfn[ZONE_NORMAL])
    printk("empty\n");
  else
    printk("[mem %0#10lx-%0#10lx]\n", static_cast<unsigned long>(PFN_PHYS(arch_zone_lowest_possible_pfn[ZONE_NORMAL])),
           static_cast<unsigned long>(PFN_PHYS(arch_zone_highest_possible_pfn[ZONE_NORMAL])) - 1);
  printk("Movable zone start for each node\n");
  if (zone_movable_pfn) printk("  Node %d: %#010lx\n", 0, static_cast<unsigned long>(PFN_PHYS(zone_movable_pfn)));
  printk("Early memory node ranges\n");
  int i, nid;
  u32 start, end;
  for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, &nid)
    printk("  node %3d: [mem %#010lx-%#010lx]\n", nid, static_cast<unsigned long>(PFN_PHYS(start)),
           static_cast<unsigned long>(PFN_PHYS(end)) - 1);
  free_area_init_node(0, nullptr, find_min_pfn_for_node(0), nullptr);
}

namespace {

// Reads of the zonelist take no lock. Only start-up builds it, with one CPU
// running; a rebuild on a running system would have to stop the others.
int __build_all_zonelists(void*) {
  pglist_data* pgdat = &contig_page_data;
  zonelist* zl = &pgdat->node_zonelists[0];
  int n = 0;
  for (int j = MAX_NR_ZONES - 1; j >= 0; --j) {
    zone* z = &pgdat->node_zones[j];
    if (!populated_zone(z)) continue;
    zl->_zonerefs[n].zone_ = z;
    zl->_zonerefs[n].zone_idx = j;
    ++n;
  }
  zl->_zonerefs[n].zone_ = nullptr;
  zl->_zonerefs[n].zone_idx = 0;
  zl->zlcache_ptr = nullptr;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) pageset_init(&boot_pageset[cpu]);
  return 0;
}

}  // namespace

void build_all_zonelists(pglist_data*, zone*) {
  current_zonelist_order = ZONELIST_ORDER_ZONE;
  // After start-up other CPUs may be walking the list: it is rebuilt while
  // they all spin with interrupts off.
  if (system_state == SYSTEM_BOOTING) __build_all_zonelists(nullptr);
  else stop_machine(__build_all_zonelists, nullptr, nullptr);

  vm_total_pages = nr_free_pagecache_pages();
  page_group_by_mobility_disabled = vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES;
  printk("Built %i zonelists in %s order, mobility grouping %s.  Total pages: %ld\n", 1,
         zonelist_order_name[current_zonelist_order],
         page_group_by_mobility_disabled ? "off" : "on", static_cast<long>(vm_total_pages));
}

int hashdist;

void* alloc_large_system_hash(const char* tablename, unsigned long bucketsize, unsigned long numentries,
                              int scale, int flags, unsigned int* _hash_shift, unsigned int* _hash_mask,
                              unsigned long low_limit, unsigned long high_limit) {
  if (!numentries) {
    // One bucket per 2^scale bytes of low memory, rounded to whole megabytes.
    numentries = (nr_kernel_pages + 255) & ~255ul;
    if (scale > static_cast<int>(PAGE_SHIFT)) numentries >>= (scale - static_cast<int>(PAGE_SHIFT));
    else numentries <<= (static_cast<int>(PAGE_SHIFT) - scale);
    if (flags & HASH_SMALL) {
      WARN_ON(!(flags & HASH_EARLY));
      if (_hash_shift && !(numentries >> *_hash_shift)) numentries = 1ul << *_hash_shift;
    } else if (numentries * bucketsize < PAGE_SIZE) {
      numentries = PAGE_SIZE / bucketsize;
    }
  }
  unsigned long max = high_limit;
  if (!max) max = static_cast<unsigned long>((u64{nr_all_pages} << PAGE_SHIFT) / 16 / bucketsize);
  if (max > 0x80000000ul) max = 0x80000000ul;
  unsigned long pow = 1;
  while (pow < numentries) pow <<= 1;
  numentries = pow;
  if (numentries < low_limit) numentries = low_limit;
  if (numentries > max) numentries = max;
  unsigned int log2qty = 0;
  while ((2ul << log2qty) <= numentries) ++log2qty;

  void* table = nullptr;
  unsigned long size;
  do {
    size = bucketsize << log2qty;
    if (flags & HASH_EARLY) {
      table = __alloc_bootmem_nopanic(size, 32, 16u << 20);
    } else if (hashdist) {
      table = __vmalloc(size, GFP_ATOMIC, PAGE_KERNEL);
    } else if (size <= (size_t{PAGE_SIZE} << (MAX_ORDER - 1))) {
      table = alloc_pages_exact(size, GFP_ATOMIC);
    }
  } while (!table && size > PAGE_SIZE && --log2qty);
  if (!table) panic("Failed to allocate %s hash table\n", tablename);
  int order = 0;
  while ((1ul << order) < size) ++order;
  printk(KERN_INFO "%s hash table entries: %ld (order: %d, %lu bytes)\n", tablename, 1l << log2qty,
         order - static_cast<int>(PAGE_SHIFT), size);
  if (_hash_shift) *_hash_shift = log2qty;
  if (_hash_mask) *_hash_mask = (1u << log2qty) - 1;
  return table;
}

// With the second CPU not started, no CPU can go away.
void page_alloc_init() {}

void __free_pages_bootmem(page* pg, unsigned int order) {
  u32 nr_pages = 1u << order;
  for (u32 i = 0; i < nr_pages; ++i) {
    page* p = pg + i;
    __clear_page_flag(p, PG_reserved);
    set_page_count(p, 0);
  }
  page_zone(pg)->managed_pages += nr_pages;
  set_page_count(pg, 1);
  __free_pages(pg, order);
}

int mm_sysfs_init() {
  mm_kobj = kobject_create_and_add("mm", kernel_kobj);
  return mm_kobj ? 0 : -ENOMEM;
}
device_initcall(mm_sysfs_init);

}  // namespace zelvo
