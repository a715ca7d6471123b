// Finding, allocating and iterating free ranges of the region lists, their
// growth, and the list adjustments.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/memblock.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>

#include "ktest_memblock.h"

namespace zelvo {
namespace {

using ktest::scratch_memblock;

struct range {
  u32 start, end;
};

// RAM [0, 64K) and [128K, 192K); reserved [32K, 36K) and [128K, 132K).
void two_banks() {
  memblock_add(0, 0x10000);
  memblock_add(0x20000, 0x10000);
  memblock_reserve(0x8000, 0x1000);
  memblock_reserve(0x20000, 0x1000);
}

KTEST(memblock, free_ranges_are_ram_minus_reserved_both_ways) {
  scratch_memblock scratch;
  two_banks();
  const range expected[] = {{0, 0x8000}, {0x9000, 0x10000}, {0x21000, 0x30000}};
  u64 i;
  u32 start, end;
  int n = 0;
  for_each_free_mem_range(i, MAX_NUMNODES, &start, &end, nullptr) {
    KASSERT(n < 3);
    KEXPECT_EQ(start, expected[n].start);
    KEXPECT_EQ(end, expected[n].end);
    ++n;
  }
  KEXPECT_EQ(n, 3);
  for_each_free_mem_range_reverse(i, MAX_NUMNODES, &start, &end, nullptr) {
    KASSERT(n > 0);
    --n;
    KEXPECT_EQ(start, expected[n].start);
    KEXPECT_EQ(end, expected[n].end);
  }
  KEXPECT_EQ(n, 0);
}

KTEST(memblock, finding_goes_top_down_and_never_below_one_page) {
  scratch_memblock scratch;
  two_banks();
  struct {
    u32 start, end, size, align, expected;
  } cases[] = {
      {0, 0, 0x1000, 0x1000, 0x2F000},       // top of the free RAM
      {0, 0x21000, 0x1000, 0x1000, 0xF000},  // the reserved start of bank 2 is skipped
      {0, 0x9000, 0x8000, 0x1000, 0},        // only [4K, 32K) below: too small
      {0, 0x9000, 0x7000, 0x1000, 0x1000},   // page 0 is never handed out
      {0, 0x30000, 0x800, 0x4000, 0x2C000},  // aligned down
      {0x30000, 0, 0x1000, 0x1000, 0},       // nothing above the RAM
  };
  for (const auto& c : cases) KEXPECT_EQ(memblock_find_in_range(c.start, c.end, c.size, c.align), c.expected);
  memblock_set_current_limit(0x10000);
  KEXPECT_EQ(memblock_alloc(0x100, 0x100), 0xFF00u);  // below the current limit
  KEXPECT(memblock_is_region_reserved(0xFF00, 0x100));
  KEXPECT_EQ(memblock_alloc_nid(0x100, 0x100, 0), 0u);  // no RAM of node 0
  KEXPECT_EQ(memblock_alloc_try_nid(0x100, 0x100, 0), 0xFE00u);
  KEXPECT_EQ(__memblock_alloc_base(0x10000, 0x1000, 0), 0u);
}

KTEST(memblock, lists_grow_only_once_resizing_is_allowed) {
  scratch_memblock scratch;
  for (u32 i = 0; i < INIT_MEMBLOCK_REGIONS; ++i) KEXPECT_EQ(memblock_reserve(i * 0x2000, 0x1000), 0);
  u32 past = INIT_MEMBLOCK_REGIONS * 0x2000;
  KEXPECT_EQ(memblock_reserve(past, 0x1000), -ENOMEM);
  KEXPECT_EQ(memblock.reserved.cnt, static_cast<u32>(INIT_MEMBLOCK_REGIONS));
  KEXPECT_EQ(memblock_free(0x2800, 0x800), -ENOMEM);  // a split needs room too
  memblock_allow_resize();
  KEXPECT_EQ(memblock_reserve(past, 0x1000), 0);
  KEXPECT_EQ(memblock.reserved.max, 2u * INIT_MEMBLOCK_REGIONS);
  KEXPECT_EQ(memblock.reserved.cnt, INIT_MEMBLOCK_REGIONS + 1u);
  bool intact = true;
  for (u32 i = 0; i <= INIT_MEMBLOCK_REGIONS; ++i) intact &= memblock.reserved.regions[i].base == i * 0x2000;
  KEXPECT(intact);
  KEXPECT_EQ(memblock.reserved.total_size, (INIT_MEMBLOCK_REGIONS + 1u) * 0x1000);
  u32 addr;
  KEXPECT_EQ(get_allocated_memblock_reserved_regions_info(&addr), 4096u);  // 256 regions of 12 bytes
  KEXPECT_EQ(addr, __pa(memblock.reserved.regions));
}

KTEST(memblock, adjustments_and_membership) {
  scratch_memblock scratch;
  two_banks();
  KEXPECT(memblock_is_region_memory(0x1000, 0xF000));
  KEXPECT(!memblock_is_region_memory(0xF000, 0x2000));  // runs into the hole
  KEXPECT(memblock_is_region_reserved(0x7000, 0x1001));
  KEXPECT(!memblock_is_region_reserved(0x7000, 0x1000));
  KEXPECT_EQ(memblock_mem_size(0x28), 0x18000u);  // all of bank 1, half of bank 2
  // Node 0 for the middle of bank 1: isolated into its own region.
  KEXPECT_EQ(memblock_set_node(0x4000, 0x4000, 0), 0);
  KEXPECT_EQ(memblock.memory.cnt, 4u);
  KEXPECT_EQ(memblock.memory.regions[1].nid, 0);
  KEXPECT_EQ(memblock_set_node(0x4000, 0x4000, MAX_NUMNODES), 0);
  KEXPECT_EQ(memblock.memory.cnt, 2u);
  memblock_enforce_memory_limit(0x14000);  // bank 1 and 16K of bank 2
  KEXPECT_EQ(memblock_end_of_DRAM(), 0x24000u);
  KEXPECT_EQ(memblock.reserved.regions[memblock.reserved.cnt - 1].base, 0x20000u);
  memblock_add(0x31800, 0x1000);  // no aligned 4K inside
  memblock_trim_memory(0x4000);
  KEXPECT_EQ(memblock.memory.cnt, 2u);
  KEXPECT_EQ(memblock_phys_mem_size(), 0x14000u);
  memblock_trim_memory(0x8000);
  KEXPECT_EQ(memblock_end_of_DRAM(), 0x10000u);  // [128K, 144K) holds no aligned 32K
  KEXPECT_EQ(memblock.memory.cnt, 1u);
}

}  // namespace
}  // namespace zelvo
