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

// Empties both lists (start-up of a fresh memory picture).
void memblock_reset();

}  // namespace zelvo
