// Driving reclaim: the node's kswapd thread, which the allocator wakes when
// a zone falls below its low watermark and which works until the zones are
// above their high watermarks again, and direct reclaim, which an
// allocating task runs itself when the free lists fail it.
#include <zelvo/cpumask.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kthread.h>
#include <zelvo/oom.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/backing_dev.h>
#include <zelvo/shrinker.h>
#include <zelvo/swap.h>
#include <zelvo/timer.h>
#include <zelvo/vmstat.h>
#include <zelvo/wait.h>
#include <zelvo/writeback.h>

#include "internal.h"
#include "vmscan_internal.h"

namespace zelvo {

namespace {

// Pages scanned in a pass beyond this share of the goal wake the flushers.
constexpr unsigned long writeback_threshold(unsigned long nr_to_reclaim) { return nr_to_reclaim + nr_to_reclaim / 2; }

unsigned long free_pages_of(zone* z) { return zone_page_state(z, NR_FREE_PAGES); }

bool zone_balanced(zone* z, int order, unsigned long balance_gap, int classzone_idx) {
  return zone_watermark_ok_safe(z, static_cast<unsigned>(order), high_wmark_pages(z) + static_cast<u32>(balance_gap),
                                classzone_idx, 0);
}

// The reserves are fine while the Normal zone keeps half its min watermark.
// When they are not, kswapd is woken for the Normal zone.
bool pfmemalloc_watermark_ok(pglist_data* pgdat) {
  zone* z = &pgdat->node_zones[ZONE_NORMAL];
  bool ok = free_pages_of(z) > min_wmark_pages(z) / 2;
  if (!ok && waitqueue_active(&pgdat->kswapd_wait)) {
    pgdat->kswapd_zone = ZONE_NORMAL;
    wake_up_interruptible(&pgdat->kswapd_wait);
  }
  return ok;
}

// Sleeps on queue in state until cond() holds, state's signals arrive or
// timeout jiffies pass.
template <typename Cond>
void wait_on_queue(waitqueue_head* q, long state, s32 timeout, Cond cond) {
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  while (!cond()) {
    prepare_to_wait(q, &wait, state);
    if (cond() || signal_pending_state(state, get_current())) break;
    timeout = schedule_timeout(timeout);
    if (!timeout) break;
  }
  finish_wait(q, &wait);
}

// Direct reclaimers wait while kswapd restores the reserves, so that they
// do not eat into them. True when the task got a fatal signal meanwhile.
bool throttle_direct_reclaim(gfp_t gfp_mask, zonelist* zl) {
  task_struct* cur = get_current();
  if ((cur->flags & TASK_F_KTHREAD) || fatal_signal_pending(cur)) return false;
  zone* z;
  first_zones_zonelist(zl, gfp_zone(gfp_mask), nullptr, &z);
  if (!z) return false;
  pglist_data* pgdat = z->zone_pgdat;
  // Only kswapd restores the reserves and wakes the throttled tasks: with
  // it stopped, the wait would never end.
  if (!pgdat->kswapd_task) return false;
  if (pfmemalloc_watermark_ok(pgdat)) return false;
  count_vm_event(PGSCAN_DIRECT_THROTTLE);
  auto ok = [pgdat] { return pfmemalloc_watermark_ok(pgdat); };
  if (!(gfp_mask & __GFP_FS)) wait_on_queue(&pgdat->pfmemalloc_wait, TASK_INTERRUPTIBLE, HZ, ok);
  else wait_on_queue(&pgdat->pfmemalloc_wait, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT, ok);
  return fatal_signal_pending(cur);
}

// A zone whose lists have been scanned six times over since a page was
// last freed in it has nothing reclaim can take.
bool zone_reclaimable(zone* z) { return z->pages_scanned < zone_reclaimable_pages(z) * 6; }

// Whether no allowed zone may still give pages back. A zone counts as given
// up once scanned out, whether or not kswapd has marked it yet: kswapd may
// not run (stopped, or busy elsewhere), and a direct reclaimer that kept
// claiming progress on a zone with nothing left to take would loop in the
// allocator for ever instead of letting the out-of-memory killer act.
bool all_unreclaimable(zonelist* zl, int high_zoneidx) {
  zone* z;
  for (zoneref* ref = first_zones_zonelist(zl, high_zoneidx, nullptr, &z); z;
       ref = next_zones_zonelist(ref + 1, high_zoneidx, nullptr, &z)) {
    if (!populated_zone(z)) continue;
    if (!z->all_unreclaimable && zone_reclaimable(z)) return false;
  }
  return true;
}

unsigned long do_try_to_free_pages(zonelist* zl, scan_control* sc, shrink_control* shrink) {
  count_vm_event(ALLOCSTALL);
  unsigned long total_scanned = 0;
  task_struct* cur = get_current();
  for (sc->priority = DEF_PRIORITY; sc->priority >= 0; --sc->priority) {
    sc->nr_scanned = 0;
    int high_zoneidx = gfp_zone(sc->gfp_mask);
    zone* z;
    for (zoneref* ref = first_zones_zonelist(zl, high_zoneidx, nullptr, &z); z;
         ref = next_zones_zonelist(ref + 1, high_zoneidx, nullptr, &z)) {
      if (!populated_zone(z)) continue;
      if (z->all_unreclaimable && sc->priority != DEF_PRIORITY) continue;
      shrink_zone(z, sc);
    }
    unsigned long lru_pages = 0;
    for (zoneref* ref = first_zones_zonelist(zl, high_zoneidx, nullptr, &z); z;
         ref = next_zones_zonelist(ref + 1, high_zoneidx, nullptr, &z))
      lru_pages += zone_reclaimable_pages(z);
    shrink_slab(shrink, sc->nr_scanned, lru_pages);
    if (cur->reclaim_state) {
      sc->nr_reclaimed += cur->reclaim_state->reclaimed_slab;
      cur->reclaim_state->reclaimed_slab = 0;
    }
    total_scanned += sc->nr_scanned;
    if (sc->nr_reclaimed >= sc->nr_to_reclaim) break;
    if (sc->priority < DEF_PRIORITY - 2) sc->may_writepage = 1;
    // Scanning a lot for little: dirty pages are in the way. The flushers
    // write them (all of them in laptop mode, which saves up its writes).
    if (total_scanned > writeback_threshold(sc->nr_to_reclaim)) {
      wakeup_flusher_threads(laptop_mode ? 0 : static_cast<long>(total_scanned), WB_REASON_TRY_TO_FREE_PAGES);
      sc->may_writepage = 1;
    }
    if (sc->nr_scanned && sc->priority < DEF_PRIORITY - 2) {
      zone* preferred;
      first_zones_zonelist(zl, gfp_zone(sc->gfp_mask), nullptr, &preferred);
      if (preferred) wait_iff_congested(preferred, BLK_RW_ASYNC, HZ / 10);
    }
  }
  if (sc->nr_reclaimed) return sc->nr_reclaimed;
  if (oom_killer_disabled) return 0;
  // Nothing freed, but a zone that has not been given up may still yield.
  return all_unreclaimable(zl, gfp_zone(sc->gfp_mask)) ? 0 : 1;
}

// ---- kswapd ------------------------------------------------------------------------

// For order 0 every zone up to classzone_idx must be balanced (or given
// up); for higher orders the balanced zones must hold a quarter of them.
bool pgdat_balanced(pglist_data* pgdat, int order, int classzone_idx) {
  unsigned long managed = 0, balanced = 0;
  for (int i = 0; i <= classzone_idx; ++i) {
    zone* z = &pgdat->node_zones[i];
    if (!populated_zone(z)) continue;
    managed += z->managed_pages;
    if (z->all_unreclaimable || zone_balanced(z, order, 0, i)) {
      balanced += z->managed_pages;
    } else if (!order) {
      return false;
    }
  }
  return order ? balanced >= managed / 4 : true;
}

bool prepare_kswapd_sleep(pglist_data* pgdat, int order, long remaining, int classzone_idx) {
  if (remaining) return false;
  if (waitqueue_active(&pgdat->pfmemalloc_wait)) {
    wake_up_all(&pgdat->pfmemalloc_wait);
    return false;
  }
  return pgdat_balanced(pgdat, order, classzone_idx);
}

// Balances the node for order; returns the order it balanced for and sets
// *classzone_idx to the last zone it worked on.
int balance_pgdat(pglist_data* pgdat, int order, int* classzone_idx) {
  task_struct* cur = get_current();
  scan_control sc{};
  sc.gfp_mask = GFP_KERNEL;
  sc.may_unmap = 1;
  sc.may_swap = 1;
  sc.nr_to_reclaim = ~0ul;
  sc.order = order;
  shrink_control shrink{GFP_KERNEL, 0};
  int end_zone = 0;
  for (;;) {
    sc.priority = DEF_PRIORITY;
    sc.nr_reclaimed = 0;
    sc.may_writepage = !laptop_mode;
    count_vm_event(PAGEOUTRUN);
    bool balanced = false;
    do {
      end_zone = -1;
      for (int i = pgdat->nr_zones - 1; i >= 0; --i) {
        zone* z = &pgdat->node_zones[i];
        if (!populated_zone(z)) continue;
        if (z->all_unreclaimable && sc.priority != DEF_PRIORITY) continue;
        if (inactive_anon_is_low(z)) shrink_active_list(SWAP_CLUSTER_MAX, zone_lruvec(z), &sc, LRU_ACTIVE_ANON);
        if (!zone_balanced(z, order, 0, 0)) {
          end_zone = i;
          break;
        }
        zone_clear_flag(z, ZONE_CONGESTED);
      }
      if (end_zone < 0) {
        balanced = true;
        end_zone = 0;
        break;
      }
      unsigned long lru_pages = 0;
      for (int i = 0; i <= end_zone; ++i) lru_pages += zone_reclaimable_pages(&pgdat->node_zones[i]);
      // Upwards, the opposite of the allocator's search, so as not to chase
      // allocations into the lower zones.
      for (int i = 0; i <= end_zone; ++i) {
        zone* z = &pgdat->node_zones[i];
        if (!populated_zone(z)) continue;
        if (z->all_unreclaimable && sc.priority != DEF_PRIORITY) continue;
        sc.nr_scanned = 0;
        unsigned long gap = (z->managed_pages + 99) / 100;
        if (gap > low_wmark_pages(z)) gap = low_wmark_pages(z);
        if (!zone_balanced(z, order, gap, end_zone)) {
          shrink_zone(z, &sc);
          cur->reclaim_state->reclaimed_slab = 0;
          unsigned long nr_slab = shrink_slab(&shrink, sc.nr_scanned, lru_pages);
          sc.nr_reclaimed += cur->reclaim_state->reclaimed_slab;
          if (nr_slab == 0 && !zone_reclaimable(z)) z->all_unreclaimable = 1;
        }
        if (sc.priority < DEF_PRIORITY - 2) sc.may_writepage = 1;
        if (z->all_unreclaimable) {
          if (end_zone && end_zone == i) --end_zone;
          continue;
        }
        if (zone_balanced(z, order, 0, end_zone)) zone_clear_flag(z, ZONE_CONGESTED);
      }
      if (waitqueue_active(&pgdat->pfmemalloc_wait) && pfmemalloc_watermark_ok(pgdat))
        wake_up_all(&pgdat->pfmemalloc_wait);
      if (pgdat_balanced(pgdat, order, *classzone_idx)) {
        balanced = true;
        break;
      }
      // Enough for now: do not let the priority build up while
      // allocators free in parallel.
      if (sc.nr_reclaimed >= SWAP_CLUSTER_MAX) break;
    } while (--sc.priority >= 0);
    if (balanced) break;
    cond_resched();
    if (sc.nr_reclaimed < SWAP_CLUSTER_MAX) order = sc.order = 0;
  }
  *classzone_idx = end_zone;
  return order;
}

void kswapd_try_to_sleep(pglist_data* pgdat, int order, int classzone_idx) {
  if (kthread_should_stop()) return;
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
  long remaining = 0;
  if (prepare_kswapd_sleep(pgdat, order, remaining, classzone_idx)) {
    remaining = schedule_timeout(HZ / 10);
    finish_wait(&pgdat->kswapd_wait, &wait);
    prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
  }
  if (prepare_kswapd_sleep(pgdat, order, remaining, classzone_idx)) {
    // Exact free counts matter near the watermarks only while kswapd works.
    set_pgdat_percpu_threshold(pgdat, calculate_normal_threshold);
    if (!kthread_should_stop()) schedule();
    set_pgdat_percpu_threshold(pgdat, calculate_pressure_threshold);
  } else if (remaining) {
    count_vm_event(KSWAPD_LOW_WMARK_HIT_QUICKLY);
  } else {
    count_vm_event(KSWAPD_HIGH_WMARK_HIT_QUICKLY);
  }
  finish_wait(&pgdat->kswapd_wait, &wait);
}

int kswapd(void* p) {
  auto* pgdat = static_cast<pglist_data*>(p);
  task_struct* tsk = get_current();
  reclaim_state rs{0};
  if (__first_cpu(cpu_online_mask) < nr_cpu_ids) do_set_cpus_allowed(tsk, cpu_online_mask);
  tsk->reclaim_state = &rs;
  tsk->flags |= TASK_F_MEMALLOC | TASK_F_SWAPWRITE | TASK_F_KSWAPD;
  int order = 0, new_order = 0, balanced_order = 0;
  int classzone_idx = pgdat->nr_zones - 1, new_classzone_idx = classzone_idx, balanced_classzone_idx = classzone_idx;
  for (;;) {
    if (balanced_classzone_idx >= new_classzone_idx && balanced_order == new_order) {
      new_order = pgdat->kswapd_order;
      new_classzone_idx = pgdat->kswapd_zone;
      pgdat->kswapd_order = 0;
      pgdat->kswapd_zone = pgdat->nr_zones - 1;
    }
    if (order < new_order || classzone_idx > new_classzone_idx) {
      // A new request came while balancing: take it without sleeping.
      order = new_order;
      classzone_idx = new_classzone_idx;
    } else {
      kswapd_try_to_sleep(pgdat, balanced_order, balanced_classzone_idx);
      order = new_order = pgdat->kswapd_order;
      classzone_idx = new_classzone_idx = pgdat->kswapd_zone;
      pgdat->kswapd_order = 0;
      pgdat->kswapd_zone = pgdat->nr_zones - 1;
    }
    if (kthread_should_stop()) break;
    balanced_classzone_idx = classzone_idx;
    balanced_order = balance_pgdat(pgdat, order, &balanced_classzone_idx);
  }
  tsk->reclaim_state = nullptr;
  return 0;
}

}  // namespace

unsigned long try_to_free_pages(zonelist* zl, int order, gfp_t gfp_mask, const void* nodemask) {
  task_struct* cur = get_current();
  scan_control sc{};
  sc.gfp_mask = (cur->flags & TASK_F_MEMALLOC_NOIO) ? gfp_mask & ~__GFP_IO : gfp_mask;
  sc.may_writepage = !laptop_mode;
  sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
  sc.may_unmap = 1;
  sc.may_swap = 1;
  sc.order = order;
  sc.priority = DEF_PRIORITY;
  sc.nodemask = nodemask;
  shrink_control shrink{sc.gfp_mask, 0};
  // A task killed while throttled neither loops nor has another killed.
  if (throttle_direct_reclaim(gfp_mask, zl)) return 1;
  return do_try_to_free_pages(zl, &sc, &shrink);
}

void wakeup_kswapd(zone* z, int order, int classzone_idx) {
  if (!populated_zone(z)) return;
  pglist_data* pgdat = z->zone_pgdat;
  if (pgdat->kswapd_order < order) {
    pgdat->kswapd_order = order;
    if (pgdat->kswapd_zone > classzone_idx) pgdat->kswapd_zone = classzone_idx;
  }
  if (!waitqueue_active(&pgdat->kswapd_wait)) return;
  if (zone_watermark_ok_safe(z, static_cast<unsigned>(order), low_wmark_pages(z), 0, 0)) return;
  wake_up_interruptible(&pgdat->kswapd_wait);
}

int kswapd_run(int nid) {
  pglist_data* pgdat = NODE_DATA(nid);
  if (pgdat->kswapd_task) return 0;
  pgdat->kswapd_zone = pgdat->nr_zones - 1;
  task_struct* t = kthread_run(kswapd, pgdat, "kswapd%d", nid);
  if (IS_ERR(t)) {
    if (system_state == SYSTEM_BOOTING) panic("Failed to start kswapd on node %d\n", nid);
    printk(KERN_ERR "Failed to start kswapd on node %d\n", nid);
    pgdat->kswapd_task = nullptr;
    return static_cast<int>(PTR_ERR(t));
  }
  pgdat->kswapd_task = t;
  return 0;
}

void kswapd_stop(int nid) {
  pglist_data* pgdat = NODE_DATA(nid);
  if (pgdat->kswapd_task) {
    kthread_stop(pgdat->kswapd_task);
    pgdat->kswapd_task = nullptr;
  }
}

int kswapd_init() {
  swap_setup();
  kswapd_run(0);
  return 0;
}
device_initcall(kswapd_init);

}  // namespace zelvo
