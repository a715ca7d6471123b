// The boot-time allocator: memory for start-up before the page allocator.
#pragma once

#include <zelvo/mmzone.h>
#include <zelvo/types.h>

namespace zelvo {

// Zeroed memory of size bytes aligned to align, trying the physical address
// goal first; NULL (nopanic) or a panic when none is left.
void* __alloc_bootmem_nopanic(size_t size, size_t align, u32 goal);
void* __alloc_bootmem(size_t size, size_t align, u32 goal);

// Page-frame limits of low memory and of all RAM, set by the architecture.
extern u32 min_low_pfn, max_low_pfn, max_pfn;

// Sets up the node's allocator with its bitmap at frame mapstart, covering
// frames start to end; returns the bitmap's size in bytes. All memory starts
// out reserved.
u32 init_bootmem_node(pglist_data* pgdat, u32 mapstart, u32 start, u32 end);
// Hands a physical range to the allocator as free memory.
void free_bootmem(u32 addr, u32 size);
// Marks the pages covering a physical range as allocated; 0.
int reserve_bootmem(u32 addr, u32 size, int flags);
// Bytes handed over as free so far.
u64 bootmem_free_bytes();

// Records a range of physical memory of a node; 0.
int memblock_add_node(u32 base, u32 size, int nid);
// Marks the memory sections covering frames [start, end) as present.
void memory_present(int nid, u32 start, u32 end);
// Allocates the page records of the present sections.
void sparse_init();

}  // namespace zelvo
