// Pages: the per-frame records, their conversions to and from kernel
// addresses, and the page allocator.
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/kaddr.h>
#include <zelvo/mm_types.h>
#include <zelvo/mmzone.h>
#include <zelvo/types.h>

namespace zelvo {

inline constexpr u32 PAGE_SHIFT = 12;
inline constexpr u32 PAGE_SIZE = 1u << PAGE_SHIFT;
inline constexpr u32 PAGE_MASK = ~(PAGE_SIZE - 1);

inline constexpr u32 PAGE_ALIGN(u32 x) { return (x + PAGE_SIZE - 1) & PAGE_MASK; }
inline constexpr u32 PFN_UP(u32 x) { return (x + PAGE_SIZE - 1) >> PAGE_SHIFT; }
inline constexpr u32 PFN_DOWN(u32 x) { return x >> PAGE_SHIFT; }
inline constexpr u32 PFN_PHYS(u32 pfn) { return pfn << PAGE_SHIFT; }
inline u32 offset_in_page(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)) & (PAGE_SIZE - 1); }

// Physical addresses and the kernel addresses they are seen at: below
// 0x20000000 at 0x80000000 + physical, from there up at 0xA0000000 +
// physical (the wired window at 0xC0000000).
inline u32 __pa(const void* p) {
  kaddr_t k = to_kaddr(p);
  return k < 0xC0000000u ? k - 0x80000000u : k - 0xA0000000u;
}
inline void* __va(u32 phys) { return from_kaddr(phys < 0x20000000u ? 0x80000000u + phys : 0xA0000000u + phys); }

// ---- Frame numbers and page records ---------------------------------------

inline u32 page_to_section(const page* pg) { return pg->flags >> SECTIONS_PGSHIFT; }
inline page* pfn_to_page(u32 pfn) { return __section_mem_map_addr(&mem_sections[pfn_to_section_nr(pfn)]) + pfn; }
inline u32 page_to_pfn(const page* pg) {
  return static_cast<u32>(pg - __section_mem_map_addr(&mem_sections[page_to_section(pg)]));
}
inline page* virt_to_page(const void* p) { return pfn_to_page(__pa(p) >> PAGE_SHIFT); }
inline bool virt_addr_valid(const void* p) { return in_kernel_window(p) && pfn_valid(__pa(p) >> PAGE_SHIFT); }
inline void* page_address(const page* pg) { return __va(page_to_pfn(pg) << PAGE_SHIFT); }
inline page* nth_page(page* pg, u32 n) { return pfn_to_page(page_to_pfn(pg) + n); }

inline int page_zonenum(const page* pg) { return static_cast<int>((pg->flags >> ZONES_PGSHIFT) & 1); }
inline zone* page_zone(const page* pg) { return &contig_page_data.node_zones[page_zonenum(pg)]; }
inline void set_page_links(page* pg, int zone_idx, u32 pfn) {
  pg->flags = (pg->flags & ((1u << ZONES_PGSHIFT) - 1)) | (static_cast<u32>(zone_idx) << ZONES_PGSHIFT) |
              (pfn_to_section_nr(pfn) << SECTIONS_PGSHIFT);
}

// ---- Page flags ------------------------------------------------------------

inline bool test_page_flag(const page* pg, u32 bit) {
  return (__atomic_load_n(&pg->flags, __ATOMIC_RELAXED) >> bit) & 1;
}
inline void set_page_flag(page* pg, u32 bit) { __atomic_fetch_or(&pg->flags, 1u << bit, __ATOMIC_RELAXED); }
inline void clear_page_flag(page* pg, u32 bit) { __atomic_fetch_and(&pg->flags, ~(1u << bit), __ATOMIC_RELAXED); }
inline void __set_page_flag(page* pg, u32 bit) { pg->flags |= 1u << bit; }
inline void __clear_page_flag(page* pg, u32 bit) { pg->flags &= ~(1u << bit); }

inline bool PageReserved(const page* pg) { return test_page_flag(pg, PG_reserved); }
inline void SetPageReserved(page* pg) { set_page_flag(pg, PG_reserved); }
inline void ClearPageReserved(page* pg) { clear_page_flag(pg, PG_reserved); }
inline bool PageSlab(const page* pg) { return test_page_flag(pg, PG_slab); }
inline bool PageLRU(const page* pg) { return test_page_flag(pg, PG_lru); }

inline constexpr u32 PG_head_tail_mask = (1u << PG_compound) | (1u << PG_reclaim);
inline bool PageCompound(const page* pg) { return test_page_flag(pg, PG_compound); }
inline bool PageTail(const page* pg) { return (pg->flags & PG_head_tail_mask) == PG_head_tail_mask; }
inline bool PageHead(const page* pg) { return (pg->flags & PG_head_tail_mask) == (1u << PG_compound); }

// Flags a page may not carry when it is freed, and when it is handed out.
inline constexpr u32 PAGE_FLAGS_CHECK_AT_FREE = 0x18BCE1;
inline constexpr u32 PAGE_FLAGS_CHECK_AT_PREP = (1u << NR_PAGEFLAGS) - 1;

inline bool PageBuddy(const page* pg) { return pg->_mapcount == PAGE_BUDDY_MAPCOUNT_VALUE; }
inline u32 page_private(const page* pg) { return static_cast<u32>(pg->private_); }
inline void set_page_private(page* pg, unsigned long v) { pg->private_ = v; }

inline s32 page_count_raw(const page* pg) { return __atomic_load_n(&pg->_count, __ATOMIC_RELAXED); }
inline void set_page_count(page* pg, s32 v) { __atomic_store_n(&pg->_count, v, __ATOMIC_RELAXED); }
inline void init_page_count(page* pg) { set_page_count(pg, 1); }
inline s32 page_mapcount(const page* pg) { return pg->_mapcount + 1; }
inline void reset_page_mapcount(page* pg) { pg->_mapcount = -1; }

// ---- Compound pages ----------------------------------------------------------

using compound_page_dtor = void (*)(page*);

inline page* compound_head(page* pg) {
  return PageTail(pg) ? reinterpret_cast<page*>(pg->private_) : pg;
}
inline const page* compound_head(const page* pg) {
  return PageTail(pg) ? reinterpret_cast<const page*>(pg->private_) : pg;
}
inline u32 compound_order(const page* pg) {
  if (!PageHead(pg)) return 0;
  return static_cast<u32>(reinterpret_cast<uintptr_t>((pg + 1)->lru.prev));
}
inline compound_page_dtor get_compound_page_dtor(const page* pg) {
  return reinterpret_cast<compound_page_dtor>((pg + 1)->lru.next);
}
inline void set_compound_page_dtor(page* pg, compound_page_dtor dtor) {
  (pg + 1)->lru.next = reinterpret_cast<list_head*>(dtor);
}
inline void set_compound_order(page* pg, u32 order) {
  (pg + 1)->lru.prev = reinterpret_cast<list_head*>(static_cast<uintptr_t>(order));
}

inline s32 page_count(const page* pg) { return page_count_raw(compound_head(pg)); }
inline void get_page(page* pg) { __atomic_fetch_add(&compound_head(pg)->_count, 1, __ATOMIC_RELAXED); }
void put_page(page* pg);

// ---- The page allocator --------------------------------------------------------

extern unsigned long totalram_pages;
extern unsigned long totalreserve_pages;
extern unsigned long dirty_balance_reserve;

page* __alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, zonelist* zl, const void* nodemask);
inline page* alloc_pages(gfp_t gfp_mask, unsigned int order) {
  return __alloc_pages_nodemask(gfp_mask, order, node_zonelist(0, gfp_mask), nullptr);
}
inline page* alloc_page(gfp_t gfp_mask) { return alloc_pages(gfp_mask, 0); }
void __free_pages(page* pg, unsigned int order);
inline void __free_page(page* pg) { __free_pages(pg, 0); }

// 2^order contiguous pages: their kernel address (as a number), or 0.
unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
inline unsigned long __get_free_page(gfp_t gfp_mask) { return __get_free_pages(gfp_mask, 0); }
unsigned long get_zeroed_page(gfp_t gfp_mask);
void free_pages(unsigned long addr, unsigned int order);
inline void free_page(unsigned long addr) { free_pages(addr, 0); }
void* alloc_pages_exact(size_t size, gfp_t gfp_mask);
void free_pages_exact(void* virt, size_t size);

void free_hot_cold_page(page* pg, bool cold);
void free_compound_page(page* pg);
void split_page(page* pg, unsigned int order);
u32 split_free_page(page* pg);
void drain_local_pages(void* unused);
void drain_all_pages();
void dump_page(page* pg);
void warn_alloc_failed(gfp_t gfp_mask, unsigned int order, const char* fmt, ...);

bool zone_watermark_ok(zone* z, unsigned int order, u32 mark, int classzone_idx, int alloc_flags);
bool zone_watermark_ok_safe(zone* z, unsigned int order, u32 mark, int classzone_idx, int alloc_flags);
bool gfp_pfmemalloc_allowed(gfp_t gfp_mask);
u32 move_freepages_block(zone* z, page* pg, int migratetype);

// Hands a block of boot memory to the buddy allocator.
void __free_pages_bootmem(page* pg, unsigned int order);

// ---- Start-up -----------------------------------------------------------------

// The fallback order of the memory zones, and the page allocator's CPU
// hotplug handling.
void build_all_zonelists();
void page_alloc_init();
// The memory sections of a RAM range are present; then their page records
// and pageblock maps come from boot memory.
void memory_present(int nid, u32 start, u32 end);
void sparse_init();
void free_area_init_nodes(const u32* max_zone_pfn);
void setup_per_cpu_pageset();
int init_per_zone_wmark_min();
void setup_per_zone_wmarks();
void setup_per_zone_lowmem_reserve();
void calculate_totalreserve_pages();
int zone_batchsize(zone* z);
unsigned long nr_free_buffer_pages();
unsigned long nr_free_pagecache_pages();

// Large boot-time hash tables: from boot memory (HASH_EARLY) or whole
// pages; a smaller table is taken when memory is short.
inline constexpr int HASH_EARLY = 1;
inline constexpr int HASH_SMALL = 2;
extern int hashdist;
void* alloc_large_system_hash(const char* tablename, unsigned long bucketsize, unsigned long numentries, int scale,
                              int flags, unsigned int* _hash_shift, unsigned int* _hash_mask,
                              unsigned long low_limit, unsigned long high_limit);

extern int min_free_kbytes;
extern int sysctl_lowmem_reserve_ratio[1];
extern int percpu_pagelist_fraction;

// Logs the memory summary: the free areas and the page counts of all RAM.
void show_mem(unsigned int filter);

}  // namespace zelvo
