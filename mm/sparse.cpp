// Memory sections and the ranges of physical memory of each node. The page
// records of low RAM exist from the start (mem_map.cpp); these calls only
// take note of what start-up declares.
#include <zelvo/bootmem.h>

namespace zelvo {

namespace {
u32 present_end_pfn;
}  // namespace

int memblock_add_node(u32, u32, int) { return 0; }

void memory_present(int, u32, u32 end) {
  if (end > present_end_pfn) present_end_pfn = end;
}

void sparse_init() {}

}  // namespace zelvo
