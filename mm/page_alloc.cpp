// The buddy page allocator: per zone, free blocks of 2^0 .. 2^10 frames on
// lists by order and migrate type, with a small list of single pages per
// CPU in front of them.
#include <asm/irqflags.h>
#include <zelvo/bug.h>
#include <zelvo/cpumask.h>
#include <zelvo/racy.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>
#include <zelvo/backing_dev.h>
#include <zelvo/hardirq.h>
#include <zelvo/oom.h>
#include <zelvo/sched.h>
#include <zelvo/swap.h>
#include <zelvo/timer.h>
#include <zelvo/vmstat.h>

#include <zelvo/writeback.h>

#include "internal.h"

namespace zelvo {

gfp_t gfp_allowed_mask = 0x1FFFF2F;
unsigned long totalram_pages;
unsigned long totalreserve_pages;
unsigned long dirty_balance_reserve;

const int fallbacks[MIGRATE_TYPES][4] = {
    {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_RESERVE, MIGRATE_RESERVE},
    {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATE_RESERVE, MIGRATE_RESERVE},
    {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE, MIGRATE_RESERVE, MIGRATE_RESERVE},
    {MIGRATE_RESERVE, MIGRATE_RESERVE, MIGRATE_RESERVE, MIGRATE_RESERVE},
};

int allocflags_to_migratetype(gfp_t flags) {
  WARN_ON((flags & (__GFP_MOVABLE | __GFP_RECLAIMABLE)) == (__GFP_MOVABLE | __GFP_RECLAIMABLE));
  if (page_group_by_mobility_disabled) return MIGRATE_UNMOVABLE;
  return ((flags & __GFP_MOVABLE) ? 2 : 0) | ((flags & __GFP_RECLAIMABLE) ? 1 : 0);
}

bool bad_report_may_show(bad_report_burst* burst, const char* what) {
  if (burst->nr_shown == 60) {
    if (static_cast<s32>(jiffies - static_cast<u32>(burst->resume)) < 0) {
      ++burst->nr_unshown;
      return false;
    }
    if (burst->nr_unshown) {
      printk(KERN_ALERT "BUG: Bad %s: %lu messages suppressed\n", what, burst->nr_unshown);
      burst->nr_unshown = 0;
    }
    burst->nr_shown = 0;
  }
  if (burst->nr_shown++ == 0) burst->resume = jiffies + 60 * HZ;
  return true;
}

namespace {

// ---- Bad pages -----------------------------------------------------------

bad_report_burst bad_page_burst;

void bad_page(page* pg) {
  if (bad_report_may_show(&bad_page_burst, "page state")) {
    printk(KERN_ALERT "BUG: Bad page state in process %s  pfn:%05lx\n", "swapper",
           static_cast<unsigned long>(page_to_pfn(pg)));
    dump_page(pg);
  }
  reset_page_mapcount(pg);
  add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

bool free_pages_check(page* pg) {
  if (pg->_mapcount != -1 || pg->mapping || page_count_raw(pg) != 0 || (pg->flags & PAGE_FLAGS_CHECK_AT_FREE)) {
    bad_page(pg);
    return true;
  }
  pg->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
  return false;
}

bool check_new_page(page* pg) {
  if (pg->_mapcount != -1 || pg->mapping || page_count_raw(pg) != 0 || (pg->flags & PAGE_FLAGS_CHECK_AT_PREP)) {
    bad_page(pg);
    return true;
  }
  return false;
}

// ---- Buddy lists ------------------------------------------------------------

void set_page_order(page* pg, u32 order) {
  set_page_private(pg, order);
  pg->_mapcount = PAGE_BUDDY_MAPCOUNT_VALUE;
}

void rmv_page_order(page* pg) {
  reset_page_mapcount(pg);
  set_page_private(pg, 0);
}

// The zone of a page that may be another CPU's, whose owner changes other
// bits of its flags word; the zone bits never change after start-up.
u32 racy_page_zonenum(const page* pg) { return (racy_read(pg->flags) >> ZONES_PGSHIFT) & 1; }

// Both pages may be other CPUs' (pg, when it is the pair of a block just
// merged).
bool page_is_buddy(page* buddy, page* pg, u32 order) {
  return racy_page_zonenum(buddy) == racy_page_zonenum(pg) && PageBuddy(buddy) && page_private(buddy) == order;
}

bool destroy_compound_page(page* pg, u32 order) {
  bool bad = false;
  if (compound_order(pg) != order) {
    bad_page(pg);
    bad = true;
  }
  __clear_page_flag(pg, PG_compound);
  for (u32 i = 1; i < (1u << order); ++i) {
    page* p = pg + i;
    if (!PageTail(p) || reinterpret_cast<page*>(p->private_) != pg) {
      bad_page(pg);
      bad = true;
    }
    p->flags &= ~PG_head_tail_mask;
    p->private_ = 0;
  }
  return bad;
}

// Links a freed block into the buddy lists, merging it with its free
// buddies as far as they go.
void __free_one_page(page* pg, zone* z, u32 order, int migratetype) {
  if (PageCompound(pg) && destroy_compound_page(pg, order)) return;
  u32 pfn = page_to_pfn(pg);
  u32 page_idx = pfn & ((1u << (MAX_ORDER)) - 1);
  while (order < MAX_ORDER - 1) {
    u32 buddy_idx = page_idx ^ (1u << order);
    page* buddy = pg + (static_cast<s32>(buddy_idx) - static_cast<s32>(page_idx));
    if (!page_is_buddy(buddy, pg, order)) break;
    list_del(&buddy->lru);
    z->free_area[order].nr_free--;
    rmv_page_order(buddy);
    u32 combined_idx = buddy_idx & page_idx;
    pg = pg + (static_cast<s32>(combined_idx) - static_cast<s32>(page_idx));
    page_idx = combined_idx;
    ++order;
  }
  set_page_order(pg, order);
  // A block whose pair's buddy is free is likely to merge soon: queue it at
  // the tail so that it is not handed out first.
  if (order < MAX_ORDER - 2) {
    u32 combined_idx = page_idx & ~(1u << order);
    page* higher_page = pg + (static_cast<s32>(combined_idx) - static_cast<s32>(page_idx));
    u32 higher_buddy_idx = combined_idx ^ (1u << (order + 1));
    page* higher_buddy = higher_page + (static_cast<s32>(higher_buddy_idx) - static_cast<s32>(combined_idx));
    if (page_is_buddy(higher_buddy, higher_page, order + 1)) {
      list_add_tail(&pg->lru, &z->free_area[order].free_list[migratetype]);
      z->free_area[order].nr_free++;
      return;
    }
  }
  list_add(&pg->lru, &z->free_area[order].free_list[migratetype]);
  z->free_area[order].nr_free++;
}

// Splits a block of order high down to order low, queueing the upper
// halves as free blocks.
void expand(zone* z, page* pg, u32 low, u32 high, free_area* area, int migratetype) {
  u32 size = 1u << high;
  while (high > low) {
    --area;
    --high;
    size >>= 1;
    list_add(&pg[size].lru, &area->free_list[migratetype]);
    area->nr_free++;
    set_page_order(&pg[size], high);
  }
  (void)z;
}

page* __rmqueue_smallest(zone* z, u32 order, int migratetype) {
  for (u32 current_order = order; current_order < MAX_ORDER; ++current_order) {
    free_area* area = &z->free_area[current_order];
    if (list_empty(&area->free_list[migratetype])) continue;
    page* pg = lru_to_page(area->free_list[migratetype].next);
    list_del(&pg->lru);
    rmv_page_order(pg);
    area->nr_free--;
    expand(z, pg, order, current_order, area, migratetype);
    return pg;
  }
  return nullptr;
}

void change_pageblock_range(page* pageblock_page, u32 start_order, int migratetype) {
  u32 nr_pageblocks = 1u << (start_order - pageblock_order);
  while (nr_pageblocks--) {
    set_pageblock_migratetype(pageblock_page, migratetype);
    pageblock_page += pageblock_nr_pages;
  }
}

page* __rmqueue_fallback(zone* z, u32 order, int start_migratetype) {
  for (int current_order = MAX_ORDER - 1; current_order >= static_cast<int>(order); --current_order) {
    for (int i = 0;; ++i) {
      int migratetype = fallbacks[start_migratetype][i];
      if (migratetype == MIGRATE_RESERVE) break;
      free_area* area = &z->free_area[current_order];
      if (list_empty(&area->free_list[migratetype])) continue;
      page* pg = lru_to_page(area->free_list[migratetype].next);
      area->nr_free--;
      // Take the whole pageblock when a large part of it is free, to keep
      // migrate types apart.
      if (current_order >= static_cast<int>(pageblock_order / 2) || start_migratetype == MIGRATE_RECLAIMABLE ||
          page_group_by_mobility_disabled) {
        u32 pages = move_freepages_block(z, pg, start_migratetype);
        if (pages >= (1u << (pageblock_order - 1)) || page_group_by_mobility_disabled)
          set_pageblock_migratetype(pg, start_migratetype);
        migratetype = start_migratetype;
      }
      list_del(&pg->lru);
      rmv_page_order(pg);
      if (current_order >= static_cast<int>(pageblock_order))
        change_pageblock_range(pg, static_cast<u32>(current_order), start_migratetype);
      expand(z, pg, order, static_cast<u32>(current_order), area, migratetype);
      return pg;
    }
  }
  return nullptr;
}

page* __rmqueue(zone* z, u32 order, int migratetype) {
  page* pg = __rmqueue_smallest(z, order, migratetype);
  if (!pg && migratetype != MIGRATE_RESERVE) {
    pg = __rmqueue_fallback(z, order, migratetype);
    if (!pg) pg = __rmqueue_smallest(z, order, MIGRATE_RESERVE);
  }
  return pg;
}

// Moves up to count order-0 pages from the buddy lists onto list, keeping
// their physical order whichever end the list is read from.
int rmqueue_bulk(zone* z, u32 order, u32 count, list_head* list, int migratetype, bool cold) {
  spin_lock(&z->lock);
  u32 i = 0;
  for (; i < count; ++i) {
    page* pg = __rmqueue(z, order, migratetype);
    if (!pg) break;
    if (!cold) list_add(&pg->lru, list);
    else list_add_tail(&pg->lru, list);
    list = &pg->lru;
    pg->index = static_cast<u32>(migratetype);
  }
  __mod_zone_page_state(z, NR_FREE_PAGES, -static_cast<int>(i << order));
  spin_unlock(&z->lock);
  return static_cast<int>(i);
}

void free_pcppages_bulk(zone* z, int count, per_cpu_pageset* pcp) {
  int migratetype = 0;
  int batch_free = 0;
  int to_free = count;
  spin_lock(&z->lock);
  z->all_unreclaimable = 0;
  z->pages_scanned = 0;
  while (to_free) {
    list_head* list;
    do {
      ++batch_free;
      if (++migratetype == MIGRATE_PCPTYPES) migratetype = 0;
      list = &pcp->lists[migratetype];
    } while (list_empty(list));
    if (batch_free == MIGRATE_PCPTYPES) batch_free = to_free;
    do {
      page* pg = lru_to_page(list->prev);
      list_del(&pg->lru);
      __free_one_page(pg, z, 0, static_cast<int>(pg->index));
      __mod_zone_page_state(z, NR_FREE_PAGES, 1);
    } while (--to_free && --batch_free && !list_empty(list));
  }
  spin_unlock(&z->lock);
}

bool free_pages_prepare(page* pg, u32 order) {
  if (reinterpret_cast<uintptr_t>(pg->mapping) & 1) pg->mapping = nullptr;
  bool bad = false;
  for (u32 i = 0; i < (1u << order); ++i) bad |= free_pages_check(pg + i);
  if (bad) return false;
  kernel_poison_pages(page_address(pg), size_t{PAGE_SIZE} << order);
  return true;
}

void __free_pages_ok(page* pg, u32 order) {
  if (!free_pages_prepare(pg, order)) return;
  u32 flags = arch_local_irq_save();
  __count_vm_events(PGFREE, 1u << order);
  int migratetype = get_pageblock_migratetype(pg);
  pg->index = static_cast<u32>(migratetype);
  zone* z = page_zone(pg);
  spin_lock(&z->lock);
  z->all_unreclaimable = 0;
  z->pages_scanned = 0;
  __free_one_page(pg, z, order, migratetype);
  __mod_zone_page_state(z, NR_FREE_PAGES, static_cast<int>(1u << order));
  spin_unlock(&z->lock);
  arch_local_irq_restore(flags);
}

// ---- Handing out -------------------------------------------------------------

void prep_compound_page(page* pg, u32 order) {
  u32 nr_pages = 1u << order;
  set_compound_page_dtor(pg, free_compound_page);
  set_compound_order(pg, order);
  __set_page_flag(pg, PG_compound);
  for (u32 i = 1; i < nr_pages; ++i) {
    page* p = pg + i;
    p->flags |= PG_head_tail_mask;
    set_page_count(p, 0);
    p->private_ = reinterpret_cast<unsigned long>(pg);
  }
}

bool prep_new_page(page* pg, u32 order, gfp_t gfp_flags) {
  for (u32 i = 0; i < (1u << order); ++i)
    if (check_new_page(pg + i)) return false;
  set_page_private(pg, 0);
  set_page_count(pg, 1);
  kernel_unpoison_pages(page_address(pg), size_t{PAGE_SIZE} << order);
  if (gfp_flags & __GFP_ZERO) memset(page_address(pg), 0, size_t{PAGE_SIZE} << order);
  if (order && (gfp_flags & __GFP_COMP)) prep_compound_page(pg, order);
  return true;
}

// The common case: a page on this CPU's list.
page* pcp_pop_fast(zone* z, int migratetype, bool cold) {
  fastpath_irq_guard guard;
  per_cpu_pageset* pcp = &z->pageset[smp_processor_id()];
  list_head* list = &pcp->lists[migratetype];
  if (list_empty(list)) return nullptr;
  page* pg = cold ? lru_to_page(list->prev) : lru_to_page(list->next);
  list_del(&pg->lru);
  pcp->count--;
  count_zone_vm_events(PGALLOC_NORMAL, z, 1);
  return pg;
}

page* buffered_rmqueue(zone* z, u32 order, gfp_t gfp_flags, int migratetype) {
  bool cold = gfp_flags & __GFP_COLD;
  page* pg;
  if (order == 0 && (pg = pcp_pop_fast(z, migratetype, cold)) != nullptr) return pg;
  u32 flags = arch_local_irq_save();
  if (order == 0) {
    per_cpu_pageset* pcp = &z->pageset[smp_processor_id()];
    list_head* list = &pcp->lists[migratetype];
    if (list_empty(list)) {
      pcp->count += rmqueue_bulk(z, 0, static_cast<u32>(pcp->batch), list, migratetype, cold);
      if (list_empty(list)) goto failed;
    }
    pg = cold ? lru_to_page(list->prev) : lru_to_page(list->next);
    list_del(&pg->lru);
    pcp->count--;
  } else {
    WARN_ON_ONCE((gfp_flags & __GFP_NOFAIL) && order > 1);
    spin_lock(&z->lock);
    pg = __rmqueue(z, order, migratetype);
    spin_unlock(&z->lock);
    if (!pg) goto failed;
    __mod_zone_page_state(z, NR_FREE_PAGES, -static_cast<int>(1u << order));
  }
  count_zone_vm_events(PGALLOC_NORMAL, z, 1u << order);
  arch_local_irq_restore(flags);
  return pg;
failed:
  arch_local_irq_restore(flags);
  return nullptr;
}

bool __zone_watermark_ok(zone* z, u32 order, u32 mark, int classzone_idx, int alloc_flags, long free_pages) {
  long min = mark;
  free_pages -= (1l << order) - 1;
  if (alloc_flags & ALLOC_HIGH) min -= min / 2;
  if (alloc_flags & ALLOC_HARDER) min -= min / 4;
  if (free_pages <= min + static_cast<long>(z->lowmem_reserve[classzone_idx])) return false;
  for (u32 o = 0; o < order; ++o) {
    free_pages -= static_cast<long>(racy_read(z->free_area[o].nr_free)) << o;  // a hint, unlocked
    min >>= 1;
    if (free_pages <= min) return false;
  }
  return true;
}

page* get_page_from_freelist(gfp_t gfp_mask, u32 order, zonelist* zl, int high_zoneidx, int alloc_flags,
                             zone* preferred_zone, int migratetype) {
  int classzone_idx = zone_idx(preferred_zone);
  zone* z;
  for (zoneref* ref = first_zones_zonelist(zl, high_zoneidx, nullptr, &z); z;
       ref = next_zones_zonelist(ref + 1, high_zoneidx, nullptr, &z)) {
    // Pages that will be dirtied go, at the low watermark, only to zones
    // within their dirty limit (page cache).
    if ((alloc_flags & ALLOC_WMARK_MASK) == ALLOC_WMARK_LOW && (gfp_mask & __GFP_WRITE) && !zone_dirty_ok(z))
      continue;
    if (!(alloc_flags & ALLOC_NO_WATERMARKS)) {
      u32 mark = z->watermark[alloc_flags & ALLOC_WMARK_MASK];
      if (!zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags)) continue;
    }
    for (;;) {
      page* pg = buffered_rmqueue(z, order, gfp_mask, migratetype);
      if (!pg) break;
      // A block that fails the checks is abandoned; take another.
      if (!prep_new_page(pg, order, gfp_mask)) continue;
      pg->index = (alloc_flags & ALLOC_NO_WATERMARKS) ? 1 : 0;
      return pg;
    }
  }
  return nullptr;
}

int gfp_to_alloc_flags(gfp_t gfp_mask) {
  int alloc_flags = ALLOC_WMARK_MIN | ALLOC_CPUSET;
  alloc_flags |= static_cast<int>(gfp_mask & __GFP_HIGH);
  bool atomic = !(gfp_mask & __GFP_WAIT);
  task_struct* cur = get_current();
  if (atomic) {
    if (!(gfp_mask & __GFP_NOMEMALLOC)) alloc_flags |= ALLOC_HARDER;
    alloc_flags &= ~ALLOC_CPUSET;
  } else if (rt_task(cur) && !in_interrupt()) {
    alloc_flags |= ALLOC_HARDER;
  }
  if (!(gfp_mask & __GFP_NOMEMALLOC)) {
    if (gfp_mask & __GFP_MEMALLOC) alloc_flags |= ALLOC_NO_WATERMARKS;
    else if (in_serving_softirq() && (cur->flags & TASK_F_MEMALLOC)) alloc_flags |= ALLOC_NO_WATERMARKS;
    else if (!in_interrupt() && ((cur->flags & TASK_F_MEMALLOC) || test_tsk_thread_flag(cur, TIF_MEMDIE)))
      alloc_flags |= ALLOC_NO_WATERMARKS;
  }
  return alloc_flags;
}

struct ratelimit_state {
  u32 begin;
  int printed;
  bool started;
};
ratelimit_state nopage_rs;

bool nopage_ratelimit() {
  if (!nopage_rs.started || static_cast<s32>(jiffies - (nopage_rs.begin + 5000)) >= 0) {
    nopage_rs.started = true;
    nopage_rs.begin = jiffies;
    nopage_rs.printed = 0;
  }
  return nopage_rs.printed++ < 10;
}

// Whether a failed allocation goes round again after a reclaim pass.
bool should_alloc_retry(gfp_t gfp_mask, u32 order, unsigned long pages_reclaimed) {
  if (gfp_mask & __GFP_NORETRY) return false;
  if (gfp_mask & __GFP_NOFAIL) return true;
  if (order <= PAGE_ALLOC_COSTLY_ORDER) return true;
  return (gfp_mask & __GFP_REPEAT) && pages_reclaimed < (1ul << order);
}

void wake_all_kswapd(u32 order, zonelist* zl, int high_zoneidx, int classzone_idx) {
  zone* z;
  for (zoneref* ref = first_zones_zonelist(zl, high_zoneidx, nullptr, &z); z;
       ref = next_zones_zonelist(ref + 1, high_zoneidx, nullptr, &z))
    wakeup_kswapd(z, static_cast<int>(order), classzone_idx);
}

// Reclaims for the allocation, then tries again; *did_some_progress gets
// what reclaim reported.
page* __alloc_pages_direct_reclaim(gfp_t gfp_mask, u32 order, zonelist* zl, int high_zoneidx, const void* nodemask,
                                   int alloc_flags, zone* preferred_zone, int migratetype,
                                   unsigned long* did_some_progress) {
  cond_resched();
  task_struct* cur = get_current();
  reclaim_state rs{0};
  cur->flags |= TASK_F_MEMALLOC;
  cur->reclaim_state = &rs;
  *did_some_progress = try_to_free_pages(zl, static_cast<int>(order), gfp_mask, nodemask);
  cur->reclaim_state = nullptr;
  cur->flags &= ~TASK_F_MEMALLOC;
  cond_resched();
  if (!*did_some_progress) return nullptr;
  page* pg = get_page_from_freelist(gfp_mask, order, zl, high_zoneidx, alloc_flags & ~ALLOC_NO_WATERMARKS,
                                    preferred_zone, migratetype);
  if (pg) return pg;
  // Pages sitting on the per-CPU lists may complete a larger block.
  drain_all_pages();
  return get_page_from_freelist(gfp_mask, order, zl, high_zoneidx, alloc_flags & ~ALLOC_NO_WATERMARKS,
                                preferred_zone, migratetype);
}

// Under the zonelist's OOM lock: one last try at the high watermark, then
// the out-of-memory killer. Another task's kill in progress only costs a
// jiffy's sleep.
page* __alloc_pages_may_oom(gfp_t gfp_mask, u32 order, zonelist* zl, int high_zoneidx, const void* nodemask,
                            zone* preferred_zone, int migratetype) {
  if (!try_set_zonelist_oom(zl, gfp_mask)) {
    schedule_timeout_uninterruptible(1);
    return nullptr;
  }
  page* pg = get_page_from_freelist(gfp_mask | __GFP_HARDWALL, order, zl, high_zoneidx,
                                    ALLOC_WMARK_HIGH | ALLOC_CPUSET, preferred_zone, migratetype);
  if (!pg && ((gfp_mask & __GFP_NOFAIL) || (order <= PAGE_ALLOC_COSTLY_ORDER && !(gfp_mask & __GFP_THISNODE))))
    out_of_memory(zl, gfp_mask, static_cast<int>(order), nodemask, false);
  clear_zonelist_oom(zl, gfp_mask);
  return pg;
}

// The fast path failed: wake kswapd, try the lowered watermarks and the
// reserves the context may use, reclaim directly, and when reclaim makes
// no progress let the out-of-memory killer make room; retry as the flags
// ask.
page* __alloc_pages_slowpath(gfp_t gfp_mask, u32 order, zonelist* zl, int high_zoneidx, const void* nodemask,
                             zone* preferred_zone, int migratetype) {
  if (order >= MAX_ORDER) {
    WARN_ON_ONCE(!(gfp_mask & __GFP_NOWARN));
    return nullptr;
  }
  bool wait = gfp_mask & __GFP_WAIT;
  task_struct* cur = get_current();
  unsigned long pages_reclaimed = 0;
  unsigned long did_some_progress = 0;
  int alloc_flags;
  page* pg;
restart:
  if (!(gfp_mask & __GFP_NO_KSWAPD)) wake_all_kswapd(order, zl, high_zoneidx, zone_idx(preferred_zone));
  alloc_flags = gfp_to_alloc_flags(gfp_mask);
rebalance:
  pg = get_page_from_freelist(gfp_mask, order, zl, high_zoneidx, alloc_flags & ~ALLOC_NO_WATERMARKS, preferred_zone,
                              migratetype);
  if (pg) return pg;
  if (alloc_flags & ALLOC_NO_WATERMARKS) {
    for (;;) {
      pg = get_page_from_freelist(gfp_mask, order, node_zonelist(0, gfp_mask), high_zoneidx, ALLOC_NO_WATERMARKS,
                                  preferred_zone, migratetype);
      if (pg) return pg;
      if (!(gfp_mask & __GFP_NOFAIL)) break;
      wait_iff_congested(preferred_zone, BLK_RW_ASYNC, HZ / 50);
    }
  }
  if (!wait) goto nopage;
  // A reclaimer's own allocations must not recurse into reclaim, and a
  // task chosen to die has had the reserves already.
  if (cur->flags & TASK_F_MEMALLOC) goto nopage;
  if (test_tsk_thread_flag(cur, TIF_MEMDIE) && !(gfp_mask & __GFP_NOFAIL)) goto nopage;

  pg = __alloc_pages_direct_reclaim(gfp_mask, order, zl, high_zoneidx, nodemask, alloc_flags, preferred_zone,
                                    migratetype, &did_some_progress);
  if (pg) return pg;
  if (!did_some_progress && (gfp_mask & __GFP_FS) && !(gfp_mask & __GFP_NORETRY)) {
    if (oom_killer_disabled) goto nopage;
    if ((cur->flags & TASK_F_DUMPCORE) && !(gfp_mask & __GFP_NOFAIL)) goto nopage;
    pg = __alloc_pages_may_oom(gfp_mask, order, zl, high_zoneidx, nodemask, preferred_zone, migratetype);
    if (pg) return pg;
    if (!(gfp_mask & __GFP_NOFAIL) && order > PAGE_ALLOC_COSTLY_ORDER) goto nopage;
    goto restart;
  }
  pages_reclaimed += did_some_progress;
  if (should_alloc_retry(gfp_mask, order, pages_reclaimed)) {
    wait_iff_congested(preferred_zone, BLK_RW_ASYNC, HZ / 50);
    goto rebalance;
  }
nopage:
  warn_alloc_failed(gfp_mask, order, nullptr);
  return nullptr;
}

const char* const pageflag_names[NR_PAGEFLAGS] = {
    "locked",  "error",        "referenced", "uptodate",  "dirty",     "lru",          "active",
    "slab",    "owner_priv_1", "arch_1",     "reserved",  "private",   "private_2",    "writeback",
    "compound", "swapcache",   "mappedtodisk", "reclaim", "swapbacked", "unevictable", "mlocked",
};

}  // namespace

bool zone_watermark_ok(zone* z, unsigned int order, u32 mark, int classzone_idx, int alloc_flags) {
  s32 free = __atomic_load_n(&z->vm_stat[NR_FREE_PAGES], __ATOMIC_RELAXED);
  return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags, free < 0 ? 0 : free);
}

bool zone_watermark_ok_safe(zone* z, unsigned int order, u32 mark, int classzone_idx, int alloc_flags) {
  long free = static_cast<long>(zone_page_state(z, NR_FREE_PAGES));
  if (z->drift_mark && free < static_cast<long>(z->drift_mark))
    free = static_cast<long>(zone_page_state_snapshot(z, NR_FREE_PAGES));
  return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags, free);
}

bool gfp_pfmemalloc_allowed(gfp_t gfp_mask) { return gfp_to_alloc_flags(gfp_mask) & ALLOC_NO_WATERMARKS; }

page* __alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, zonelist* zl, const void* nodemask) {
  int high_zoneidx = gfp_zone(gfp_mask);
  int migratetype = allocflags_to_migratetype(gfp_mask);
  gfp_mask &= gfp_allowed_mask;
  if (!zl->_zonerefs[0].zone_) return nullptr;
  zone* preferred_zone;
  first_zones_zonelist(zl, high_zoneidx, nullptr, &preferred_zone);
  if (!preferred_zone) return nullptr;
  page* pg = get_page_from_freelist(gfp_mask | __GFP_HARDWALL, order, zl, high_zoneidx,
                                    ALLOC_WMARK_LOW | ALLOC_CPUSET, preferred_zone, migratetype);
  if (pg) return pg;
  if (get_current()->flags & TASK_F_MEMALLOC_NOIO) gfp_mask &= ~__GFP_IO;
  return __alloc_pages_slowpath(gfp_mask, order, zl, high_zoneidx, nodemask, preferred_zone, migratetype);
}

unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order) {
  page* pg = alloc_pages(gfp_mask, order);
  return pg ? reinterpret_cast<unsigned long>(page_address(pg)) : 0;
}

unsigned long get_zeroed_page(gfp_t gfp_mask) { return __get_free_pages(gfp_mask | __GFP_ZERO, 0); }

void free_hot_cold_page(page* pg, bool cold) {
  if (!free_pages_prepare(pg, 0)) return;
  zone* z = page_zone(pg);
  int migratetype = get_pageblock_migratetype(pg);
  pg->index = static_cast<u32>(migratetype);
  if (migratetype == MIGRATE_RESERVE) migratetype = MIGRATE_MOVABLE;
  {
    // The common case: room on this CPU's list.
    fastpath_irq_guard guard;
    per_cpu_pageset* pcp = &z->pageset[smp_processor_id()];
    if (pcp->count + 1 < pcp->high) {
      __count_vm_event(PGFREE);
      if (cold) list_add_tail(&pg->lru, &pcp->lists[migratetype]);
      else list_add(&pg->lru, &pcp->lists[migratetype]);
      pcp->count++;
      return;
    }
  }
  u32 flags = arch_local_irq_save();
  __count_vm_event(PGFREE);
  per_cpu_pageset* pcp = &z->pageset[smp_processor_id()];
  if (cold) list_add_tail(&pg->lru, &pcp->lists[migratetype]);
  else list_add(&pg->lru, &pcp->lists[migratetype]);
  pcp->count++;
  if (pcp->count >= pcp->high) {
    free_pcppages_bulk(z, pcp->batch, pcp);
    pcp->count -= pcp->batch;
  }
  arch_local_irq_restore(flags);
}

void __free_pages(page* pg, unsigned int order) {
  if (__atomic_sub_fetch(&pg->_count, 1, __ATOMIC_ACQ_REL) != 0) return;
  if (order == 0) free_hot_cold_page(pg, false);
  else __free_pages_ok(pg, order);
}

void free_pages(unsigned long addr, unsigned int order) {
  if (addr == 0) return;
  __free_pages(virt_to_page(reinterpret_cast<void*>(addr)), order);
}

void free_compound_page(page* pg) { __free_pages_ok(pg, compound_order(pg)); }

void free_hot_cold_page_list(list_head* list, bool cold) {
  while (!list_empty(list)) {
    page* pg = lru_to_page(list->next);
    list_del(&pg->lru);
    free_hot_cold_page(pg, cold);
  }
}

void split_page(page* pg, unsigned int order) {
  for (u32 i = 1; i < (1u << order); ++i) set_page_count(pg + i, 1);
}

void* alloc_pages_exact(size_t size, gfp_t gfp_mask) {
  u32 order = 0;
  while ((size_t{PAGE_SIZE} << order) < size) ++order;
  unsigned long addr = __get_free_pages(gfp_mask, order);
  if (!addr) return nullptr;
  unsigned long alloc_end = addr + (size_t{PAGE_SIZE} << order);
  unsigned long used = addr + PAGE_ALIGN(static_cast<u32>(size));
  split_page(virt_to_page(reinterpret_cast<void*>(addr)), order);
  for (; used < alloc_end; used += PAGE_SIZE) free_page(used);
  return reinterpret_cast<void*>(addr);
}

// The node is the only one: its zonelist is the one every allocation uses.
void* alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask) {
  (void)nid;
  return alloc_pages_exact(size, gfp_mask);
}

// Kernel-memory groups are not kept: these are the plain frees.
void __free_memcg_kmem_pages(page* pg, unsigned int order) { __free_pages(pg, order); }
void free_memcg_kmem_pages(unsigned long addr, unsigned int order) {
  if (addr) __free_memcg_kmem_pages(virt_to_page(reinterpret_cast<void*>(addr)), order);
}

void free_pages_exact(void* virt, size_t size) {
  unsigned long addr = reinterpret_cast<unsigned long>(virt);
  unsigned long end = addr + PAGE_ALIGN(static_cast<u32>(size));
  for (; addr < end; addr += PAGE_SIZE) free_page(addr);
}

u32 split_free_page(page* pg) {
  u32 order = page_private(pg);
  zone* z = page_zone(pg);
  if (!zone_watermark_ok(z, 0, low_wmark_pages(z) + (1u << order), 0, 0)) return 0;
  list_del(&pg->lru);
  z->free_area[order].nr_free--;
  rmv_page_order(pg);
  __mod_zone_page_state(z, NR_FREE_PAGES, -static_cast<int>(1u << order));
  if (order >= pageblock_order - 1) {
    page* endpage = pg + (1u << order) - 1;
    for (; pg < endpage; pg += pageblock_nr_pages) set_pageblock_migratetype(pg, MIGRATE_MOVABLE);
    pg = endpage - ((1u << order) - 1);
  }
  kernel_unpoison_pages(page_address(pg), size_t{PAGE_SIZE} << order);
  set_page_count(pg, 1);
  split_page(pg, order);
  return 1u << order;
}

void drain_local_pages(void*) {
  int cpu = smp_processor_id();
  for_each_populated_zone(z) {
    u32 flags = arch_local_irq_save();
    per_cpu_pageset* pcp = &z->pageset[cpu];
    if (pcp->count) {
      free_pcppages_bulk(z, pcp->count, pcp);
      pcp->count = 0;
    }
    arch_local_irq_restore(flags);
  }
}

namespace {
// The CPUs that held per-CPU pages at the last drain_all_pages.
cpumask cpus_with_pcps;
}  // namespace

// Only CPUs holding pages are interrupted; the others have nothing to give.
void drain_all_pages() {
  int cpu;
  for_each_online_cpu(cpu) {
    bool has_pcps = false;
    for_each_populated_zone(z) {
      if (z->pageset[cpu].count) {
        has_pcps = true;
        break;
      }
    }
    if (has_pcps) cpumask_set_cpu(cpu, &cpus_with_pcps);
    else cpumask_clear_cpu(cpu, &cpus_with_pcps);
  }
  on_each_cpu_mask(&cpus_with_pcps, drain_local_pages, nullptr, true);
}

u32 move_freepages(zone* z, page* start_page, page* end_page, int migratetype) {
  BUG_ON(page_zone(start_page) != page_zone(end_page));
  u32 pages_moved = 0;
  for (page* pg = start_page; pg <= end_page;) {
    if (!PageBuddy(pg)) {
      ++pg;
      continue;
    }
    u32 order = page_private(pg);
    list_move(&pg->lru, &z->free_area[order].free_list[migratetype]);
    pg->index = static_cast<u32>(migratetype);
    pg += 1u << order;
    pages_moved += 1u << order;
  }
  return pages_moved;
}

u32 move_freepages_block(zone* z, page* pg, int migratetype) {
  u32 start_pfn = page_to_pfn(pg) & ~(pageblock_nr_pages - 1);
  page* start_page = pfn_to_page(start_pfn);
  page* end_page = start_page + pageblock_nr_pages - 1;
  u32 end_pfn = start_pfn + pageblock_nr_pages - 1;
  if (start_pfn < z->zone_start_pfn) start_page = pg;
  if (end_pfn >= zone_end_pfn(z)) return 0;
  return move_freepages(z, start_page, end_page, migratetype);
}

void dump_page(page* pg) {
  printk(KERN_ALERT "page:%p count:%d mapcount:%d mapping:%p index:%#lx\n", static_cast<void*>(pg),
         page_count_raw(pg), page_mapcount(pg), pg->mapping, static_cast<unsigned long>(pg->index));
  char buf[256];
  int len = 0;
  u32 flags = pg->flags & ((1u << NR_PAGEFLAGS) - 1);
  u32 rest = flags;
  for (u32 bit = 0; bit < NR_PAGEFLAGS; ++bit) {
    if (!(flags & (1u << bit))) continue;
    len += scnprintf(buf + len, sizeof(buf) - static_cast<size_t>(len), "%s%s", len ? "|" : "", pageflag_names[bit]);
    rest &= ~(1u << bit);
  }
  if (rest) len += scnprintf(buf + len, sizeof(buf) - static_cast<size_t>(len), "%s%#lx", len ? "|" : "", static_cast<unsigned long>(rest));
  printk(KERN_ALERT "page flags: %#lx(%s)\n", static_cast<unsigned long>(pg->flags), buf);
}

void warn_alloc_failed(gfp_t gfp_mask, unsigned int order, const char* fmt, ...) {
  if ((gfp_mask & __GFP_NOWARN) || !nopage_ratelimit()) return;
  if (fmt) {
    va_list args;
    va_start(args, fmt);
    char msg[128];
    vscnprintf(msg, sizeof(msg), fmt, args);
    va_end(args);
    printk(KERN_WARNING "%s", msg);
  }
  printk(KERN_WARNING "%s: page allocation failure: order:%d, mode:0x%x\n", "swapper", order, gfp_mask);
  show_free_areas(0);
}

}  // namespace zelvo
