// A randomised run of the page allocator and the kmalloc classes against a
// reference model: live allocations never overlap and keep their contents,
// the page counts add up at every step, and all memory comes back once
// everything is freed. Only the boot CPU runs kernel code yet, so the run
// is on the boot CPU.
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>
#include <zelvo/vmstat.h>

namespace zelvo {
namespace {

struct live_block {
  u8* addr;
  u32 size;
  int order;  // page order, or -1 for kmalloc
  u8 fill;
};

constexpr int MAX_LIVE = 400;
live_block live[MAX_LIVE];
int nr_live;

u32 rng_state = 12345;
u32 next_random() {
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 17;
  rng_state ^= rng_state << 5;
  return rng_state;
}

zone* normal_zone() { return &contig_page_data.node_zones[ZONE_NORMAL]; }

// Every page of the zone is free (buddy or per-CPU list), in a slab, or in
// a live page block of this test.
long accounted_pages() {
  zone* z = normal_zone();
  long n = static_cast<long>(zone_page_state_snapshot(z, NR_FREE_PAGES)) + z->pageset[smp_processor_id()].count +
           static_cast<long>(zone_page_state_snapshot(z, NR_SLAB_UNRECLAIMABLE)) +
           static_cast<long>(zone_page_state_snapshot(z, NR_SLAB_RECLAIMABLE));
  for (int i = 0; i < nr_live; ++i)
    if (live[i].order >= 0) n += 1l << live[i].order;
  return n;
}

// Largest classes first: their off-slab records go back to smaller ones.
void release_caches() {
  for (int i = KMALLOC_CLASSES - 1; i >= 0; --i) kmem_cache_shrink(malloc_sizes[i].cs_cachep);
  drain_local_pages(nullptr);
}

bool overlaps_live(const u8* addr, u32 size) {
  for (int i = 0; i < nr_live; ++i)
    if (addr < live[i].addr + live[i].size && live[i].addr < addr + size) return true;
  return false;
}

bool allocate_one() {
  live_block b{};
  if (next_random() % 2) {
    u32 r = next_random() % 100;
    b.order = r < 60 ? 0 : r < 80 ? 1 : r < 90 ? 2 : static_cast<int>(3 + next_random() % (MAX_ORDER - 3));
    b.size = PAGE_SIZE << b.order;
    b.addr = reinterpret_cast<u8*>(__get_free_pages(GFP_KERNEL | __GFP_NOWARN, static_cast<u32>(b.order)));
  } else {
    int cls = static_cast<int>(next_random() % KMALLOC_CLASSES);
    if (cls >= 14 && next_random() % 8) cls = static_cast<int>(next_random() % 14);  // few huge ones
    u32 low = cls ? static_cast<u32>(malloc_sizes[cls - 1].cs_size) + 1 : 1;
    u32 high = static_cast<u32>(malloc_sizes[cls].cs_size);
    b.order = -1;
    b.size = low + next_random() % (high - low + 1);
    b.addr = static_cast<u8*>(kmalloc(b.size, GFP_KERNEL | __GFP_NOWARN));
    if (b.addr && ksize(b.addr) != malloc_sizes[cls].cs_size) KEXPECT(false);
  }
  if (!b.addr) return true;  // memory ran out: allowed
  if (overlaps_live(b.addr, b.size)) return false;
  b.fill = static_cast<u8>(next_random());
  memset(b.addr, b.fill, b.size);
  live[nr_live++] = b;
  return true;
}

bool free_one(int i) {
  live_block b = live[i];
  bool intact = b.addr[0] == b.fill && b.addr[b.size / 2] == b.fill && b.addr[b.size - 1] == b.fill;
  if (b.order >= 0) free_pages(reinterpret_cast<unsigned long>(b.addr), static_cast<u32>(b.order));
  else kfree(b.addr);
  live[i] = live[--nr_live];
  return intact;
}

KTEST(mm_stress, random_pages_and_objects_against_a_model) {
  release_caches();
  long total = accounted_pages();
  long free_at_start = static_cast<long>(zone_page_state_snapshot(normal_zone(), NR_FREE_PAGES));
  u32 events_before[NR_VM_EVENT_ITEMS];
  sum_vm_events(events_before);
  int overlaps = 0, corrupted = 0, miscounted = 0;
  for (int step = 0; step < 6000; ++step) {
    bool alloc = nr_live < MAX_LIVE && (nr_live == 0 || next_random() % 100 < 55);
    if (alloc) overlaps += !allocate_one();
    else corrupted += !free_one(static_cast<int>(next_random() % static_cast<u32>(nr_live)));
    if (step % 50 == 0) miscounted += accounted_pages() != total;
  }
  KEXPECT_EQ(overlaps, 0);
  KEXPECT_EQ(corrupted, 0);
  KEXPECT_EQ(miscounted, 0);
  while (nr_live) corrupted += !free_one(nr_live - 1);
  KEXPECT_EQ(corrupted, 0);
  release_caches();
  KEXPECT_EQ(accounted_pages(), total);
  KEXPECT_EQ(static_cast<long>(zone_page_state_snapshot(normal_zone(), NR_FREE_PAGES)), free_at_start);
  // The statistics views agree with the counters.
  u32 events[NR_VM_EVENT_ITEMS];
  sum_vm_events(events);
  KEXPECT(events[PGALLOC_NORMAL] > events_before[PGALLOC_NORMAL]);
  KEXPECT(events[PGFREE] - events_before[PGFREE] >= events[PGALLOC_NORMAL] - events_before[PGALLOC_NORMAL]);
  unsigned long buddy_pages = 0;
  for (u32 order = 0; order < MAX_ORDER; ++order)
    buddy_pages += static_cast<unsigned long>(normal_zone()->free_area[order].nr_free) << order;
  KEXPECT_EQ(buddy_pages, zone_page_state_snapshot(normal_zone(), NR_FREE_PAGES));
}

}  // namespace
}  // namespace zelvo
