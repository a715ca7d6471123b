// Page reclaim from one zone's LRU lists: how many pages of each list to
// look at, taking them off in batches, ageing active pages into the
// inactive lists, and deciding for each inactive page whether to keep,
// activate or free it. Mapped pages are aged and unmapped through the
// reverse map; anonymous pages go out to swap, clean file pages are
// dropped from their page cache.
#include <zelvo/backing_dev.h>
#include <zelvo/buffer_head.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm_inline.h>
#include <zelvo/pagemap.h>
#include <zelvo/printk.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>
#include <zelvo/spinlock.h>
#include <zelvo/swap.h>
#include <zelvo/swapfile.h>
#include <zelvo/writeback.h>
#include <zelvo/vmstat.h>

#include "internal.h"
#include "vmscan_internal.h"

namespace zelvo {

int vm_swappiness = 60;
u32 scan_unevictable_pages;

bool current_is_kswapd() { return get_current()->flags & TASK_F_KSWAPD; }

// A list's size with the per-CPU deltas summed in. Reclaim sizes its scans
// by it and gives a zone up by the same exact count: a page whose delta is
// not yet folded would otherwise never be scanned, even at priority 0, and
// kswapd would wait for ever for six times that page to be scanned.
unsigned long zone_lru_pages(zone* z, int lru) { return zone_page_state_snapshot(z, lru_counter(lru)); }

namespace {

enum page_references { PAGEREF_RECLAIM, PAGEREF_RECLAIM_CLEAN, PAGEREF_KEEP, PAGEREF_ACTIVATE };

zone_stat_item isolated_counter(int file) { return file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON; }

void count_reclaim_event(vm_event_item kswapd_item, vm_event_item direct_item, zone* z, u32 n) {
  count_zone_vm_events(current_is_kswapd() ? kswapd_item : direct_item, z, n);
}

bool inactive_file_is_low(zone* z) {
  return zone_lru_pages(z, LRU_INACTIVE_FILE) < zone_lru_pages(z, LRU_ACTIVE_FILE);
}

u32 isolate_mode(const scan_control* sc) {
  u32 mode = 0;
  if (!sc->may_unmap) mode |= ISOLATE_UNMAPPED;
  if (!sc->may_writepage) mode |= ISOLATE_CLEAN;
  return mode;
}

// Direct reclaimers wait while more pages of a type are isolated than
// remain inactive, so that many of them do not strip a list bare at once.
bool too_many_isolated(zone* z, int file, const scan_control* sc) {
  if (current_is_kswapd()) return false;
  unsigned long inactive = zone_lru_pages(z, file ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON);
  unsigned long isolated = zone_page_state(z, isolated_counter(file));
  if ((sc->gfp_mask & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS)) inactive >>= 3;
  return isolated > inactive;
}

// Puts the pages freed to zero aside on pages_to_free; the LRU lock held.
void release_listed_page(page* pg, lruvec* lv, int lru, zone* z, list_head* pages_to_free) {
  __clear_page_flag(pg, PG_lru);
  __clear_page_flag(pg, PG_active);
  del_page_from_lru_list(pg, lv, lru);
  if (PageCompound(pg)) {
    spin_unlock_irq(&z->lru_lock);
    get_compound_page_dtor(pg)(pg);
    spin_lock_irq(&z->lru_lock);
  } else {
    list_add(&pg->lru, pages_to_free);
  }
}

// Returns the survivors of a shrink to their lists (LRU lock held); the
// pages whose last reference went are left on page_list for freeing.
void putback_inactive_pages(lruvec* lv, zone* z, list_head* page_list) {
  list_head pages_to_free;
  INIT_LIST_HEAD(&pages_to_free);
  while (!list_empty(page_list)) {
    page* pg = lru_to_page(page_list->prev);
    BUG_ON(PageLRU(pg));
    list_del(&pg->lru);
    if (!page_evictable(pg)) {
      spin_unlock_irq(&z->lru_lock);
      putback_lru_page(pg);
      spin_lock_irq(&z->lru_lock);
      continue;
    }
    __set_page_flag(pg, PG_lru);
    int lru = page_lru(pg);
    add_page_to_lru_list(pg, lv, lru);
    if (is_active_lru(lru)) lv->recent_rotated[is_file_lru(lru)]++;
    if (put_page_testzero(pg)) release_listed_page(pg, lv, lru, z, &pages_to_free);
  }
  while (!list_empty(&pages_to_free)) list_move(pages_to_free.next, page_list);
}

void move_active_pages_to_lru(lruvec* lv, zone* z, list_head* list, list_head* pages_to_free, int lru) {
  u32 pgmoved = 0;
  while (!list_empty(list)) {
    page* pg = lru_to_page(list->prev);
    BUG_ON(PageLRU(pg));
    __set_page_flag(pg, PG_lru);
    list_del(&pg->lru);
    add_page_to_lru_list(pg, lv, lru);
    ++pgmoved;
    if (put_page_testzero(pg)) release_listed_page(pg, lv, lru, z, pages_to_free);
  }
  if (!is_active_lru(lru)) __count_vm_events(PGDEACTIVATE, pgmoved);
}

// A page used through its mappings since the last look is activated
// (anonymous pages, or pages used twice); used once, it gets a second
// round; unused, it is reclaimed (a file page only referenced through
// read() while still clean).
page_references page_check_references(page* pg) {
  u32 vm_flags = 0;
  int referenced_ptes = page_referenced(pg, 1, &vm_flags);
  bool referenced_page = __atomic_fetch_and(&pg->flags, ~(1u << PG_referenced), __ATOMIC_RELAXED) &
                         (1u << PG_referenced);
  if (vm_flags & VM_LOCKED) return PAGEREF_RECLAIM;
  if (referenced_ptes) {
    if (PageSwapBacked(pg)) return PAGEREF_ACTIVATE;
    set_page_flag(pg, PG_referenced);
    if (referenced_page || referenced_ptes > 1 || (vm_flags & VM_EXEC)) return PAGEREF_ACTIVATE;
    return PAGEREF_KEEP;
  }
  if (referenced_page && page_is_file_cache(pg)) return PAGEREF_RECLAIM_CLEAN;
  return PAGEREF_RECLAIM;
}

// Detaches a locked page that only its cache and the caller hold from its
// page cache or swap cache, leaving its count frozen at 0 for freeing;
// 1 if it did.
int __remove_mapping(address_space* mapping, page* pg) {
  spin_lock_irq(&mapping->tree_lock);
  s32 expected = 2;
  if (!__atomic_compare_exchange_n(&pg->_count, &expected, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
    spin_unlock_irq(&mapping->tree_lock);
    return 0;
  }
  if (PageDirty(pg)) {
    set_page_count(pg, 2);
    spin_unlock_irq(&mapping->tree_lock);
    return 0;
  }
  if (PageSwapCache(pg)) {
    swap_entry entry = page_swap_entry(pg);
    __delete_from_swap_cache(pg);
    spin_unlock_irq(&mapping->tree_lock);
    swapcache_free(entry, pg);
    return 1;
  }
  void (*freepage)(page*) = mapping->a_ops->freepage;
  __delete_from_page_cache(pg);
  spin_unlock_irq(&mapping->tree_lock);
  if (freepage) freepage(pg);
  return 1;
}

// The cache a page belongs to: its swap area's space for a swap-cache
// page, its file's mapping, or none for an anonymous page.
address_space* reclaim_mapping(page* pg) {
  if (PageSwapCache(pg)) return swap_address_space(page_swap_entry(pg));
  return page_mapping_cache(pg);
}

enum pageout_t { PAGE_KEEP, PAGE_ACTIVATE, PAGE_SUCCESS, PAGE_CLEAN };

// Only the caller's isolation reference and the cache's (and the buffers'
// if any): a page someone else holds is not worth writing to free it.
bool is_page_cache_freeable(page* pg) { return page_count_raw(pg) - (page_has_private(pg) ? 1 : 0) == 2; }

// A congested device is not given more writes from reclaim, unless the
// caller is one of the threads that must write whatever the queue's state.
bool may_write_to_queue(backing_dev_info* bdi) {
  if (get_current()->flags & TASK_F_SWAPWRITE) return true;
  return !bdi || !bdi_write_congested(bdi);
}

// Starts writing a dirty page out; the page lock is released unless
// PAGE_KEEP or PAGE_ACTIVATE.
pageout_t pageout(page* pg, address_space* mapping) {
  if (!is_page_cache_freeable(pg)) return PAGE_KEEP;
  if (!mapping) {
    // Truncated while its buffers were dirty: only the buffers hold it.
    if (page_has_private(pg) && try_to_free_buffers(pg)) {
      clear_page_flag(pg, PG_dirty);
      printk("%s: orphaned page\n", "pageout");
      return PAGE_CLEAN;
    }
    return PAGE_KEEP;
  }
  if (!mapping->a_ops->writepage) return PAGE_ACTIVATE;
  if (!may_write_to_queue(mapping->bdi)) return PAGE_KEEP;
  if (!clear_page_dirty_for_io(pg)) return PAGE_CLEAN;
  writeback_control wbc = {};
  wbc.sync_mode = WB_SYNC_NONE;
  wbc.nr_to_write = 32;
  wbc.range_end = ~0ull >> 1;
  wbc.for_reclaim = 1;
  set_page_flag(pg, PG_reclaim);
  int res = mapping->a_ops->writepage(pg, &wbc);
  if (res < 0) {
    // Recorded for the next fsync or close, if the page still belongs to
    // the cache written (a swap-cache page's is its area's space).
    lock_page(pg);
    if (reclaim_mapping(pg) == mapping) mapping_set_error(mapping, res);
    unlock_page(pg);
  }
  if (res == AOP_WRITEPAGE_ACTIVATE) {
    clear_page_flag(pg, PG_reclaim);
    return PAGE_ACTIVATE;
  }
  if (!PageWriteback(pg)) clear_page_flag(pg, PG_reclaim);
  inc_zone_page_state(pg, NR_VMSCAN_WRITE);
  return PAGE_SUCCESS;
}

// A dirty file page is the flushers' to write: kswapd writes one itself
// only once the pressure has built up.
bool reclaim_writes_file_pages(const scan_control* sc) {
  return current_is_kswapd() && sc->priority < DEF_PRIORITY - 2;
}

}  // namespace

// The per-page decisions; the pages kept stay on page_list, the freed
// count is returned.
unsigned long shrink_page_list(list_head* page_list, zone* z, scan_control* sc, u32 ttu_flags,
                               unsigned long* ret_nr_dirty, unsigned long* ret_nr_writeback, bool force_reclaim) {
  list_head ret_pages, free_pages;
  INIT_LIST_HEAD(&ret_pages);
  INIT_LIST_HEAD(&free_pages);
  unsigned long nr_reclaimed = 0, nr_dirty = 0, nr_congested = 0, nr_writeback = 0;
  u32 pgactivate = 0;
  while (!list_empty(page_list)) {
    cond_resched();
    page* pg = lru_to_page(page_list->prev);
    address_space* mapping;
    bool may_enter_fs;
    page_references references;
    list_del(&pg->lru);
    if (!trylock_page(pg)) goto keep;
    sc->nr_scanned++;
    if (!page_evictable(pg)) goto cull_mlocked;
    if (!sc->may_unmap && page_mapped(pg)) goto keep_locked;
    if (page_mapped(pg) || PageSwapCache(pg)) sc->nr_scanned++;
    may_enter_fs = (sc->gfp_mask & __GFP_FS) || (PageSwapCache(pg) && (sc->gfp_mask & __GFP_IO));
    if (test_page_flag(pg, PG_writeback)) {
      set_page_flag(pg, PG_reclaim);
      ++nr_writeback;
      goto keep_locked;
    }
    references = force_reclaim ? PAGEREF_RECLAIM_CLEAN : page_check_references(pg);
    switch (references) {
      case PAGEREF_ACTIVATE:
        goto activate_locked;
      case PAGEREF_KEEP:
        goto keep_locked;
      case PAGEREF_RECLAIM:
      case PAGEREF_RECLAIM_CLEAN:
        break;
    }
    // An anonymous page needs a swap slot before it can go.
    if (PageAnon(pg) && !PageSwapCache(pg)) {
      if (!(sc->gfp_mask & __GFP_IO)) goto keep_locked;
      if (!add_to_swap(pg)) goto activate_locked;
      may_enter_fs = true;
    }
    mapping = reclaim_mapping(pg);
    if (page_mapped(pg) && mapping) {
      switch (try_to_unmap(pg, ttu_flags)) {
        case SWAP_FAIL:
          goto activate_locked;
        case SWAP_AGAIN:
          goto keep_locked;
        case SWAP_MLOCK:
          goto cull_mlocked;
        default:
          break;
      }
    }
    if (test_page_flag(pg, PG_dirty)) {
      ++nr_dirty;
      if (page_is_file_cache(pg) && !reclaim_writes_file_pages(sc)) {
        // Freed as soon as its writeback ends.
        inc_zone_page_state(pg, NR_VMSCAN_IMMEDIATE);
        set_page_flag(pg, PG_reclaim);
        goto keep_locked;
      }
      if (references == PAGEREF_RECLAIM_CLEAN || !may_enter_fs || !sc->may_writepage) goto keep_locked;
      switch (pageout(pg, mapping)) {
        case PAGE_KEEP:
          ++nr_congested;
          goto keep_locked;
        case PAGE_ACTIVATE:
          goto activate_locked;
        case PAGE_SUCCESS:
          if (PageWriteback(pg) || PageDirty(pg)) goto keep;
          // Written synchronously: free it if it is still ours to free.
          if (!trylock_page(pg)) goto keep;
          if (PageDirty(pg) || PageWriteback(pg)) goto keep_locked;
          mapping = reclaim_mapping(pg);
          break;
        case PAGE_CLEAN:
          break;
      }
    }
    if (page_has_private(pg)) {
      if (!try_to_release_page(pg, sc->gfp_mask)) goto activate_locked;
      if (!mapping && page_count_raw(pg) == 1) {
        unlock_page(pg);
        if (put_page_testzero(pg)) goto free_it;
        nr_reclaimed++;
        continue;
      }
    }
    if (!mapping || !__remove_mapping(mapping, pg)) goto keep_locked;
    __clear_page_flag(pg, PG_locked);
  free_it:
    nr_reclaimed++;
    list_add(&pg->lru, &free_pages);
    continue;

  cull_mlocked:
    if (PageSwapCache(pg)) try_to_free_swap(pg);
    unlock_page(pg);
    putback_lru_page(pg);
    continue;

  activate_locked:
    if (PageSwapCache(pg) && vm_swap_full()) try_to_free_swap(pg);
    set_page_flag(pg, PG_active);
    ++pgactivate;
  keep_locked:
    unlock_page(pg);
  keep:
    list_add(&pg->lru, &ret_pages);
  }
  // Every dirty page met stayed for want of a queue that would take it:
  // reclaim waits on congestion in this zone from now on.
  if (nr_dirty && nr_dirty == nr_congested) zone_set_flag(z, ZONE_CONGESTED);
  free_hot_cold_page_list(&free_pages, true);
  while (!list_empty(&ret_pages)) list_move(ret_pages.next, page_list);
  __count_vm_events(PGACTIVATE, pgactivate);
  *ret_nr_dirty += nr_dirty;
  *ret_nr_writeback += nr_writeback;
  return nr_reclaimed;
}

// Frees the clean file pages of a list of isolated pages at once, mapped
// or recently used ones too, for a caller that needs their frames; the
// other pages and those that could not be freed stay on the list.
unsigned long reclaim_clean_pages_from_list(zone* z, list_head* page_list) {
  scan_control sc{};
  sc.gfp_mask = GFP_KERNEL;
  sc.priority = DEF_PRIORITY;
  sc.may_unmap = 1;
  list_head clean_pages;
  INIT_LIST_HEAD(&clean_pages);
  for (list_head *pos = page_list->next, *next = pos->next; pos != page_list; pos = next, next = pos->next) {
    page* pg = lru_to_page(pos);
    if (!page_is_file_cache(pg) || PageDirty(pg)) continue;
    clear_page_flag(pg, PG_active);
    list_move(&pg->lru, &clean_pages);
  }
  unsigned long dummy_dirty = 0, dummy_writeback = 0;
  unsigned long freed = shrink_page_list(&clean_pages, z, &sc, TTU_UNMAP | TTU_IGNORE_ACCESS, &dummy_dirty,
                                         &dummy_writeback, true);
  list_splice_init(&clean_pages, page_list);
  mod_zone_page_state(z, NR_ISOLATED_FILE, -static_cast<int>(freed));
  return freed;
}

namespace {

unsigned long shrink_list(lru_list lru, unsigned long nr_to_scan, lruvec* lv, scan_control* sc, zone* z) {
  if (is_active_lru(lru)) {
    if (lru == LRU_ACTIVE_FILE ? inactive_file_is_low(z) : inactive_anon_is_low(z))
      shrink_active_list(nr_to_scan, lv, sc, lru);
    return 0;
  }
  return shrink_inactive_list(nr_to_scan, lv, sc, lru);
}

enum scan_balance { SCAN_EQUAL, SCAN_FRACT, SCAN_ANON, SCAN_FILE };

// How many pages of each evictable list this pass looks at.
void get_scan_count(zone* z, lruvec* lv, scan_control* sc, unsigned long nr[NR_EVICTABLE_LRU_LISTS]) {
  bool force_scan = current_is_kswapd() && z->all_unreclaimable;
  unsigned long anon = zone_lru_pages(z, LRU_ACTIVE_ANON) + zone_lru_pages(z, LRU_INACTIVE_ANON);
  unsigned long file = zone_lru_pages(z, LRU_ACTIVE_FILE) + zone_lru_pages(z, LRU_INACTIVE_FILE);
  u64 ap = 0, fp = 0, denominator = 1;
  scan_balance balance;
  if (!sc->may_swap || get_nr_swap_pages() <= 0) {
    balance = SCAN_FILE;
  } else if (!sc->priority && vm_swappiness) {
    balance = SCAN_EQUAL;
  } else if (file + zone_page_state(z, NR_FREE_PAGES) <= high_wmark_pages(z)) {
    balance = SCAN_ANON;
  } else if (!inactive_file_is_low(z)) {
    balance = SCAN_FILE;
  } else {
    balance = SCAN_FRACT;
    unsigned long anon_prio = static_cast<unsigned long>(vm_swappiness);
    unsigned long file_prio = 200 - anon_prio;
    spin_lock_irq(&z->lru_lock);
    if (lv->recent_scanned[0] > anon / 4) {
      lv->recent_scanned[0] /= 2;
      lv->recent_rotated[0] /= 2;
    }
    if (lv->recent_scanned[1] > file / 4) {
      lv->recent_scanned[1] /= 2;
      lv->recent_rotated[1] /= 2;
    }
    ap = anon_prio * (lv->recent_scanned[0] + 1) / (lv->recent_rotated[0] + 1);
    fp = file_prio * (lv->recent_scanned[1] + 1) / (lv->recent_rotated[1] + 1);
    spin_unlock_irq(&z->lru_lock);
    denominator = ap + fp + 1;
  }
  for (int lru = 0; lru < NR_EVICTABLE_LRU_LISTS; ++lru) {
    int file_lru = is_file_lru(lru);
    unsigned long size = zone_lru_pages(z, lru);
    unsigned long scan = size >> sc->priority;
    if (!scan && force_scan) scan = size < SWAP_CLUSTER_MAX ? size : SWAP_CLUSTER_MAX;
    switch (balance) {
      case SCAN_EQUAL:
        break;
      case SCAN_FRACT:
        scan = static_cast<unsigned long>(static_cast<u64>(scan) * (file_lru ? fp : ap) / denominator);
        break;
      case SCAN_FILE:
      case SCAN_ANON:
        if ((balance == SCAN_FILE) != static_cast<bool>(file_lru)) scan = 0;
        break;
    }
    nr[lru] = scan;
  }
}

}  // namespace

bool inactive_anon_is_low(zone* z) {
  if (!total_swap_pages) return false;
  return zone_lru_pages(z, LRU_INACTIVE_ANON) * z->inactive_ratio < zone_lru_pages(z, LRU_ACTIVE_ANON);
}

int page_evictable(page* pg) { return !test_page_flag(pg, PG_mlocked); }

int __isolate_lru_page(page* pg, u32 mode) {
  if (!PageLRU(pg)) return -EINVAL;
  if (test_page_flag(pg, PG_unevictable) && !(mode & ISOLATE_UNEVICTABLE)) return -EINVAL;
  if (mode & (ISOLATE_CLEAN | ISOLATE_ASYNC_MIGRATE)) {
    if (test_page_flag(pg, PG_writeback)) return -EBUSY;
    if (test_page_flag(pg, PG_dirty)) {
      if (mode & ISOLATE_CLEAN) return -EBUSY;
      // No mapping has a migratepage operation yet.
      if (pg->mapping && !PageAnon(pg)) return -EBUSY;
    }
  }
  if ((mode & ISOLATE_UNMAPPED) && page_mapped(pg)) return -EBUSY;
  if (!get_page_unless_zero(pg)) return -EBUSY;
  __clear_page_flag(pg, PG_lru);
  return 0;
}

unsigned long isolate_lru_pages(unsigned long nr_to_scan, lruvec* lv, list_head* dst, unsigned long* nr_scanned,
                                scan_control*, u32 mode, lru_list lru) {
  list_head* src = &lv->lists[lru];
  unsigned long nr_taken = 0, scan = 0;
  for (; scan < nr_to_scan && !list_empty(src); ++scan) {
    page* pg = lru_to_page(src->prev);
    switch (__isolate_lru_page(pg, mode)) {
      case 0:
        ++nr_taken;
        list_move(&pg->lru, dst);
        break;
      case -EBUSY:
        list_move(&pg->lru, src);
        break;
      default:
        BUG();
    }
  }
  *nr_scanned = scan;
  return nr_taken;
}

int isolate_lru_page(page* pg) {
  if (!PageLRU(pg)) return -EBUSY;
  zone* z = page_zone(pg);
  int ret = -EBUSY;
  spin_lock_irq(&z->lru_lock);
  if (PageLRU(pg)) {
    int lru = page_lru(pg);
    get_page(pg);
    __clear_page_flag(pg, PG_lru);
    del_page_from_lru_list(pg, zone_lruvec(z), lru);
    ret = 0;
  }
  spin_unlock_irq(&z->lru_lock);
  return ret;
}

void putback_lru_page(page* pg) {
  bool was_unevictable = test_page_flag(pg, PG_unevictable);
  for (;;) {
    lru_list lru;
    clear_page_flag(pg, PG_unevictable);
    bool active = test_page_flag(pg, PG_active);
    clear_page_flag(pg, PG_active);
    if (page_evictable(pg)) {
      lru = static_cast<lru_list>(page_lru_base_type(pg) + (active ? LRU_ACTIVE : 0));
      lru_cache_add_lru(pg, lru);
    } else {
      lru = LRU_UNEVICTABLE;
      add_page_to_unevictable_list(pg);
      __atomic_thread_fence(__ATOMIC_SEQ_CST);
      // A munlock that did not see the page on the list must not strand it.
      if (page_evictable(pg)) {
        if (!isolate_lru_page(pg)) {
          put_page(pg);
          continue;
        }
        // Failing that, another path took it off the list and owns it.
      }
    }
    if (was_unevictable && lru != LRU_UNEVICTABLE) count_vm_event(UNEVICTABLE_PGRESCUED);
    else if (!was_unevictable && lru == LRU_UNEVICTABLE) count_vm_event(UNEVICTABLE_PGCULLED);
    break;
  }
  put_page(pg);
}

void check_move_unevictable_pages(page** pages, int nr_pages) {
  zone* locked = nullptr;
  u32 pgrescued = 0;
  for (int i = 0; i < nr_pages; ++i) {
    page* pg = pages[i];
    zone* z = page_zone(pg);
    if (z != locked) {
      if (locked) spin_unlock_irq(&locked->lru_lock);
      locked = z;
      spin_lock_irq(&z->lru_lock);
    }
    if (!PageLRU(pg) || !test_page_flag(pg, PG_unevictable)) continue;
    if (page_evictable(pg)) {
      lru_list lru = page_lru_base_type(pg);
      __clear_page_flag(pg, PG_unevictable);
      del_page_from_lru_list(pg, zone_lruvec(z), LRU_UNEVICTABLE);
      add_page_to_lru_list(pg, zone_lruvec(z), lru);
      ++pgrescued;
    }
  }
  if (locked) {
    __count_vm_events(UNEVICTABLE_PGRESCUED, pgrescued);
    __count_vm_events(UNEVICTABLE_PGSCANNED, static_cast<u32>(nr_pages));
    spin_unlock_irq(&locked->lru_lock);
  }
}

unsigned long shrink_inactive_list(unsigned long nr_to_scan, lruvec* lv, scan_control* sc, lru_list lru) {
  zone* z = container_of(lv, zone, lruvec);
  int file = is_file_lru(lru);
  while (too_many_isolated(z, file, sc)) {
    congestion_wait(BLK_RW_ASYNC, HZ / 10);
    // A dying task claims progress so that it can exit.
    if (fatal_signal_pending(get_current())) return SWAP_CLUSTER_MAX;
  }
  lru_add_drain();
  list_head page_list;
  INIT_LIST_HEAD(&page_list);
  unsigned long nr_scanned;
  spin_lock_irq(&z->lru_lock);
  unsigned long nr_taken = isolate_lru_pages(nr_to_scan, lv, &page_list, &nr_scanned, sc, isolate_mode(sc), lru);
  __mod_zone_page_state(z, lru_counter(lru), -static_cast<int>(nr_taken));
  __mod_zone_page_state(z, isolated_counter(file), static_cast<int>(nr_taken));
  z->pages_scanned += static_cast<u32>(nr_scanned);
  count_reclaim_event(PGSCAN_KSWAPD_NORMAL, PGSCAN_DIRECT_NORMAL, z, static_cast<u32>(nr_scanned));
  spin_unlock_irq(&z->lru_lock);
  if (nr_taken == 0) return 0;

  unsigned long nr_dirty = 0, nr_writeback = 0;
  unsigned long nr_reclaimed = shrink_page_list(&page_list, z, sc, TTU_UNMAP, &nr_dirty, &nr_writeback, false);

  spin_lock_irq(&z->lru_lock);
  lv->recent_scanned[file] += nr_taken;
  count_reclaim_event(PGSTEAL_KSWAPD_NORMAL, PGSTEAL_DIRECT_NORMAL, z, static_cast<u32>(nr_reclaimed));
  putback_inactive_pages(lv, z, &page_list);
  __mod_zone_page_state(z, isolated_counter(file), -static_cast<int>(nr_taken));
  spin_unlock_irq(&z->lru_lock);
  free_hot_cold_page_list(&page_list, true);

  // Pages under writeback throttle the caller when they make up a share of
  // the batch that grows as the priority drops.
  if (nr_writeback && nr_writeback >= (nr_taken >> (DEF_PRIORITY - sc->priority)))
    wait_iff_congested(z, BLK_RW_ASYNC, HZ / 10);
  return nr_reclaimed;
}

void shrink_active_list(unsigned long nr_to_scan, lruvec* lv, scan_control* sc, lru_list lru) {
  zone* z = container_of(lv, zone, lruvec);
  int file = is_file_lru(lru);
  list_head l_hold, l_active, l_inactive;
  INIT_LIST_HEAD(&l_hold);
  INIT_LIST_HEAD(&l_active);
  INIT_LIST_HEAD(&l_inactive);
  lru_add_drain();
  unsigned long nr_scanned;
  spin_lock_irq(&z->lru_lock);
  unsigned long nr_taken = isolate_lru_pages(nr_to_scan, lv, &l_hold, &nr_scanned, sc, isolate_mode(sc), lru);
  z->pages_scanned += static_cast<u32>(nr_scanned);
  lv->recent_scanned[file] += nr_taken;
  count_zone_vm_events(PGREFILL_NORMAL, z, static_cast<u32>(nr_scanned));
  __mod_zone_page_state(z, lru_counter(lru), -static_cast<int>(nr_taken));
  __mod_zone_page_state(z, isolated_counter(file), static_cast<int>(nr_taken));
  spin_unlock_irq(&z->lru_lock);

  // Referenced pages count as rotated; only referenced executable file
  // pages stay active, every other page goes to the inactive list.
  unsigned long nr_rotated = 0;
  while (!list_empty(&l_hold)) {
    cond_resched();
    page* pg = lru_to_page(l_hold.prev);
    list_del(&pg->lru);
    if (!page_evictable(pg)) {
      putback_lru_page(pg);
      continue;
    }
    u32 vm_flags;
    if (page_referenced(pg, 0, &vm_flags)) {
      ++nr_rotated;
      if ((vm_flags & VM_EXEC) && page_is_file_cache(pg)) {
        list_add(&pg->lru, &l_active);
        continue;
      }
    }
    clear_page_flag(pg, PG_active);
    list_add(&pg->lru, &l_inactive);
  }

  spin_lock_irq(&z->lru_lock);
  lv->recent_rotated[file] += nr_rotated;
  int base = file ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON;
  move_active_pages_to_lru(lv, z, &l_active, &l_hold, base + LRU_ACTIVE);
  move_active_pages_to_lru(lv, z, &l_inactive, &l_hold, base);
  __mod_zone_page_state(z, isolated_counter(file), -static_cast<int>(nr_taken));
  spin_unlock_irq(&z->lru_lock);
  free_hot_cold_page_list(&l_hold, true);
}

void shrink_zone(zone* z, scan_control* sc) {
  lruvec* lv = zone_lruvec(z);
  unsigned long nr[NR_EVICTABLE_LRU_LISTS];
  get_scan_count(z, lv, sc, nr);
  unsigned long nr_reclaimed = 0;
  while (nr[LRU_INACTIVE_ANON] || nr[LRU_INACTIVE_FILE] || nr[LRU_ACTIVE_FILE]) {
    for (int lru = 0; lru < NR_EVICTABLE_LRU_LISTS; ++lru) {
      if (!nr[lru]) continue;
      unsigned long n = nr[lru] < SWAP_CLUSTER_MAX ? nr[lru] : SWAP_CLUSTER_MAX;
      nr[lru] -= n;
      nr_reclaimed += shrink_list(static_cast<lru_list>(lru), n, lv, sc, z);
    }
    // At the gentlest priority the counts are small: use them up.
    if (nr_reclaimed >= sc->nr_to_reclaim && sc->priority < DEF_PRIORITY) break;
  }
  sc->nr_reclaimed += nr_reclaimed;
  // Keep the anon lists aged even when only file pages were scanned.
  if (total_swap_pages && inactive_anon_is_low(z)) shrink_active_list(SWAP_CLUSTER_MAX, lv, sc, LRU_ACTIVE_ANON);
  throttle_vm_writeout(sc->gfp_mask);
}

// Exact counts, the per-CPU deltas summed in: kswapd gives a zone up when
// it has scanned six times this many pages, and a delta not yet folded
// into an empty list's counter would leave a page to scan that is not
// there, so that kswapd never gave the zone up.
unsigned long zone_reclaimable_pages(zone* z) {
  unsigned long nr =
      zone_page_state_snapshot(z, NR_ACTIVE_FILE) + zone_page_state_snapshot(z, NR_INACTIVE_FILE);
  if (get_nr_swap_pages() > 0)
    nr += zone_page_state_snapshot(z, NR_ACTIVE_ANON) + zone_page_state_snapshot(z, NR_INACTIVE_ANON);
  return nr;
}

unsigned long global_reclaimable_pages() {
  unsigned long nr = global_page_state(NR_ACTIVE_FILE) + global_page_state(NR_INACTIVE_FILE);
  if (get_nr_swap_pages() > 0) nr += global_page_state(NR_ACTIVE_ANON) + global_page_state(NR_INACTIVE_ANON);
  return nr;
}

}  // namespace zelvo
