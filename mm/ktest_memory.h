// Memory for the kernel tests and benchmarks. The architecture does not
// describe the board's RAM yet, so they bring the memory manager up
// themselves, as start-up will: RAM from 0 to 64 MB in one node, the image
// arena reserved, the rest freed into boot memory, then the zones, the
// buddy allocator and the object caches.
#pragma once

#include <asm/mm_init.h>
#include <asm/sections.h>
#include <zelvo/bootmem.h>
#include <zelvo/cpumask.h>
#include <zelvo/kseg0.h>
#include <zelvo/memblock.h>
#include <zelvo/mm.h>
#include <zelvo/percpu.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>

namespace zelvo::ktest {

inline constexpr u32 TEST_RAM_END = 64u << 20;

// ram_end: the end of RAM, up to the 256 MB that KSEG0 maps.
inline void bring_up_test_memory(u32 ram_end = TEST_RAM_END) {
  // The boot CPU is up, as start-up marks it before memory.
  set_cpu_possible(0, true);
  set_cpu_present(0, true);
  set_cpu_online(0, true);
  set_cpu_active(0, true);
  // The second CPU is possible from the platform set-up on, as on the
  // board: per-CPU areas and page sets exist for every possible CPU.
  set_cpu_possible(1, true);
  u32 start_pfn = PFN_UP(__pa(from_kaddr(image_end())));
  u32 end_pfn = ram_end >> PAGE_SHIFT;
  memblock_add_node(0, PFN_PHYS(end_pfn), 0);
  memblock_reserve(0, PFN_PHYS(start_pfn));
  min_low_pfn = 0;
  max_low_pfn = end_pfn;
  u32 bootmap_pages = bootmem_bootmap_pages(end_pfn);
  init_bootmem_node(&contig_page_data, start_pfn, 0, end_pfn);
  free_bootmem(PFN_PHYS(start_pfn), PFN_PHYS(end_pfn - start_pfn));
  reserve_bootmem(PFN_PHYS(start_pfn), PFN_PHYS(bootmap_pages), BOOTMEM_DEFAULT);
  memory_present(0, 0, end_pfn);
  sparse_init();
  paging_init();

  setup_per_cpu_areas();
  build_all_zonelists();
  page_alloc_init();
  mem_init();
  kmem_cache_init();
  percpu_init_late();
  setup_per_cpu_pageset();
  gfp_allowed_mask = __GFP_BITS_MASK;
  vmalloc_init();
  kmem_cache_init_late();
  init_per_zone_wmark_min();
}

}  // namespace zelvo::ktest
