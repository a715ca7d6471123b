// The region allocator: sorted lists of the RAM ranges and of the reserved
// ranges, filled by the architecture at start-up.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

inline constexpr int INIT_MEMBLOCK_REGIONS = 128;
inline constexpr int MAX_NUMNODES = 1;

struct memblock_region {
  u32 base;
  u32 size;
  int nid;  // MAX_NUMNODES: any node
};

struct memblock_type {
  u32 cnt;
  u32 max;
  u32 total_size;
  memblock_region* regions;
};

struct memblock_t {
  u32 current_limit;
  memblock_type memory;
  memblock_type reserved;
};

extern memblock_t memblock;
extern int memblock_debug;

int memblock_add_node(u32 base, u32 size, int nid);
int memblock_add(u32 base, u32 size);
int memblock_reserve(u32 base, u32 size);
int memblock_free(u32 base, u32 size);
int memblock_remove(u32 base, u32 size);
// Sets the node of the RAM covering a range.
int memblock_set_node(u32 base, u32 size, int nid);
// Splits the regions at base and base + size so that whole regions cover
// the range; [*start_rgn, *end_rgn) are the regions inside. 0 or -ENOMEM.
int memblock_isolate_range(memblock_type* type, u32 base, u32 size, u32* start_rgn, u32* end_rgn);
// Doubles a list's array (only once resizing is allowed); the range being
// added is kept clear of the new array. 0 or -1.
int memblock_double_array(memblock_type* type, u32 new_area_start, u32 new_area_size);
void memblock_allow_resize();
void memblock_set_current_limit(u32 limit);

// The highest free address of size bytes aligned to align in [start, end)
// (end 0: the current limit), never below 4096; 0 when none.
u32 memblock_find_in_range_node(u32 start, u32 end, u32 size, u32 align, int nid);
u32 memblock_find_in_range(u32 start, u32 end, u32 size, u32 align);
// Find and reserve below max_addr (0: the current limit); 0 when none,
// except that memblock_alloc_base and its callers panic instead.
u32 memblock_alloc_base_nid(u32 size, u32 align, u32 max_addr, int nid);
u32 memblock_alloc_nid(u32 size, u32 align, int nid);
u32 __memblock_alloc_base(u32 size, u32 align, u32 max_addr);
u32 memblock_alloc_base(u32 size, u32 align, u32 max_addr);
u32 memblock_alloc(u32 size, u32 align);
u32 memblock_alloc_try_nid(u32 size, u32 align, int nid);

// Bytes of whole frames of RAM below limit_pfn.
u32 memblock_mem_size(u32 limit_pfn);
// Drops all RAM (and reservations) beyond the first limit bytes of RAM.
void memblock_enforce_memory_limit(u32 limit);
// Shrinks each RAM region to its align-aligned interior.
void memblock_trim_memory(u32 align);
bool memblock_is_region_memory(u32 base, u32 size);
bool memblock_is_region_reserved(u32 base, u32 size);
// Page-rounded size of the reserved array and its physical address in
// *addr when it is not the static one; else 0.
u32 get_allocated_memblock_reserved_regions_info(u32* addr);
// Logs both lists.
void __memblock_dump_all();
u32 memblock_phys_mem_size();
u32 memblock_start_of_DRAM();
u32 memblock_end_of_DRAM();
bool memblock_is_memory(u32 addr);
bool memblock_is_reserved(u32 addr);

// Steps *idx (start at -1) to the next RAM range of nid (MAX_NUMNODES: any)
// holding a whole frame; *idx becomes -1 after the last.
void __next_mem_pfn_range(int* idx, int nid, u32* out_start_pfn, u32* out_end_pfn, int* out_nid);

#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid)              \
  for (i = -1, ::zelvo::__next_mem_pfn_range(&i, nid, p_start, p_end, p_nid); i >= 0; \
       ::zelvo::__next_mem_pfn_range(&i, nid, p_start, p_end, p_nid))

// Steps *idx (start at 0) over RAM minus reserved, upward; the _rev form
// (start at all ones) downward. *idx becomes all ones after the last.
void __next_free_mem_range(u64* idx, int nid, u32* out_start, u32* out_end, int* out_nid);
void __next_free_mem_range_rev(u64* idx, int nid, u32* out_start, u32* out_end, int* out_nid);

#define for_each_free_mem_range(i, nid, p_start, p_end, p_nid)                     \
  for (i = 0, ::zelvo::__next_free_mem_range(&i, nid, p_start, p_end, p_nid); i != ~::zelvo::u64{0}; \
       ::zelvo::__next_free_mem_range(&i, nid, p_start, p_end, p_nid))

#define for_each_free_mem_range_reverse(i, nid, p_start, p_end, p_nid)                 \
  for (i = ~::zelvo::u64{0}, ::zelvo::__next_free_mem_range_rev(&i, nid, p_start, p_end, p_nid); \
       i != ~::zelvo::u64{0}; ::zelvo::__next_free_mem_range_rev(&i, nid, p_start, p_end, p_nid))

// Empties both lists (start-up of a fresh memory picture).
void memblock_reset();

}  // namespace zelvo
