// Zones, the memory node, the memory sections and the pageblock bits.
#pragma once

#include <zelvo/config.h>
#include <zelvo/gfp.h>
#include <zelvo/list.h>
#include <zelvo/mm_types.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>
#include <zelvo/wait.h>

namespace zelvo {

inline constexpr u32 MAX_ORDER = 11;           // free blocks of 2^0 .. 2^10 frames
inline constexpr u32 pageblock_order = 10;     // 1024 frames carry one migrate type
inline constexpr u32 pageblock_nr_pages = 1u << pageblock_order;
inline constexpr u32 PAGE_ALLOC_COSTLY_ORDER = 3;

enum migratetype : int {
  MIGRATE_UNMOVABLE = 0,
  MIGRATE_RECLAIMABLE = 1,
  MIGRATE_MOVABLE = 2,
  MIGRATE_PCPTYPES = 3,  // types with per-CPU lists
  MIGRATE_RESERVE = 3,
  MIGRATE_TYPES = 4,
};

extern const char* const migratetype_names[MIGRATE_TYPES];
extern int page_group_by_mobility_disabled;

enum zone_type : int { ZONE_NORMAL = 0, ZONE_MOVABLE = 1, MAX_NR_ZONES = 2 };
extern const char* const zone_names[MAX_NR_ZONES];

// The zone counters, by index (their /proc/vmstat names are vmstat_text).
enum zone_stat_item : int {
  NR_FREE_PAGES,
  NR_INACTIVE_ANON,
  NR_ACTIVE_ANON,
  NR_INACTIVE_FILE,
  NR_ACTIVE_FILE,
  NR_UNEVICTABLE,
  NR_MLOCK,
  NR_ANON_PAGES,
  NR_FILE_MAPPED,
  NR_FILE_PAGES,
  NR_FILE_DIRTY,
  NR_WRITEBACK,
  NR_SLAB_RECLAIMABLE,
  NR_SLAB_UNRECLAIMABLE,
  NR_PAGETABLE,
  NR_KERNEL_STACK,
  NR_UNSTABLE_NFS,
  NR_BOUNCE,
  NR_VMSCAN_WRITE,
  NR_VMSCAN_IMMEDIATE,
  NR_WRITEBACK_TEMP,
  NR_ISOLATED_ANON,
  NR_ISOLATED_FILE,
  NR_SHMEM,
  NR_DIRTIED,
  NR_WRITTEN,
  NR_ANON_TRANSPARENT_HUGEPAGES,
  NR_FREE_CMA_PAGES,
  NR_VM_ZONE_STAT_ITEMS,
};

enum zone_watermarks : int { WMARK_MIN, WMARK_LOW, WMARK_HIGH, NR_WMARK };

struct free_area {
  list_head free_list[MIGRATE_TYPES];
  u32 nr_free;
};

// A CPU's order-0 pages in front of one zone.
struct per_cpu_pageset {
  s32 count;
  s32 high;
  s32 batch;
  list_head lists[MIGRATE_PCPTYPES];
  s8 stat_threshold;
  s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
};

// The LRU lists of a zone, by index: inactive and active anon (swap-backed)
// pages, inactive and active file pages, and the unevictable pages. The
// zone counter of list L is NR_INACTIVE_ANON + L.
enum lru_list : int {
  LRU_INACTIVE_ANON = 0,
  LRU_ACTIVE_ANON = 1,
  LRU_INACTIVE_FILE = 2,
  LRU_ACTIVE_FILE = 3,
  LRU_UNEVICTABLE = 4,
  NR_LRU_LISTS = 5,
};
inline constexpr int LRU_BASE = 0;
inline constexpr int LRU_ACTIVE = 1;
inline constexpr int LRU_FILE = 2;
inline constexpr int NR_EVICTABLE_LRU_LISTS = 4;
inline bool is_active_lru(int lru) { return lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE; }
inline bool is_file_lru(int lru) { return lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE; }

// A zone's LRU lists and the reclaim statistics that balance anon against
// file scanning (index 0 anon, 1 file).
struct lruvec {
  list_head lists[NR_LRU_LISTS];
  unsigned long recent_rotated[2];
  unsigned long recent_scanned[2];
};
void lruvec_init(lruvec* lv);

// Bits of zone.flags.
enum zone_flags : u32 {
  ZONE_RECLAIM_LOCKED = 0,
  ZONE_OOM_LOCKED = 1,    // an out-of-memory kill runs for this zone
  ZONE_CONGESTED = 2,     // reclaim met only dirty pages it could not write
};

struct pglist_data;

struct zone {
  u32 watermark[NR_WMARK];
  u32 drift_mark;
  u32 lowmem_reserve[MAX_NR_ZONES];
  u32 dirty_balance_reserve;
  // One record per possible CPU.
  per_cpu_pageset* pageset;
  spinlock lock;
  s32 all_unreclaimable;
  free_area free_area[MAX_ORDER];
  spinlock lru_lock;
  lruvec lruvec;
  u32 pages_scanned;
  u32 flags;
  s32 vm_stat[NR_VM_ZONE_STAT_ITEMS];
  u32 inactive_ratio;
  void* wait_table;
  u32 wait_table_entries;
  u32 wait_table_bits;
  pglist_data* zone_pgdat;
  u32 zone_start_pfn;
  u32 spanned_pages;
  u32 present_pages;
  u32 managed_pages;
  const char* name;
};

inline u32 high_wmark_pages(const zone* z) { return z->watermark[WMARK_HIGH]; }
inline u32 low_wmark_pages(const zone* z) { return z->watermark[WMARK_LOW]; }
inline u32 min_wmark_pages(const zone* z) { return z->watermark[WMARK_MIN]; }
inline bool populated_zone(const zone* z) { return z->present_pages != 0; }
inline u32 zone_end_pfn(const zone* z) { return z->zone_start_pfn + z->spanned_pages; }

struct zoneref {
  zone* zone_;
  int zone_idx;
};

struct zonelist {
  void* zlcache_ptr;  // always NULL
  zoneref _zonerefs[MAX_NR_ZONES + 1];
};

struct bootmem_data;

struct pglist_data {
  zone node_zones[MAX_NR_ZONES];
  zonelist node_zonelists[1];
  int nr_zones;
  bootmem_data* bdata;
  u32 node_start_pfn;
  u32 node_present_pages;
  u32 node_spanned_pages;
  int node_id;
  // Page reclaim: kswapd sleeps on kswapd_wait; direct reclaimers throttled
  // on the reserves wait on pfmemalloc_wait. kswapd_order and kswapd_zone
  // hold the largest order and lowest class zone asked since kswapd looked.
  waitqueue_head kswapd_wait;
  waitqueue_head pfmemalloc_wait;
  struct task_struct* kswapd_task;
  int kswapd_order;
  int kswapd_zone;
};

extern pglist_data contig_page_data;
inline pglist_data* NODE_DATA(int) { return &contig_page_data; }
inline zonelist* node_zonelist(int, gfp_t) { return &contig_page_data.node_zonelists[0]; }

inline bool zone_test_flag(const zone* z, u32 bit) { return (__atomic_load_n(&z->flags, __ATOMIC_RELAXED) >> bit) & 1; }
inline void zone_set_flag(zone* z, u32 bit) { __atomic_fetch_or(&z->flags, 1u << bit, __ATOMIC_RELAXED); }
inline void zone_clear_flag(zone* z, u32 bit) { __atomic_fetch_and(&z->flags, ~(1u << bit), __ATOMIC_RELAXED); }
inline lruvec* zone_lruvec(zone* z) { return &z->lruvec; }

inline int zone_idx(const zone* z) { return static_cast<int>(z - z->zone_pgdat->node_zones); }

pglist_data* first_online_pgdat();
pglist_data* next_online_pgdat(pglist_data* pgdat);
zone* next_zone(zone* z);

#define for_each_online_pgdat(pgdat) \
  for (pgdat = ::zelvo::first_online_pgdat(); pgdat; pgdat = ::zelvo::next_online_pgdat(pgdat))

#define for_each_zone(z) for (::zelvo::zone* z = ::zelvo::first_online_pgdat()->node_zones; z; z = ::zelvo::next_zone(z))
#define for_each_populated_zone(z) \
  for_each_zone(z) if (!::zelvo::populated_zone(z)) {} else

// Steps a zonelist cursor past references above highest_zoneidx; the zone
// reached (NULL at the end) goes to *zone_out.
zoneref* next_zones_zonelist(zoneref* z, int highest_zoneidx, const void* nodes, zone** zone_out);
inline zoneref* first_zones_zonelist(zonelist* zl, int highest_zoneidx, const void* nodes, zone** zone_out) {
  return next_zones_zonelist(zl->_zonerefs, highest_zoneidx, nodes, zone_out);
}

// ---- Sparse memory sections --------------------------------------------

inline constexpr u32 PFN_SECTION_SHIFT = 16;  // 256 MB sections
inline constexpr u32 PAGES_PER_SECTION = 1u << PFN_SECTION_SHIFT;
inline constexpr u32 NR_MEM_SECTIONS = 128;
inline constexpr u32 MAX_PHYS_PFN = NR_MEM_SECTIONS * PAGES_PER_SECTION;  // 0x800000
inline constexpr u32 SECTION_BLOCKFLAGS_BITS = 3 * (PAGES_PER_SECTION / pageblock_nr_pages);
inline constexpr u32 SECTION_MARKED_PRESENT = 1;
inline constexpr u32 SECTION_HAS_MEM_MAP = 2;
inline constexpr uintptr_t SECTION_MAP_MASK = ~uintptr_t{3};

struct mem_section {
  uintptr_t section_mem_map;  // first page - PFN base, | present | has-map
  unsigned long* pageblock_flags;
};

extern mem_section mem_sections[NR_MEM_SECTIONS];

inline u32 pfn_to_section_nr(u32 pfn) { return pfn >> PFN_SECTION_SHIFT; }
inline u32 section_nr_to_pfn(u32 nr) { return nr << PFN_SECTION_SHIFT; }
inline mem_section* __nr_to_section(u32 nr) { return nr < NR_MEM_SECTIONS ? &mem_sections[nr] : nullptr; }
inline u32 __section_nr(const mem_section* ms) { return static_cast<u32>(ms - mem_sections); }
inline bool valid_section(const mem_section* ms) { return ms && (ms->section_mem_map & SECTION_MARKED_PRESENT); }
inline bool present_section(const mem_section* ms) { return valid_section(ms); }
inline bool section_has_mem_map(const mem_section* ms) { return ms && (ms->section_mem_map & SECTION_HAS_MEM_MAP); }
inline page* sparse_decode_mem_map(uintptr_t coded, u32 pnum) {
  return reinterpret_cast<page*>(coded & SECTION_MAP_MASK) + section_nr_to_pfn(pnum);
}
inline page* __section_mem_map_addr(const mem_section* ms) {
  return reinterpret_cast<page*>(ms->section_mem_map & SECTION_MAP_MASK);
}

// Whether the frame has a page record.
inline bool pfn_valid(u32 pfn) {
  return pfn < MAX_PHYS_PFN && section_has_mem_map(__nr_to_section(pfn_to_section_nr(pfn)));
}

inline constexpr u32 usemap_size() { return SECTION_BLOCKFLAGS_BITS / 8; }  // 24 bytes

// ---- Pageblock migrate types -----------------------------------------------

inline constexpr int PB_migrate = 0;
inline constexpr int PB_migrate_end = 2;

u32 get_pageblock_flags_group(page* pg, int start_bitidx, int end_bitidx);
void set_pageblock_flags_group(page* pg, u32 flags, int start_bitidx, int end_bitidx);
inline int get_pageblock_migratetype(page* pg) {
  return static_cast<int>(get_pageblock_flags_group(pg, PB_migrate, PB_migrate_end));
}
void set_pageblock_migratetype(page* pg, int migratetype);

// The fallback order of each migrate type.
extern const int fallbacks[MIGRATE_TYPES][4];

}  // namespace zelvo
