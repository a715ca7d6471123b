// Page reclaim: the shrinkers' share of the work, direct reclaim's verdict
// for the allocator, kswapd's wake-ups and balancing, and the lists reclaim
// leaves alone without swap.
#include "../kernel/ktest_tasks.h"

#include <zelvo/errno.h>
#include <zelvo/kthread.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/mm_inline.h>
#include <zelvo/oom.h>
#include <zelvo/shrinker.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <zelvo/swap.h>
#include <zelvo/vmstat.h>
#include <zelvo/wait.h>

#include "vmscan_internal.h"

namespace zelvo {
namespace {

zone* normal_zone() { return &contig_page_data.node_zones[ZONE_NORMAL]; }
u32 event(vm_event_item item) {
  u32 ev[NR_VM_EVENT_ITEMS];
  all_vm_events(ev);
  return ev[item];
}

// A cache of `objects` objects; scan_answer -1 refuses every scan.
struct test_cache {
  shrinker s;
  int objects;
  int scan_answer;  // 0: free as asked
  int scans;        // calls with nr_to_scan > 0
};

int test_shrink(shrinker* s, shrink_control* sc) {
  auto* c = container_of(s, test_cache, s);
  if (!sc->nr_to_scan) return c->objects;
  ++c->scans;
  if (c->scan_answer) return c->scan_answer;
  int n = static_cast<int>(sc->nr_to_scan);
  c->objects -= n < c->objects ? n : c->objects;
  return c->objects;
}

KTEST(shrinker, share_of_the_scan_and_deferred_work) {
  // With no LRU pages each scan asks for twice the cache (2000 objects):
  // 15 batches of 128 free all 1000, and 80 objects of work carry over.
  struct {
    int objects;
    int scan_answer;
    unsigned long scanned;
    unsigned long freed;
    int scans;
    long deferred;
  } cases[] = {
      {1000, 0, 32, 1000, 15, 80},
      {1000, 0, 0, 1000, 15, 80},   // 0 pages scanned count as 32
      {0, 0, 32, 0, 0, 0},          // an empty cache is never asked to scan
      {-5, 0, 32, 0, 0, 0},         // nor is one with a negative count
      {1000, -1, 32, 0, 1, 2000},   // a busy cache keeps its work for later
  };
  for (auto& c : cases) {
    test_cache cache{};
    cache.s.shrink = test_shrink;
    cache.s.seeks = DEFAULT_SEEKS;
    cache.objects = c.objects;
    cache.scan_answer = c.scan_answer;
    register_shrinker(&cache.s);
    shrink_control sc{GFP_KERNEL, 0};
    unsigned long freed = shrink_slab(&sc, c.scanned, 0);
    unregister_shrinker(&cache.s);
    KEXPECT_EQ(freed, c.freed);
    KEXPECT_EQ(cache.scans, c.scans);
    KEXPECT_EQ(cache.s.nr_in_batch, c.deferred);
  }
}

KTEST(shrinker, deferred_work_alone_never_empties_a_cache) {
  // Little pressure (64 of 4096 LRU pages): the carried-over work is held
  // to half the cache.
  test_cache cache{};
  cache.s.shrink = test_shrink;
  cache.s.seeks = DEFAULT_SEEKS;
  cache.objects = 1000;
  register_shrinker(&cache.s);
  cache.s.nr_in_batch = 5000;
  shrink_control sc{GFP_KERNEL, 0};
  KEXPECT_EQ(shrink_slab(&sc, 32, 4095), 384ul);  // 3 batches of the 500 allowed
  KEXPECT_EQ(cache.objects, 616);
  KEXPECT_EQ(cache.s.nr_in_batch, 116);
  unregister_shrinker(&cache.s);
}

// Every zone's all-unreclaimable mark and scan count, saved and restored;
// a dirty file page (which direct reclaim leaves to the flushers) on the
// lists meanwhile, so that reclaim may still hope to take something. The
// pages earlier tests left on the lists for reclaim to take (page-cache
// pages truncated while their buffers were busy, which reclaim frees with
// the buffers) are held off the lists meanwhile: the cases are about a
// reclaim that finds nothing to free.
struct unreclaimable_marks {
  s32 saved[MAX_NR_ZONES];
  u32 scanned[MAX_NR_ZONES];
  list_head held;
  page* kept = alloc_page(GFP_KERNEL);
  unreclaimable_marks() {
    INIT_LIST_HEAD(&held);
    lru_add_drain();
    zone* z = normal_zone();
    for (int lru = 0; lru < NR_EVICTABLE_LRU_LISTS; ++lru) {
      while (!list_empty(&z->lruvec.lists[lru])) {
        page* pg = list_entry(z->lruvec.lists[lru].prev, page, lru);
        if (isolate_lru_page(pg)) break;
        list_add(&pg->lru, &held);
      }
    }
    set_page_flag(kept, PG_dirty);
    lru_cache_add_file(kept);
    lru_add_drain();
    for (int i = 0; i < MAX_NR_ZONES; ++i) {
      saved[i] = contig_page_data.node_zones[i].all_unreclaimable;
      scanned[i] = contig_page_data.node_zones[i].pages_scanned;
    }
  }
  ~unreclaimable_marks() {
    if (isolate_lru_page(kept) == 0) put_page(kept);
    clear_page_flag(kept, PG_dirty);
    put_page(kept);
    while (!list_empty(&held)) {
      page* pg = list_first_entry(&held, page, lru);
      list_del(&pg->lru);
      putback_lru_page(pg);
    }
    for (int i = 0; i < MAX_NR_ZONES; ++i) {
      contig_page_data.node_zones[i].all_unreclaimable = saved[i];
      contig_page_data.node_zones[i].pages_scanned = scanned[i];
    }
  }
  // Marked or not; unmarked zones look freshly scanned, or scanned out.
  void set_all(s32 v, bool scanned_out = false) {
    for (zone& z : contig_page_data.node_zones) {
      z.all_unreclaimable = v;
      z.pages_scanned = scanned_out ? static_cast<u32>(zone_reclaimable_pages(&z) * 6 + 1) : 0;
    }
  }
};

KTEST(direct_reclaim, nothing_reclaimed_kills_only_when_every_zone_gave_up) {
  unreclaimable_marks marks;
  zonelist* zl = node_zonelist(0, GFP_KERNEL);
  u32 stalls = event(ALLOCSTALL);
  marks.set_all(0);
  KEXPECT_EQ(try_to_free_pages(zl, 0, GFP_KERNEL, nullptr), 1ul);
  KEXPECT_EQ(event(ALLOCSTALL), stalls + 1);
  marks.set_all(1);
  KEXPECT_EQ(try_to_free_pages(zl, 0, GFP_KERNEL, nullptr), 0ul);
  // Scanned six times over with nothing freed: given up even though
  // kswapd has not marked the zones.
  marks.set_all(0, true);
  KEXPECT_EQ(try_to_free_pages(zl, 0, GFP_KERNEL, nullptr), 0ul);
  marks.set_all(0);
  oom_killer_disabled = true;
  KEXPECT_EQ(try_to_free_pages(zl, 0, GFP_KERNEL, nullptr), 0ul);
  oom_killer_disabled = false;
}

KTEST(direct_reclaim, shrinkers_run_with_the_pass) {
  test_cache cache{};
  cache.s.shrink = test_shrink;
  cache.s.seeks = DEFAULT_SEEKS;
  cache.objects = 1000;
  register_shrinker(&cache.s);
  unreclaimable_marks marks;
  marks.set_all(0);
  KEXPECT_EQ(try_to_free_pages(node_zonelist(0, GFP_KERNEL), 0, GFP_KERNEL, nullptr), 1ul);
  KEXPECT(cache.scans > 0);
  KEXPECT_EQ(cache.objects, 0);
  unregister_shrinker(&cache.s);
}

KTEST(reclaim, without_swap_anon_pages_are_not_scanned) {
  zone* z = normal_zone();
  page* pg[4];
  for (page*& p : pg) {
    p = alloc_page(GFP_KERNEL);
    set_page_flag(p, PG_swapbacked);
    lru_cache_add_anon(p);
  }
  lru_add_drain();
  KEXPECT(PageLRU(pg[0]) && !test_page_flag(pg[0], PG_active));
  u32 scanned = event(PGSCAN_DIRECT_NORMAL);
  scan_control sc{};
  sc.gfp_mask = GFP_KERNEL;
  sc.nr_to_reclaim = 32;
  sc.may_unmap = sc.may_swap = sc.may_writepage = 1;
  sc.priority = 0;
  shrink_zone(z, &sc);
  KEXPECT_EQ(event(PGSCAN_DIRECT_NORMAL), scanned);
  KEXPECT_EQ(sc.nr_reclaimed, 0ul);
  KEXPECT(PageLRU(pg[3]));
  for (page* p : pg) {
    put_page(p);
  }
}

// A list's last page whose count sits in a CPU's delta, not yet folded
// into the zone's counter, is still scanned at priority 0: otherwise
// kswapd waits for ever to scan six times a page it never looks at.
KTEST(reclaim, a_page_counted_only_in_a_cpu_delta_is_scanned) {
  zone* z = normal_zone();
  page* pg = alloc_page(GFP_KERNEL);
  lru_cache_add_file(pg);
  lru_add_drain();
  KASSERT(PageLRU(pg));
  u32 scanned = event(PGSCAN_DIRECT_NORMAL);
  scan_control sc{};
  sc.gfp_mask = GFP_KERNEL;
  sc.nr_to_reclaim = 32;
  sc.may_unmap = sc.may_writepage = 1;
  sc.priority = 0;
  shrink_zone(z, &sc);
  KEXPECT(event(PGSCAN_DIRECT_NORMAL) > scanned);
  KEXPECT(PageLRU(pg));
  put_page(pg);
}

KTEST(reclaim, mlocked_pages_go_to_the_unevictable_list_and_back) {
  page* pg = alloc_page(GFP_KERNEL);
  set_page_flag(pg, PG_swapbacked);
  set_page_flag(pg, PG_mlocked);
  u32 culled = event(UNEVICTABLE_PGCULLED), rescued = event(UNEVICTABLE_PGRESCUED);
  get_page(pg);  // the isolation reference putback drops
  putback_lru_page(pg);
  KEXPECT(PageLRU(pg) && test_page_flag(pg, PG_unevictable));
  KEXPECT_EQ(event(UNEVICTABLE_PGCULLED), culled + 1);
  // Unlocked: the mapping's pages are checked and the page moves back.
  clear_page_flag(pg, PG_mlocked);
  check_move_unevictable_pages(&pg, 1);
  KEXPECT(PageLRU(pg) && !test_page_flag(pg, PG_unevictable));
  KEXPECT_EQ(normal_zone()->lruvec.lists[LRU_INACTIVE_ANON].next, &pg->lru);
  KEXPECT_EQ(event(UNEVICTABLE_PGRESCUED), rescued + 1);
  KEXPECT_EQ(isolate_lru_page(pg), 0);
  KEXPECT_EQ(isolate_lru_page(pg), -EBUSY);
  put_page(pg);
  put_page(pg);
}

int record_wake(waitqueue_entry* wait, u32, int, void*) {
  ++*static_cast<int*>(wait->private_);
  return 1;
}

KTEST(kswapd, a_wakeup_above_the_low_watermark_only_records_the_request) {
  pglist_data* pgdat = &contig_page_data;
  zone* z = normal_zone();
  int wakes = 0;
  waitqueue_entry sleeper;
  init_waitqueue_entry(&sleeper, nullptr);
  sleeper.func = record_wake;
  sleeper.private_ = &wakes;
  add_wait_queue(&pgdat->kswapd_wait, &sleeper);
  int saved_order = pgdat->kswapd_order, saved_zone = pgdat->kswapd_zone;
  pgdat->kswapd_order = 0;
  pgdat->kswapd_zone = 1;
  wakeup_kswapd(z, 2, 0);
  KEXPECT_EQ(wakes, 0);
  KEXPECT_EQ(pgdat->kswapd_order, 2);
  KEXPECT_EQ(pgdat->kswapd_zone, 0);
  // Below the low watermark it is woken.
  u32 saved_low = z->watermark[WMARK_LOW];
  z->watermark[WMARK_LOW] = static_cast<u32>(zone_page_state(z, NR_FREE_PAGES)) + 1;
  wakeup_kswapd(z, 0, 0);
  KEXPECT_EQ(wakes, 1);
  z->watermark[WMARK_LOW] = saved_low;
  remove_wait_queue(&pgdat->kswapd_wait, &sleeper);
  pgdat->kswapd_order = saved_order;
  pgdat->kswapd_zone = saved_zone;
}

KTEST(kswapd, runs_when_woken_and_gives_up_a_zone_with_nothing_to_reclaim) {
  ktest::tasks_up();
  // kswapd naps on a timer.
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  unreclaimable_marks marks;
  marks.set_all(0);
  auto body = [] {
    pglist_data* pgdat = &contig_page_data;
    zone* z = normal_zone();
    KASSERT(kswapd_run(0) == 0);
    KASSERT(pgdat->kswapd_task != nullptr);
    KEXPECT_STREQ(pgdat->kswapd_task->comm, "kswapd0");
    KEXPECT(ktest::driver_wait([&] { return waitqueue_active(&pgdat->kswapd_wait); }));
    u32 runs = event(PAGEOUTRUN);
    u32 saved[NR_WMARK];
    memcpy(saved, z->watermark, sizeof saved);
    u32 unreachable = static_cast<u32>(zone_page_state(z, NR_FREE_PAGES)) + 1;
    for (u32& w : z->watermark) w = unreachable;
    wakeup_kswapd(z, 0, 0);
    // Nothing is on the lists and no cache shrinks: the zone is given up,
    // which counts as balanced.
    KEXPECT(ktest::driver_wait([&] { return z->all_unreclaimable != 0; }));
    KEXPECT(event(PAGEOUTRUN) > runs);
    memcpy(z->watermark, saved, sizeof saved);
    kswapd_stop(0);
    KEXPECT(pgdat->kswapd_task == nullptr);
  };
  KASSERT(ktest::run_in_thread(body));
}

}  // namespace
}  // namespace zelvo
