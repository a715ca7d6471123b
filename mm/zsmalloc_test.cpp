// zsmalloc: size classes and their zspage sizes, handle encoding, objects
// straddling pages in every class, fullness groups, mapping modes, a random
// workload against a model, and every page returned.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>
#include <zelvo/vmstat.h>
#include <zelvo/zsmalloc.h>

namespace zelvo {
namespace {

unsigned long free_pages_now() {
  zone* z = &contig_page_data.node_zones[ZONE_NORMAL];
  drain_local_pages(nullptr);
  return zone_page_state_snapshot(z, NR_FREE_PAGES);
}

page* handle_page(zs_handle h) { return pfn_to_page(h >> OBJ_INDEX_BITS); }
page* first_page_of(zs_handle h) {
  page* pg = handle_page(h);
  return test_page_flag(pg, PG_private) ? pg : reinterpret_cast<page*>(pg->private_);
}
u32 class_of(zs_handle h) { return static_cast<u32>(reinterpret_cast<uintptr_t>(first_page_of(h)->mapping) >> 4); }
u32 group_of(zs_handle h) { return static_cast<u32>(reinterpret_cast<uintptr_t>(first_page_of(h)->mapping) & 0xf); }
u32 objects_of(const size_class& c) { return static_cast<u32>(c.pages_per_zspage) * PAGE_SIZE / static_cast<u32>(c.size); }

// A byte pattern particular to an object and a round of writing.
u8 pattern(u32 seed, u32 i) { return static_cast<u8>(seed * 131 + i * 7 + (i >> 8)); }

void fill(zs_pool* pool, zs_handle h, u32 len, u32 seed) {
  u8* p = static_cast<u8*>(zs_map_object(pool, h, zs_mm_wo));
  for (u32 i = 0; i < len; i++) p[i] = pattern(seed, i);
  zs_unmap_object(pool, h);
}

bool holds(zs_pool* pool, zs_handle h, u32 len, u32 seed) {
  const u8* p = static_cast<const u8*>(zs_map_object(pool, h, zs_mm_ro));
  bool same = true;
  for (u32 i = 0; i < len && same; i++) same = p[i] == pattern(seed, i);
  zs_unmap_object(pool, h);
  return same;
}

KTEST(zsmalloc, classes_and_zspage_sizes) {
  zs_pool* pool = zs_create_pool(GFP_KERNEL);
  KASSERT(pool != nullptr);
  u32 by_pages[5] = {};
  for (const size_class& c : pool->size_class) by_pages[c.pages_per_zspage]++;
  KEXPECT_EQ(by_pages[1], 97u);
  KEXPECT_EQ(by_pages[2], 37u);
  KEXPECT_EQ(by_pages[3], 59u);
  KEXPECT_EQ(by_pages[4], 62u);
  static const struct {
    u32 size, pages, objects;
  } examples[] = {{32, 1, 128}, {48, 3, 256}, {80, 1, 51}, {112, 2, 73}, {176, 4, 93}, {3072, 3, 4}, {4096, 1, 1}};
  for (const auto& e : examples) {
    const size_class& c = pool->size_class[(e.size - ZS_MIN_ALLOC_SIZE) / ZS_SIZE_CLASS_DELTA];
    KEXPECT_EQ(static_cast<u32>(c.size), e.size);
    KEXPECT_EQ(static_cast<u32>(c.pages_per_zspage), e.pages);
    KEXPECT_EQ(objects_of(c), e.objects);
  }

  KEXPECT_EQ(zs_malloc(pool, 0), 0u);
  KEXPECT_EQ(zs_malloc(pool, 4097), 0u);
  static const struct {
    u32 request, cls;
  } picks[] = {{1, 0}, {32, 0}, {33, 1}, {48, 1}, {49, 2}, {4080, 253}, {4081, 254}, {4096, 254}};
  for (const auto& p : picks) {
    zs_handle h = zs_malloc(pool, p.request);
    KASSERT(h != 0);
    KEXPECT_EQ(class_of(h), p.cls);
    zs_free(pool, h);
  }
  zs_free(pool, 0);  // nothing
  KEXPECT_EQ(zs_get_total_size_bytes(pool), 0ull);
  zs_destroy_pool(pool);
}

// Handles name the page an object starts in and its index there; the
// 48-byte class's object at 4080 straddles into the second page, whose
// first object starts at 32.
KTEST(zsmalloc, handles_and_straddling_objects) {
  zs_pool* pool = zs_create_pool(GFP_KERNEL);
  KASSERT(pool != nullptr);
  const u32 per_first_page = 86;  // 0, 48, ..., 4080
  zs_handle h[per_first_page + 1];
  for (u32 i = 0; i <= per_first_page; i++) h[i] = zs_malloc(pool, 48);
  page* first = handle_page(h[0]);
  KEXPECT_EQ(h[0], page_to_pfn(first) << OBJ_INDEX_BITS);
  KEXPECT_EQ(h[85], (page_to_pfn(first) << OBJ_INDEX_BITS) | 85);
  page* second = handle_page(h[86]);
  KEXPECT(second != first);
  KEXPECT_EQ(h[86] & OBJ_INDEX_MASK, 0u);
  KEXPECT_EQ(second->index, 32u);
  KEXPECT_EQ(zs_get_total_size_bytes(pool), 3ull * PAGE_SIZE);

  // An object within a page is mapped in place.
  u8* in_place = static_cast<u8*>(zs_map_object(pool, h[1], zs_mm_rw));
  KEXPECT_EQ(in_place, static_cast<u8*>(page_address(first)) + 48);
  zs_unmap_object(pool, h[1]);

  // Read-write: the copy buffer holds 16 + 32 bytes and goes back.
  u8* p = static_cast<u8*>(zs_map_object(pool, h[85], zs_mm_rw));
  KEXPECT(p != static_cast<u8*>(page_address(first)) + 4080);
  for (u32 i = 0; i < 48; i++) p[i] = pattern(1, i);
  zs_unmap_object(pool, h[85]);
  const u8* tail = static_cast<const u8*>(page_address(first)) + 4080;
  const u8* head = static_cast<const u8*>(page_address(second));
  bool written = true;
  for (u32 i = 0; i < 16; i++) written &= tail[i] == pattern(1, i);
  for (u32 i = 0; i < 32; i++) written &= head[i] == pattern(1, 16 + i);
  KEXPECT(written);

  // Read-only: changes to the buffer are not copied back.
  p = static_cast<u8*>(zs_map_object(pool, h[85], zs_mm_ro));
  KEXPECT_EQ(p[47], pattern(1, 47));
  p[47] ^= 0xff;
  zs_unmap_object(pool, h[85]);
  KEXPECT(holds(pool, h[85], 48, 1));

  // Write-only: the buffer is not filled from the object, but goes back.
  p = static_cast<u8*>(zs_map_object(pool, h[85], zs_mm_ro));
  memset(p, 0, 48);
  zs_unmap_object(pool, h[85]);
  fill(pool, h[85], 48, 2);
  KEXPECT(holds(pool, h[85], 48, 2));
  KEXPECT(holds(pool, h[86], 0, 0));

  for (zs_handle x : h) zs_free(pool, x);
  KEXPECT_EQ(zs_get_total_size_bytes(pool), 0ull);
  zs_destroy_pool(pool);
}

// Fills one zspage of every class with objects of the class's largest and
// smallest size, each with its own pattern (so every straddle of every
// class is crossed), checks them all, and frees them.
KTEST(zsmalloc, every_class_full_zspage) {
  zs_pool* pool = zs_create_pool(GFP_KERNEL);
  KASSERT(pool != nullptr);
  static zs_handle h[512];
  for (const size_class& c : pool->size_class) {
    u32 n = objects_of(c);
    u32 big = static_cast<u32>(c.size);
    u32 small = c.index == 0 ? 1 : big - ZS_SIZE_CLASS_DELTA + 1;
    bool ok = true;
    for (u32 i = 0; i < n; i++) {
      u32 len = i % 2 ? small : big;
      h[i] = zs_malloc(pool, len);
      ok &= h[i] != 0 && class_of(h[i]) == c.index;
      fill(pool, h[i], len, c.index * 1000 + i);
    }
    ok &= c.pages_allocated == static_cast<u64>(c.pages_per_zspage);
    for (u32 i = 0; i < n; i++) ok &= holds(pool, h[i], i % 2 ? small : big, c.index * 1000 + i);
    ok &= group_of(h[0]) == zs_full;
    for (u32 i = 0; i < n; i++) zs_free(pool, h[i]);
    ok &= c.pages_allocated == 0;
    if (!KEXPECT(ok)) printk("  class %u (size %d)\n", c.index, c.size);
  }
  zs_destroy_pool(pool);
}

// The 1024-byte class: four objects in a one-page zspage.
KTEST(zsmalloc, fullness_groups) {
  zs_pool* pool = zs_create_pool(GFP_KERNEL);
  KASSERT(pool != nullptr);
  size_class& c = pool->size_class[(1024 - ZS_MIN_ALLOC_SIZE) / ZS_SIZE_CLASS_DELTA];
  KASSERT_EQ(objects_of(c), 4u);
  zs_handle h[5];
  h[0] = zs_malloc(pool, 1024);
  KEXPECT_EQ(group_of(h[0]), static_cast<u32>(zs_almost_empty));
  KEXPECT_EQ(c.fullness_list[zs_almost_empty], first_page_of(h[0]));
  h[1] = zs_malloc(pool, 1009);  // the smallest size of the class
  KEXPECT_EQ(group_of(h[0]), static_cast<u32>(zs_almost_full));
  KEXPECT(c.fullness_list[zs_almost_empty] == nullptr);
  h[2] = zs_malloc(pool, 1024);
  h[3] = zs_malloc(pool, 1024);
  KEXPECT_EQ(group_of(h[0]), static_cast<u32>(zs_full));
  KEXPECT(c.fullness_list[zs_almost_full] == nullptr);
  u64 one_zspage = PAGE_SIZE;
  KEXPECT_EQ(zs_get_total_size_bytes(pool), one_zspage);
  h[4] = zs_malloc(pool, 1024);  // a new zspage
  KEXPECT(first_page_of(h[4]) != first_page_of(h[0]));
  KEXPECT_EQ(zs_get_total_size_bytes(pool), 2 * one_zspage);

  // Freeing into the full zspage makes it the one allocation prefers.
  zs_free(pool, h[2]);
  KEXPECT_EQ(c.fullness_list[zs_almost_full], first_page_of(h[0]));
  KEXPECT_EQ(zs_malloc(pool, 1024), h[2]);
  unsigned long before = free_pages_now();
  zs_free(pool, h[4]);  // the last object of its zspage
  KEXPECT_EQ(zs_get_total_size_bytes(pool), one_zspage);
  KEXPECT_EQ(free_pages_now(), before + 1);
  for (int i = 0; i < 4; i++) zs_free(pool, h[i]);
  KEXPECT_EQ(zs_get_total_size_bytes(pool), 0ull);
  zs_destroy_pool(pool);
}

// Random sizes, writes and frees against a model of what each live object
// holds; at the end every page is back with the page allocator.
KTEST(zsmalloc, random_workload_against_model) {
  struct live {
    zs_handle h;
    u32 len, seed;
  };
  static live objs[600];
  ktest::test_random rnd{2024};
  zs_pool* pool = zs_create_pool(GFP_KERNEL);
  KASSERT(pool != nullptr);
  unsigned long before = free_pages_now();
  u32 n = 0, seed = 1;
  bool ok = true;
  for (int step = 0; step < 6000 && ok; step++) {
    u32 action = rnd.next(10);
    if (n < 600 && (action < 5 || n == 0)) {
      // Mostly small objects, some up to a page.
      u32 len = rnd.next(4) ? 1 + rnd.next(600) : 1 + rnd.next(ZS_MAX_ALLOC_SIZE);
      zs_handle h = zs_malloc(pool, len);
      ok &= h != 0;
      for (u32 i = 0; i < n; i++) ok &= objs[i].h != h;
      objs[n] = {h, len, seed++};
      fill(pool, h, len, objs[n].seed);
      n++;
    } else if (action < 7) {
      live& o = objs[rnd.next(n)];
      ok &= holds(pool, o.h, o.len, o.seed);
      o.seed = seed++;
      u8* p = static_cast<u8*>(zs_map_object(pool, o.h, zs_mm_rw));
      for (u32 i = 0; i < o.len; i++) p[i] = pattern(o.seed, i);
      zs_unmap_object(pool, o.h);
    } else {
      u32 i = rnd.next(n);
      ok &= holds(pool, objs[i].h, objs[i].len, objs[i].seed);
      zs_free(pool, objs[i].h);
      objs[i] = objs[--n];
    }
  }
  KEXPECT(ok);
  for (u32 i = 0; i < n; i++) {
    ok &= holds(pool, objs[i].h, objs[i].len, objs[i].seed);
    zs_free(pool, objs[i].h);
  }
  KEXPECT(ok);
  KEXPECT_EQ(zs_get_total_size_bytes(pool), 0ull);
  KEXPECT_EQ(free_pages_now(), before);
  zs_destroy_pool(pool);
}

// Destroying a pool with live objects reports each class and group that
// still holds zspages and returns all their pages.
KTEST(zsmalloc, destroy_returns_every_page) {
  zs_destroy_pool(zs_create_pool(GFP_KERNEL));  // the pool record's slab is warm
  unsigned long before = free_pages_now();
  zs_pool* pool = zs_create_pool(GFP_KERNEL);
  KASSERT(pool != nullptr);
  zs_malloc(pool, 4096);                                  // a full zspage
  for (int i = 0; i < 3; i++) zs_malloc(pool, 100);       // almost empty
  for (int i = 0; i < 80; i++) zs_malloc(pool, 40);       // 48 bytes: almost full
  u64 mark = ktest::log_mark();
  zs_destroy_pool(pool);
  const char* log = ktest::log_since(mark);
  KEXPECT(strstr(log, "Freeing non-empty class with size 4096b, fullness group 4\n") != nullptr);
  KEXPECT(strstr(log, "Freeing non-empty class with size 112b, fullness group 1\n") != nullptr);
  KEXPECT(strstr(log, "Freeing non-empty class with size 48b, fullness group 0\n") != nullptr);
  KEXPECT_EQ(free_pages_now(), before);
}

}  // namespace
}  // namespace zelvo
