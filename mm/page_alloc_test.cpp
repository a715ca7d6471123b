// The buddy page allocator, its per-CPU lists and watermarks.
#include <asm/smp_ktest.h>
#include <zelvo/int_sqrt.h>
#include <zelvo/ktest.h>
#include <asm/mm_init.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>
#include <zelvo/vmstat.h>

#include "ktest_largest_block.h"
#include "slab.h"

namespace zelvo {
namespace {

zone* normal_zone() { return &contig_page_data.node_zones[ZONE_NORMAL]; }
per_cpu_pageset* this_pcp() { return &normal_zone()->pageset[smp_processor_id()]; }

bool contains(const char* text, const char* part) { return strstr(text, part) != nullptr; }

KTEST(page_alloc, flags_pick_zone_and_migrate_type) {
  struct {
    gfp_t gfp;
    int zone;
    int type;
  } cases[] = {
      {GFP_KERNEL, ZONE_NORMAL, MIGRATE_UNMOVABLE},
      {__GFP_MOVABLE, ZONE_NORMAL, MIGRATE_MOVABLE},
      {__GFP_HIGHMEM, ZONE_NORMAL, MIGRATE_UNMOVABLE},
      {__GFP_HIGHMEM | __GFP_MOVABLE, ZONE_MOVABLE, MIGRATE_MOVABLE},
      {__GFP_RECLAIMABLE, ZONE_NORMAL, MIGRATE_RECLAIMABLE},
  };
  for (auto& c : cases) {
    KEXPECT_EQ(gfp_zone(c.gfp), c.zone);
    KEXPECT_EQ(allocflags_to_migratetype(c.gfp), c.type);
  }
}

KTEST(page_alloc, kernel_addresses_of_frames) {
  KEXPECT_EQ(to_kaddr(__va(0x1FFFF000u)), 0x9FFFF000u);
  KEXPECT_EQ(to_kaddr(__va(0x20000000u)), 0xC0000000u);
  KEXPECT_EQ(__pa(from_kaddr(0xC0000000u)), 0x20000000u);
  KEXPECT_EQ(pfn_to_section_nr(0x7FFFFFu), 127u);
  KEXPECT(!pfn_valid(0x800000u));
  KEXPECT(pfn_valid(100));
  KEXPECT(!pfn_valid(PAGES_PER_SECTION));  // no RAM described there
}

KTEST(page_alloc, blocks_of_every_order_are_aligned_zeroed_and_given_back) {
  ktest::with_largest_block_free([] {
    unsigned long free_before = zone_page_state_snapshot(normal_zone(), NR_FREE_PAGES) + this_pcp()->count;
    for (u32 order = 0; order < MAX_ORDER; ++order) {
      page* pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, order);
      KASSERT(pg != nullptr);
      u32 pfn = page_to_pfn(pg);
      KEXPECT_EQ(pfn & ((1u << order) - 1), 0u);
      KEXPECT_EQ(virt_to_page(page_address(pg)), pg);
      KEXPECT_EQ(page_count(pg), 1);
      const u8* bytes = static_cast<const u8*>(page_address(pg));
      bool zero = true;
      for (u32 i = 0; i < (PAGE_SIZE << order); i += 61) zero &= bytes[i] == 0;
      KEXPECT(zero);
      __free_pages(pg, order);
    }
    drain_local_pages(nullptr);
    KEXPECT_EQ(zone_page_state_snapshot(normal_zone(), NR_FREE_PAGES), free_before);
  });
}

KTEST(page_alloc, order_eleven_fails) {
  KEXPECT(alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_ORDER) == nullptr);
  KEXPECT_EQ(__get_free_pages(GFP_KERNEL | __GFP_NOWARN, 12), 0ul);
}

KTEST(page_alloc, compound_pages_know_their_head_and_order) {
  page* head = alloc_pages(GFP_KERNEL | __GFP_COMP, 3);
  KASSERT(head != nullptr);
  KEXPECT(PageHead(head));
  KEXPECT_EQ(compound_order(head), 3u);
  page* tail = head + 5;
  KEXPECT(PageTail(tail));
  KEXPECT_EQ(compound_head(tail), head);
  KEXPECT_EQ(compound_order(tail), 0u);
  KEXPECT_EQ(page_count(tail), 1);
  get_page(tail);
  KEXPECT_EQ(page_count_raw(head), 2);
  put_page(tail);
  put_page(head);  // the last reference frees the whole block
  KEXPECT_EQ(page_count_raw(head), 0);
}

KTEST(page_alloc, per_cpu_list_refills_and_returns_in_batches) {
  per_cpu_pageset* pcp = this_pcp();
  drain_local_pages(nullptr);
  KASSERT(pcp->batch > 1);
  page* pg = alloc_page(GFP_KERNEL);
  KASSERT(pg != nullptr);
  KEXPECT_EQ(pcp->count, pcp->batch - 1);
  __free_page(pg);
  KEXPECT_EQ(pcp->count, pcp->batch);

  // Freeing the high-th page hands a batch back to the buddy lists.
  int n = pcp->high - pcp->count + pcp->batch;
  page* pages[512];
  KASSERT(n > 0 && n <= 512);
  for (int i = 0; i < n; ++i) pages[i] = alloc_page(GFP_KERNEL);
  drain_local_pages(nullptr);
  for (int i = 0; i < pcp->high - 1; ++i) __free_page(pages[i]);
  KEXPECT_EQ(pcp->count, pcp->high - 1);
  __free_page(pages[pcp->high - 1]);
  KEXPECT_EQ(pcp->count, pcp->high - pcp->batch);
  for (int i = pcp->high; i < n; ++i) __free_page(pages[i]);
  drain_local_pages(nullptr);
  KEXPECT_EQ(pcp->count, 0);
}

KTEST(page_alloc, watermark_test_lowers_the_min_for_atomic_callers) {
  static zone z;  // a zone of its own: only its counters matter here
  z.vm_stat[NR_FREE_PAGES] = 400;
  KEXPECT(!zone_watermark_ok(&z, 0, 1000, 0, 0));
  // 1000 loses half (alloc_high) and then a quarter of the rest (harder).
  KEXPECT(zone_watermark_ok(&z, 0, 1000, 0, 0x20 | 0x10));
  z.vm_stat[NR_FREE_PAGES] = 375;
  KEXPECT(!zone_watermark_ok(&z, 0, 1000, 0, 0x20 | 0x10));
  // Free pages of lower orders do not count for a larger block.
  z.vm_stat[NR_FREE_PAGES] = 2000;
  z.free_area[0].nr_free = 1500;
  KEXPECT(zone_watermark_ok(&z, 0, 1000, 0, 0));
  KEXPECT(!zone_watermark_ok(&z, 1, 1000, 0, 0));
}

KTEST(page_alloc, exact_sizes_and_null_addresses) {
  unsigned long free_before = zone_page_state_snapshot(normal_zone(), NR_FREE_PAGES) + this_pcp()->count;
  void* p = alloc_pages_exact(3 * PAGE_SIZE, GFP_KERNEL);
  KASSERT(p != nullptr);
  KEXPECT_EQ(page_count(virt_to_page(static_cast<u8*>(p) + 3 * PAGE_SIZE)), 0);  // the fourth went back
  free_pages_exact(p, 3 * PAGE_SIZE);
  p = alloc_pages_exact(PAGE_SIZE + 1, GFP_KERNEL);
  KASSERT(p != nullptr);
  free_pages_exact(p, PAGE_SIZE + 1);  // two pages
  free_pages(0, 3);
  drain_local_pages(nullptr);
  KEXPECT_EQ(zone_page_state_snapshot(normal_zone(), NR_FREE_PAGES), free_before);
}

KTEST(page_alloc, exhaustion_fails_cleanly_with_a_report) {
  kmem_cache* fresh = kmem_cache_create("exhaustion_test", 200, 0, 0, nullptr);
  KASSERT(fresh != nullptr);
  // Objects that earlier tests freed stay cached: let the two-page class
  // give its free slabs back, so that its request must reach the pages.
  kmem_cache_shrink(kmalloc_class(PAGE_SIZE * 2));
  // Take every free page as the largest blocks there are, then ask again.
  static unsigned long blocks[4096];
  static u8 orders[4096];
  int n = 0;
  for (int order = MAX_ORDER - 1; order >= 0; --order) {
    while (n < 4096) {
      unsigned long a = __get_free_pages(GFP_ATOMIC | __GFP_NOWARN | __GFP_MEMALLOC, static_cast<u32>(order));
      if (!a) break;
      memset(reinterpret_cast<void*>(a), order, PAGE_SIZE);
      blocks[n] = a;
      orders[n++] = static_cast<u8>(order);
    }
  }
  KASSERT(n < 4096);
  // Without __GFP_NORETRY these would wait for reclaim or kill a task.
  constexpr gfp_t gfp = GFP_KERNEL | __GFP_NORETRY;
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(__get_free_pages(gfp, 0), 0ul);
  KEXPECT(contains(ktest::log_since(mark), "page allocation failure: order:0, mode:0x10d0"));
  KEXPECT(kmalloc(PAGE_SIZE * 2, gfp | __GFP_NOWARN) == nullptr);
  mark = ktest::log_mark();
  KEXPECT(kmem_cache_alloc(fresh, gfp) == nullptr);
  const char* report = ktest::log_since(mark);
  KEXPECT(contains(report, "SLAB: Unable to allocate memory on node 0 (gfp=0x10d0)"));
  KEXPECT(contains(report, "  cache: exhaustion_test, object size: 200, order: 0"));
  // Nothing was disturbed: every block kept its contents.
  bool intact = true;
  for (int i = 0; i < n; ++i) intact &= *reinterpret_cast<u8*>(blocks[i]) == orders[i];
  KEXPECT(intact);
  for (int i = 0; i < n; ++i) free_pages(blocks[i], orders[i]);
  void* p = kmalloc(PAGE_SIZE * 2, GFP_KERNEL);
  KEXPECT(p != nullptr);
  kfree(p);
  kmem_cache_destroy(fresh);
}

KTEST(page_alloc, start_up_tuning_follows_memory_size) {
  // Computed while the watermarks were still 0: every managed page counted.
  // The zone still counts the zero pages that totalram_pages leaves out, so
  // where 64 x the page count crosses a square the two roots differ by one.
  u32 from_total = int_sqrt(static_cast<u32>(totalram_pages) * 4 * 16);
  u32 min_free = static_cast<u32>(min_free_kbytes);
  KEXPECT(min_free == from_total || min_free == from_total + 1);
  zone* z = normal_zone();
  KEXPECT_EQ(z->watermark[WMARK_MIN], static_cast<u32>(min_free_kbytes / 4));
  // A min watermark of at most 1024 pages sets one pageblock aside.
  u32 reserve_blocks = 0;
  for (u32 pfn = z->zone_start_pfn; pfn < zone_end_pfn(z); pfn += pageblock_nr_pages)
    reserve_blocks += get_pageblock_migratetype(pfn_to_page(pfn)) == MIGRATE_RESERVE;
  KEXPECT_EQ(reserve_blocks, 1u);
  KEXPECT_EQ(zone_batchsize(z), 3);
  KEXPECT_EQ(z->inactive_ratio, 1u);
}

KTEST(page_alloc, boot_memory_is_all_handed_over) {
  // Every page of boot memory is managed; the zero pages are set aside.
  u32 managed = normal_zone()->managed_pages;
  u32 zero_pages = zero_page_mask / PAGE_SIZE + 1;
  KEXPECT_EQ(static_cast<unsigned long>(managed), totalram_pages + zero_pages);
  KEXPECT(managed > normal_zone()->present_pages / 2);
  KEXPECT_EQ(contig_page_data.node_zonelists[0]._zonerefs[0].zone_, normal_zone());
  KEXPECT(contig_page_data.node_zonelists[0]._zonerefs[1].zone_ == nullptr);
  KEXPECT(normal_zone()->watermark[WMARK_MIN] > 0);
  KEXPECT(normal_zone()->watermark[WMARK_LOW] > normal_zone()->watermark[WMARK_MIN]);
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

KTEST(page_alloc, large_hash_tables_are_sized_and_shrunk_to_fit) {
  unsigned int shift = 0, mask = 0;
  void* t = alloc_large_system_hash("Test", 8, 1000, 0, 0, &shift, &mask, 0, 0);
  KASSERT(t != nullptr);
  KEXPECT_EQ(shift, 10u);
  KEXPECT_EQ(mask, 1023u);
  free_pages_exact(t, 8u << 10);
  // Above what an order-10 block holds: the shift comes down until it fits.
  ktest::with_largest_block_free([&] {
    t = alloc_large_system_hash("Big", 4096, 2048, 0, 0, &shift, nullptr, 0, 1u << 20);
    KASSERT(t != nullptr);
    KEXPECT_EQ(shift, 10u);
    free_pages_exact(t, 4096u << 10);
  });
}

void free_here(void* pg) { __free_page(static_cast<page*>(pg)); }

KTEST(page_alloc, drain_reaches_every_cpu_holding_pages) {
  smp_ktest::secondary s{};
  KASSERT(smp_ktest::bring_up(&s));
  // A page freed on the second CPU waits on that CPU's list.
  page* pg = alloc_page(GFP_KERNEL);
  KASSERT(pg != nullptr);
  KEXPECT_EQ(smp_call_function_single(smp_ktest::CPU, free_here, pg, 1), 0);
  KEXPECT(normal_zone()->pageset[smp_ktest::CPU].count > 0);
  drain_all_pages();
  KEXPECT_EQ(normal_zone()->pageset[smp_ktest::CPU].count, 0);
  KEXPECT_EQ(this_pcp()->count, 0);
  smp_ktest::take_down(&s);
}

void alloc_and_free_here(void*) { __free_page(alloc_page(GFP_KERNEL)); }

// A CPU taken down leaves no pages on its list and no counts in its deltas:
// once it is offline neither is seen by the sums, and a later bring-up
// would hand them back into the counts of another test.
KTEST(page_alloc, a_cpu_taken_down_leaves_no_pages_or_counts_behind) {
  zone* z = normal_zone();
  smp_ktest::secondary s{};
  KASSERT(smp_ktest::bring_up(&s));
  // The list of the second CPU is filled from the free lists there.
  KEXPECT_EQ(smp_call_function_single(smp_ktest::CPU, alloc_and_free_here, nullptr, 1), 0);
  KEXPECT(z->pageset[smp_ktest::CPU].count > 0);
  smp_ktest::take_down(&s);
  KEXPECT_EQ(z->pageset[smp_ktest::CPU].count, 0);
  KEXPECT_EQ(z->pageset[smp_ktest::CPU].vm_stat_diff[NR_FREE_PAGES], 0);
  drain_local_pages(nullptr);
  long buddy = 0;
  for (u32 order = 0; order < MAX_ORDER; ++order) buddy += static_cast<long>(z->free_area[order].nr_free) << order;
  KEXPECT_EQ(static_cast<long>(zone_page_state_snapshot(z, NR_FREE_PAGES)), buddy);
}

}  // namespace
}  // namespace zelvo
