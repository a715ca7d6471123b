// Reclaim and dirty pages: which dirty file pages reclaim writes itself,
// how congested queues hold reclaim back, and which pages of an isolated
// list go at once when their frames are wanted.
#include "../kernel/ktest_tasks.h"

#include <zelvo/backing_dev.h>
#include <zelvo/ktest.h>
#include <zelvo/mm_inline.h>
#include <zelvo/pagemap.h>
#include <zelvo/rmap.h>
#include <zelvo/timer.h>
#include <zelvo/vmstat.h>

#include "internal.h"
#include "ktest_pagecache.h"
#include "vmscan_internal.h"

namespace zelvo {
namespace {

// A dirty file page through the page-list shrinker: direct reclaim leaves
// it to the flushers, marked to be freed when its write ends; kswapd
// under pressure writes it, unless its queue is congested, in which case
// the zone is marked congested, so that reclaim waits there.
KTEST(reclaim, dirty_file_pages_and_congested_queues) {
  struct {
    bool kswapd;
    int priority;
    bool congested;
    unsigned long freed;
    int written;
    bool zone_congested;
  } cases[] = {
      {false, 0, false, 0, 0, false},  // direct reclaim never writes it
      {true, 10, false, 0, 0, false},  // nor does kswapd at a gentle priority
      {true, 9, true, 0, 0, true},     // a congested queue is not given more
      {true, 9, false, 1, 1, false},   // written at once, and freed
  };
  task_struct* cur = get_current();
  u32 saved_flags = cur->flags;
  for (auto& c : cases) {
    ktest::accounting_file f;
    page* pg = f.grab(0);
    set_page_dirty(pg);
    clear_page_flag(pg, PG_referenced);
    unlock_page(pg);
    lru_add_drain();
    KASSERT_EQ(isolate_lru_page(pg), 0);
    zone* z = page_zone(pg);
    put_page(pg);  // the cache's reference and the isolation's are left
    zone_clear_flag(z, ZONE_CONGESTED);
    if (c.congested) set_bdi_congested(&f.bdi, BLK_RW_ASYNC);
    long immediate = ktest::vm_count(NR_VMSCAN_IMMEDIATE);
    cur->flags = (saved_flags & ~TASK_F_SWAPWRITE) | (c.kswapd ? TASK_F_KSWAPD : 0);
    list_head pages;
    INIT_LIST_HEAD(&pages);
    list_add(&pg->lru, &pages);
    scan_control sc{};
    sc.gfp_mask = GFP_KERNEL;
    sc.nr_to_reclaim = 32;
    sc.may_unmap = sc.may_writepage = 1;
    sc.priority = c.priority;
    unsigned long dirty = 0, writeback = 0;
    KEXPECT_EQ(shrink_page_list(&pages, z, &sc, TTU_UNMAP, &dirty, &writeback, false), c.freed);
    cur->flags = saved_flags;
    KEXPECT_EQ(dirty, 1ul);
    KEXPECT_EQ(ktest::written.n, c.written);
    KEXPECT_EQ(zone_test_flag(z, ZONE_CONGESTED), c.zone_congested);
    if (!c.kswapd) {
      KEXPECT_EQ(ktest::vm_count(NR_VMSCAN_IMMEDIATE), immediate + 1);
      KEXPECT(test_page_flag(pg, PG_reclaim));
    }
    if (!c.freed) {
      list_del(&pg->lru);
      putback_lru_page(pg);
    }
    if (c.congested) clear_bdi_congested(&f.bdi, BLK_RW_ASYNC);
    zone_clear_flag(z, ZONE_CONGESTED);
  }
}

// From a list of isolated pages the clean file pages are freed at once,
// active or just referenced ones too; dirty pages and pages that are not
// file cache stay on the list as they were, and nothing is written.
KTEST(reclaim, clean_file_pages_freed_from_an_isolated_list) {
  struct {
    bool dirty, referenced, swapbacked, active, freed;
  } cases[] = {
      {false, false, false, true, true},
      {false, true, false, false, true},
      {true, false, false, false, false},
      {false, false, true, true, false},
  };
  constexpr u32 n = sizeof cases / sizeof cases[0];
  ktest::accounting_file f;
  list_head pages;
  INIT_LIST_HEAD(&pages);
  zone* z = nullptr;
  for (u32 i = 0; i < n; ++i) {
    page* pg = f.grab(i);
    KASSERT(pg);
    if (cases[i].dirty) set_page_dirty(pg);
    unlock_page(pg);
    lru_add_drain();
    KASSERT_EQ(isolate_lru_page(pg), 0);
    put_page(pg);  // the cache's reference and the isolation's are left
    if (cases[i].referenced) set_page_flag(pg, PG_referenced);
    else clear_page_flag(pg, PG_referenced);
    if (cases[i].swapbacked) set_page_flag(pg, PG_swapbacked);
    if (cases[i].active) set_page_flag(pg, PG_active);
    list_add_tail(&pg->lru, &pages);
    z = page_zone(pg);
  }
  // Isolated by the caller, counted as such.
  mod_zone_page_state(z, NR_ISOLATED_FILE, static_cast<int>(n));
  long isolated = ktest::vm_count(NR_ISOLATED_FILE);
  KEXPECT_EQ(reclaim_clean_pages_from_list(z, &pages), 2ul);
  KEXPECT_EQ(ktest::vm_count(NR_ISOLATED_FILE), isolated - 2);
  KEXPECT_EQ(ktest::written.n, 0);
  u32 left = 0;
  while (!list_empty(&pages)) {
    page* pg = lru_to_page(pages.next);
    list_del(&pg->lru);
    KEXPECT(!cases[pg->index].freed);
    KEXPECT_EQ(test_page_flag(pg, PG_active), cases[pg->index].active);
    clear_page_flag(pg, PG_swapbacked);
    putback_lru_page(pg);
    ++left;
  }
  KEXPECT_EQ(left, 2u);
  mod_zone_page_state(z, NR_ISOLATED_FILE, -static_cast<int>(left));
  for (u32 i = 0; i < n; ++i) {
    page* pg = find_get_page(f.mapping, i);
    KEXPECT_EQ(pg == nullptr, cases[i].freed);
    if (pg) put_page(pg);
  }
}

// Reclaim in a zone marked congested sleeps while a queue is congested,
// for its whole time-out, or until the queue drains; not at all without
// the zone's mark.
KTEST(reclaim, congestion_waits_end_at_the_time_out_or_when_the_queue_drains) {
  ktest::tasks_up();
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  static backing_dev_info bdi;
  static zone z;
  KASSERT_EQ(bdi_init(&bdi), 0);
  set_bdi_congested(&bdi, BLK_RW_ASYNC);
  static long left;
  static u32 slept;
  auto wait = [] {
    u32 start = jiffies;
    left = wait_iff_congested(&z, BLK_RW_ASYNC, 20);
    slept = jiffies - start;
  };
  KASSERT(ktest::run_in_thread(wait, 1000000, ktest::tick_once));
  KEXPECT_EQ(slept, 0u);  // the zone is not marked
  zone_set_flag(&z, ZONE_CONGESTED);
  KASSERT(ktest::run_in_thread(wait, 1000000, ktest::tick_once));
  KEXPECT_EQ(left, 0);
  KEXPECT(slept >= 20u);
  // The queue drains after a few ticks: the waiter wakes with time left.
  static int ticks;
  ticks = 0;
  KASSERT(ktest::run_in_thread(wait, 1000000, [] {
    ktest::tick_once();
    if (++ticks == 3) clear_bdi_congested(&bdi, BLK_RW_ASYNC);
  }));
  KEXPECT(left > 10);
  KEXPECT(slept < 10u);
  bdi_destroy(&bdi);
}

}  // namespace
}  // namespace zelvo
