// A first page allocator: a fixed pool of 4096 pages (16 MB) of simulated RAM
// with one bit per page and the length of each allocated run. A request of
// 2^order pages takes the lowest free run aligned to its size. There is no
// lock: only the boot CPU allocates yet. In the sanitizer build free pages
// are poisoned, so that a use after free is caught.
#include <zelvo/bitmap.h>
#include <zelvo/bug.h>
#include <zelvo/kseg0.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "page_pool.h"

namespace zelvo {

namespace {

struct pool_memory {
  u8 bytes[POOL_PAGES * PAGE_SIZE];
};

// Aligned to the largest run, so that every run is aligned to its size.
KSEG0_OBJECT_ALIGNED(pool_memory, pool, (1u << POOL_MAX_ORDER) * PAGE_SIZE);

u32 used[BITS_TO_LONGS(POOL_PAGES)];
u16 run_pages[POOL_PAGES];  // pages of the run starting at each index; 0 elsewhere
bool poisoned_at_start;

void poison(const u8* p, size_t len) {
#ifdef ZELVO_HOSTED
  if (len) zs_poison(to_kaddr(p), static_cast<u32>(len));
#else
  (void)p;
  (void)len;
#endif
}

void unpoison(const u8* p, size_t len) {
#ifdef ZELVO_HOSTED
  if (len) zs_unpoison(to_kaddr(p), static_cast<u32>(len));
#else
  (void)p;
  (void)len;
#endif
}

void poison_pool_once() {
  if (poisoned_at_start) return;
  poisoned_at_start = true;
  poison(pool->bytes, sizeof(pool->bytes));
}

}  // namespace

u8* pool_alloc_run(u32 npages, u32 align_pages, gfp_t gfp_mask) {
  poison_pool_once();
  u32 index = bitmap_find_next_zero_area(used, POOL_PAGES, 0, npages, align_pages - 1);
  if (index + npages > POOL_PAGES) return nullptr;
  bitmap_set(used, static_cast<int>(index), static_cast<int>(npages));
  run_pages[index] = static_cast<u16>(npages);
  u8* p = pool->bytes + index * PAGE_SIZE;
  unpoison(p, npages * PAGE_SIZE);
  if (gfp_mask & __GFP_ZERO) memset(p, 0, npages * PAGE_SIZE);
  return p;
}

u32 pool_run_pages(const void* p) {
  const u8* b = static_cast<const u8*>(p);
  BUG_ON(b < pool->bytes || b >= pool->bytes + sizeof(pool->bytes));
  u32 index = static_cast<u32>((b - pool->bytes) / PAGE_SIZE);
  BUG_ON(b != pool->bytes + index * PAGE_SIZE || run_pages[index] == 0);
  return run_pages[index];
}

void pool_free_run(void* p) {
  u32 npages = pool_run_pages(p);
  u32 index = static_cast<u32>((static_cast<u8*>(p) - pool->bytes) / PAGE_SIZE);
  run_pages[index] = 0;
  bitmap_clear(used, static_cast<int>(index), static_cast<int>(npages));
  poison(static_cast<u8*>(p), npages * PAGE_SIZE);
}

void pool_poison_tail(void* p, size_t used_bytes) {
  size_t start = (used_bytes + 7) & ~size_t{7};
  size_t total = pool_run_pages(p) * PAGE_SIZE;
  if (start < total) poison(static_cast<u8*>(p) + start, total - start);
}

u32 pool_free_pages() { return POOL_PAGES - static_cast<u32>(__bitmap_weight(used, POOL_PAGES)); }

// The pool is the only free area so far: its free pages and the blocks of
// each order they could still form are not tracked, so only the count shows.
void show_free_areas(unsigned int) {
  u32 free = pool_free_pages();
  printk("Node 0 Normal free:%ukB\n", free * (PAGE_SIZE / 1024));
  printk("%u free pages\n", free);
}

unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order) {
  if (order > POOL_MAX_ORDER) return 0;
  return reinterpret_cast<unsigned long>(pool_alloc_run(1u << order, 1u << order, gfp_mask));
}

void free_pages(unsigned long addr, unsigned int order) {
  if (!addr) return;
  void* p = reinterpret_cast<void*>(addr);
  BUG_ON(pool_run_pages(p) != 1u << order);
  pool_free_run(p);
}

}  // namespace zelvo

namespace zelvo {

// The zones exist once the memory map is handed over; until then there is
// nothing to order.
void build_all_zonelists() {}

// With the second CPU not started, no CPU can go away.
void page_alloc_init() {}

}  // namespace zelvo
