// The boot-time bitmap allocator: one bit per frame of each node (set =
// reserved), from which every start-up allocation comes before the page
// allocator exists.
#pragma once

#include <zelvo/list.h>
#include <zelvo/types.h>

namespace zelvo {

struct pglist_data;

struct bootmem_data {
  u32 first_pfn;  // first frame covered
  u32 end_pfn;    // frame after the last
  void* map;      // bit i is frame first_pfn + i, set = reserved
  u32 last_end;   // byte offset just after the last allocation
  u32 hint;       // bitmap index where the next search starts
  list_head list;
};

inline constexpr int BOOTMEM_DEFAULT = 0;
inline constexpr int BOOTMEM_EXCLUSIVE = 1;

extern u32 min_low_pfn;
extern u32 max_low_pfn;
extern u32 max_pfn;
extern int bootmem_debug;

u32 bootmem_bootmap_pages(u32 pages);
u32 init_bootmem_node(pglist_data* pgdat, u32 freepfn, u32 startpfn, u32 endpfn);
u32 init_bootmem(u32 start, u32 pages);
void free_bootmem(u32 addr, u32 size);
void free_bootmem_node(pglist_data* pgdat, u32 physaddr, u32 size);
int reserve_bootmem(u32 addr, u32 size, int flags);
int reserve_bootmem_node(pglist_data* pgdat, u32 physaddr, u32 size, int flags);

// Zeroed memory of size bytes aligned to align, trying the physical address
// goal first; NULL (nopanic) or a panic when none is left.
void* __alloc_bootmem_nopanic(size_t size, size_t align, u32 goal);
void* __alloc_bootmem(size_t size, size_t align, u32 goal);
void* __alloc_bootmem_low(size_t size, size_t align, u32 goal);
void* __alloc_bootmem_low_nopanic(size_t size, size_t align, u32 goal);
// Node-first forms: the node, then every node, then without the goal. The
// triple-underscore forms also take a highest address (0: none), dropped
// when goal + size exceeds it.
void* ___alloc_bootmem_node_nopanic(pglist_data* pgdat, size_t size, size_t align, u32 goal, u32 limit);
void* ___alloc_bootmem_node(pglist_data* pgdat, size_t size, size_t align, u32 goal, u32 limit);
void* __alloc_bootmem_low_node(pglist_data* pgdat, size_t size, size_t align, u32 goal);
void* __alloc_bootmem_node(pglist_data* pgdat, size_t size, size_t align, u32 goal);
void* __alloc_bootmem_node_nopanic(pglist_data* pgdat, size_t size, size_t align, u32 goal);
void* __alloc_bootmem_node_high(pglist_data* pgdat, size_t size, size_t align, u32 goal);

// Hands every unreserved frame, and the bitmaps, to the page allocator;
// returns the pages handed over.
unsigned long free_all_bootmem();
unsigned long free_all_bootmem_node(pglist_data* pgdat);
void free_bootmem_late(u32 addr, u32 size);

// Whether the architecture has described a node yet (before that,
// allocations come from a reserve in the image and nothing is freed).
bool bootmem_has_nodes();
// Bytes that the nodes' maps mark free.
u64 bootmem_free_bytes();

// Forgets every node (start-up of a fresh memory picture).
void bootmem_reset();

}  // namespace zelvo
