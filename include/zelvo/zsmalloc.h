// zsmalloc: a pool of small objects (up to a page each, typically
// compressed pages) packed back to back in size classes 16 bytes apart, in
// zspages of one to four pages, an object straddling the boundary of two
// pages where it falls. Callers hold opaque handles and map an object to
// reach it; a straddling object is presented through a per-CPU copy buffer.
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct page;
struct notifier_block;

inline constexpr u32 ZS_MIN_ALLOC_SIZE = 32;
inline constexpr u32 ZS_SIZE_CLASS_DELTA = 16;
inline constexpr u32 ZS_MAX_ALLOC_SIZE = 4096;
inline constexpr u32 ZS_MAX_PAGES_PER_ZSPAGE = 4;
inline constexpr u32 ZS_SIZE_CLASSES = (ZS_MAX_ALLOC_SIZE - ZS_MIN_ALLOC_SIZE) / ZS_SIZE_CLASS_DELTA + 1;  // 255

// A handle: the frame number of the page in which the object starts, shifted
// left by OBJ_INDEX_BITS, or-ed with the object's index within that page.
// 0 is no object.
using zs_handle = u32;
inline constexpr u32 OBJ_INDEX_BITS = 9;
inline constexpr u32 OBJ_INDEX_MASK = (1u << OBJ_INDEX_BITS) - 1;

enum zs_mapmode : u32 {
  zs_mm_rw = 0,
  zs_mm_ro = 1,  // the buffer is not copied back at unmap
  zs_mm_wo = 2,  // the object is not copied into the buffer at map
};

// Groups of zspages by how full they are. Allocation takes from the almost
// full ones first, so that almost empty zspages drain and get freed.
enum fullness_group : u32 {
  zs_almost_full = 0,
  zs_almost_empty = 1,
  _zs_nr_fullness_groups = 2,  // the groups allocation takes from
  zs_empty = 3,
  zs_full = 4,
};

struct size_class {
  s32 size;  // object size, a multiple of 16
  u32 index;
  s32 pages_per_zspage;
  spinlock lock;  // the lists, counters and every free list of its zspages
  u64 pages_allocated;
  // Head zspage of each group; a group's zspages form a ring through the
  // lru of their first pages.
  page* fullness_list[_zs_nr_fullness_groups];
};

struct zs_pool {
  size_class size_class[ZS_SIZE_CLASSES];
  gfp_t flags;
  // Heads of each class's ring of full zspages, which allocation never
  // looks at; kept so that destroying the pool returns every page.
  page** full_list;
};

// A pool whose pages come from the page allocator with flags, or NULL.
zs_pool* zs_create_pool(gfp_t flags);
// Logs every class and group that still has zspages, returns all pages
// and frees the pool.
void zs_destroy_pool(zs_pool* pool);

// An object of size bytes (1 to 4096): its handle, or 0.
zs_handle zs_malloc(zs_pool* pool, size_t size);
void zs_free(zs_pool* pool, zs_handle handle);

// The object's address until zs_unmap_object; the caller must not sleep in
// between, and the CPU holds one mapping at a time. Not from interrupt or
// softirq context.
void* zs_map_object(zs_pool* pool, zs_handle handle, zs_mapmode mm);
void zs_unmap_object(zs_pool* pool, zs_handle handle);

// Bytes of the pages the pool holds.
u64 zs_get_total_size_bytes(zs_pool* pool);

// CPU hotplug: sets up (action 3, up-prepare) or frees (4 up-canceled,
// 7 dead) the copy buffer of the CPU in data.
int zs_cpu_notifier(notifier_block* nb, u32 action, void* data);

}  // namespace zelvo
