// The LRU lists: pages join, leave and move between their zone's lists in
// per-CPU batches, so that the zone's LRU lock is taken once per run of
// pages of one zone rather than once per page. Also the rules for dropping
// page references, which take a freed page off its list first.
#include <asm/irqflags.h>
#include <zelvo/bug.h>
#include <zelvo/cpumask.h>
#include <zelvo/mm.h>
#include <zelvo/mm_inline.h>
#include <zelvo/pagemap.h>
#include <zelvo/rmap.h>
#include <zelvo/smp.h>
#include <zelvo/spinlock.h>
#include <zelvo/swap.h>
#include <zelvo/swapfile.h>
#include <zelvo/vmstat.h>
#include <zelvo/workqueue.h>

#include "internal.h"

namespace zelvo {

int page_cluster;

namespace {

// Each CPU's batches, touched only by that CPU (the rotate batch with
// interrupts off, since writeback completion fills it): pages to add, one
// batch per target list; pages to move to the inactive tail; to deactivate;
// to activate.
pagevec lru_add_pvecs[NR_CPUS][NR_LRU_LISTS];
pagevec lru_rotate_pvecs[NR_CPUS];
pagevec lru_deactivate_pvecs[NR_CPUS];
pagevec activate_page_pvecs[NR_CPUS];

using move_fn = void (*)(page* pg, lruvec* lv, void* arg);

// Takes the LRU lock of each page's zone in turn, switching only when the
// zone changes, applies step, then drops the batch's references.
void pagevec_lru_move_fn(pagevec* pvec, move_fn step, void* arg) {
  zone* locked = nullptr;
  u32 flags = 0;
  for (unsigned i = 0; i < pagevec_count(pvec); ++i) {
    page* pg = pvec->pages[i];
    zone* z = page_zone(pg);
    if (z != locked) {
      if (locked) spin_unlock_irqrestore(&locked->lru_lock, flags);
      locked = z;
      flags = spin_lock_irqsave(&z->lru_lock);
    }
    step(pg, zone_lruvec(z), arg);
  }
  if (locked) spin_unlock_irqrestore(&locked->lru_lock, flags);
  release_pages(pvec->pages, static_cast<int>(pvec->nr), static_cast<int>(pvec->cold));
  pagevec_init(pvec, 0);
}

void update_page_reclaim_stat(lruvec* lv, int file, int rotated) {
  lv->recent_scanned[file]++;
  if (rotated) lv->recent_rotated[file]++;
}

void lru_add_step(page* pg, lruvec* lv, void* arg) {
  int lru = static_cast<int>(reinterpret_cast<uintptr_t>(arg));
  int file = is_file_lru(lru);
  int active = is_active_lru(lru);
  BUG_ON(PageLRU(pg));
  set_page_flag(pg, PG_lru);
  if (active) set_page_flag(pg, PG_active);
  add_page_to_lru_list(pg, lv, lru);
  update_page_reclaim_stat(lv, file, active);
}

void activate_step(page* pg, lruvec* lv, void*) {
  if (!PageLRU(pg) || test_page_flag(pg, PG_active) || test_page_flag(pg, PG_unevictable)) return;
  int file = page_is_file_cache(pg);
  int lru = page_lru_base_type(pg);
  del_page_from_lru_list(pg, lv, lru);
  set_page_flag(pg, PG_active);
  add_page_to_lru_list(pg, lv, lru + LRU_ACTIVE);
  __count_vm_event(PGACTIVATE);
  update_page_reclaim_stat(lv, file, 1);
}

// A page invalidation could not drop: to the inactive list, and to its
// tail unless writeback still has to finish (then reclaim rotates it when
// writeback ends).
void deactivate_step(page* pg, lruvec* lv, void*) {
  if (!PageLRU(pg) || test_page_flag(pg, PG_unevictable) || page_mapped(pg)) return;
  bool active = test_page_flag(pg, PG_active);
  int file = page_is_file_cache(pg);
  int lru = page_lru_base_type(pg);
  del_page_from_lru_list(pg, lv, lru + (active ? LRU_ACTIVE : 0));
  clear_page_flag(pg, PG_active);
  clear_page_flag(pg, PG_referenced);
  add_page_to_lru_list(pg, lv, lru);
  if (test_page_flag(pg, PG_writeback) || test_page_flag(pg, PG_dirty)) {
    set_page_flag(pg, PG_reclaim);
  } else {
    list_move_tail(&pg->lru, &lv->lists[lru]);
    __count_vm_event(PGROTATED);
  }
  if (active) __count_vm_event(PGDEACTIVATE);
  update_page_reclaim_stat(lv, file, 0);
}

void move_tail_step(page* pg, lruvec* lv, void* arg) {
  if (!PageLRU(pg) || test_page_flag(pg, PG_active) || test_page_flag(pg, PG_unevictable)) return;
  list_move_tail(&pg->lru, &lv->lists[page_lru_base_type(pg)]);
  ++*static_cast<u32*>(arg);
}

void pagevec_move_tail(pagevec* pvec) {
  u32 moved = 0;
  pagevec_lru_move_fn(pvec, move_tail_step, &moved);
  __count_vm_events(PGROTATED, moved);
}

// Takes a page whose last reference is gone off its LRU list.
void __page_cache_release(page* pg) {
  if (!PageLRU(pg)) return;
  zone* z = page_zone(pg);
  u32 flags = spin_lock_irqsave(&z->lru_lock);
  BUG_ON(!PageLRU(pg));
  __clear_page_flag(pg, PG_lru);
  del_page_from_lru_list(pg, zone_lruvec(z), page_off_lru(pg));
  spin_unlock_irqrestore(&z->lru_lock, flags);
}

void lru_add_drain_per_cpu(work_struct*) { lru_add_drain(); }

void __put_single_page(page* pg) {
  __page_cache_release(pg);
  free_hot_cold_page(pg, false);
}

void __put_compound_page(page* pg) {
  __page_cache_release(pg);
  get_compound_page_dtor(pg)(pg);
}

// The last reference on what may have stopped being a compound head.
void free_former_head(page* head) {
  if (PageHead(head)) __put_compound_page(head);
  else __put_single_page(head);
}

void put_single_page(page* pg) {
  if (put_page_testzero(pg)) __put_single_page(pg);
}

}  // namespace

bool __get_page_tail(page* pg) {
  page* head = compound_head(pg);
  if (head == pg || !get_page_unless_zero(head)) return false;
  if (PageTail(pg)) {
    __atomic_fetch_add(&pg->_mapcount, 1, __ATOMIC_RELAXED);
    return true;
  }
  // No longer a tail: the head reference is not the one asked for.
  if (put_page_testzero(head)) free_former_head(head);
  return false;
}

void put_compound_page(page* pg) {
  if (!PageTail(pg)) {
    if (put_page_testzero(pg)) free_former_head(pg);
    return;
  }
  page* head = compound_head(pg);
  if (head == pg || !get_page_unless_zero(head)) {
    put_single_page(pg);
    return;
  }
  if (!PageTail(pg)) {
    if (put_page_testzero(head)) __put_single_page(head);
    put_single_page(pg);
    return;
  }
  // The reference just taken keeps the head alive across the tail's unpin.
  put_page_testzero(head);
  __atomic_fetch_sub(&pg->_mapcount, 1, __ATOMIC_RELAXED);
  if (put_page_testzero(head)) free_former_head(head);
}

void lruvec_init(lruvec* lv) {
  for (list_head& l : lv->lists) INIT_LIST_HEAD(&l);
  lv->recent_rotated[0] = lv->recent_rotated[1] = 0;
  lv->recent_scanned[0] = lv->recent_scanned[1] = 0;
}

void __pagevec_lru_add(pagevec* pvec, lru_list lru) {
  pagevec_lru_move_fn(pvec, lru_add_step, reinterpret_cast<void*>(static_cast<uintptr_t>(lru)));
}

void __lru_cache_add(page* pg, lru_list lru) {
  get_page(pg);
  pagevec* pvec = &lru_add_pvecs[smp_processor_id()][lru];
  if (!pagevec_space(pvec)) __pagevec_lru_add(pvec, lru);
  pagevec_add(pvec, pg);
}

void lru_cache_add_lru(page* pg, lru_list lru) {
  if (test_page_flag(pg, PG_active)) clear_page_flag(pg, PG_active);
  else if (test_page_flag(pg, PG_unevictable)) clear_page_flag(pg, PG_unevictable);
  __lru_cache_add(pg, lru);
}

void add_page_to_unevictable_list(page* pg) {
  zone* z = page_zone(pg);
  spin_lock_irq(&z->lru_lock);
  set_page_flag(pg, PG_unevictable);
  set_page_flag(pg, PG_lru);
  add_page_to_lru_list(pg, zone_lruvec(z), LRU_UNEVICTABLE);
  spin_unlock_irq(&z->lru_lock);
}

void activate_page(page* pg) {
  if (!PageLRU(pg) || test_page_flag(pg, PG_active) || test_page_flag(pg, PG_unevictable)) return;
  pagevec* pvec = &activate_page_pvecs[smp_processor_id()];
  get_page(pg);
  if (!pagevec_add(pvec, pg)) pagevec_lru_move_fn(pvec, activate_step, nullptr);
}

void mark_page_accessed(page* pg) {
  if (!test_page_flag(pg, PG_active) && !test_page_flag(pg, PG_unevictable) &&
      test_page_flag(pg, PG_referenced) && PageLRU(pg)) {
    activate_page(pg);
    clear_page_flag(pg, PG_referenced);
  } else if (!test_page_flag(pg, PG_referenced)) {
    set_page_flag(pg, PG_referenced);
  }
}

void deactivate_page(page* pg) {
  if (test_page_flag(pg, PG_unevictable)) return;
  if (!get_page_unless_zero(pg)) return;
  pagevec* pvec = &lru_deactivate_pvecs[smp_processor_id()];
  if (!pagevec_add(pvec, pg)) pagevec_lru_move_fn(pvec, deactivate_step, nullptr);
}

void rotate_reclaimable_page(page* pg) {
  if (test_page_flag(pg, PG_locked) || test_page_flag(pg, PG_dirty) || test_page_flag(pg, PG_active) ||
      test_page_flag(pg, PG_unevictable) || !PageLRU(pg))
    return;
  get_page(pg);
  u32 flags = arch_local_irq_save();
  pagevec* pvec = &lru_rotate_pvecs[smp_processor_id()];
  if (!pagevec_add(pvec, pg)) pagevec_move_tail(pvec);
  arch_local_irq_restore(flags);
}

void lru_add_drain_cpu(int cpu) {
  pagevec* add = lru_add_pvecs[cpu];
  for (int lru = 0; lru < NR_LRU_LISTS; ++lru)
    if (pagevec_count(&add[lru])) __pagevec_lru_add(&add[lru], static_cast<lru_list>(lru));
  if (pagevec_count(&lru_rotate_pvecs[cpu])) {
    u32 flags = arch_local_irq_save();
    pagevec_move_tail(&lru_rotate_pvecs[cpu]);
    arch_local_irq_restore(flags);
  }
  pagevec* deactivate = &lru_deactivate_pvecs[cpu];
  if (pagevec_count(deactivate)) pagevec_lru_move_fn(deactivate, deactivate_step, nullptr);
  pagevec* activate = &activate_page_pvecs[cpu];
  if (pagevec_count(activate)) pagevec_lru_move_fn(activate, activate_step, nullptr);
}

void lru_add_drain() { lru_add_drain_cpu(smp_processor_id()); }

int lru_add_drain_all() { return schedule_on_each_cpu(lru_add_drain_per_cpu); }

void put_page(page* pg) {
  if (PageCompound(pg)) put_compound_page(pg);
  else put_single_page(pg);
}

void release_pages(page** pages, int nr, int cold) {
  list_head pages_to_free;
  INIT_LIST_HEAD(&pages_to_free);
  zone* locked = nullptr;
  u32 flags = 0;
  for (int i = 0; i < nr; ++i) {
    page* pg = pages[i];
    if (PageCompound(pg)) {
      if (locked) {
        spin_unlock_irqrestore(&locked->lru_lock, flags);
        locked = nullptr;
      }
      put_compound_page(pg);
      continue;
    }
    if (!put_page_testzero(pg)) continue;
    if (PageLRU(pg)) {
      zone* z = page_zone(pg);
      if (z != locked) {
        if (locked) spin_unlock_irqrestore(&locked->lru_lock, flags);
        locked = z;
        flags = spin_lock_irqsave(&z->lru_lock);
      }
      __clear_page_flag(pg, PG_lru);
      del_page_from_lru_list(pg, zone_lruvec(z), page_off_lru(pg));
    }
    list_add(&pg->lru, &pages_to_free);
  }
  if (locked) spin_unlock_irqrestore(&locked->lru_lock, flags);
  free_hot_cold_page_list(&pages_to_free, cold != 0);
}

void __pagevec_release(pagevec* pvec) {
  lru_add_drain();
  release_pages(pvec->pages, static_cast<int>(pagevec_count(pvec)), static_cast<int>(pvec->cold));
  pagevec_init(pvec, static_cast<int>(pvec->cold));
}

void put_pages_list(list_head* pages) {
  while (!list_empty(pages)) {
    page* victim = lru_to_page(pages->prev);
    list_del(&victim->lru);
    put_page(victim);
  }
}

int get_kernel_pages(const kvec* kiov, int nr_segs, int, page** pages) {
  for (int seg = 0; seg < nr_segs; ++seg) {
    if (WARN_ON(kiov[seg].iov_len != PAGE_SIZE)) return seg;
    pages[seg] = virt_to_page(kiov[seg].iov_base);
    get_page(pages[seg]);
  }
  return nr_segs;
}

int get_kernel_page(unsigned long start, int write, page** pages) {
  kvec kiov{reinterpret_cast<void*>(start), PAGE_SIZE};
  return get_kernel_pages(&kiov, 1, write, pages);
}

unsigned pagevec_lookup(pagevec* pvec, address_space* mapping, u32 start, unsigned nr_pages) {
  pvec->nr = find_get_pages(mapping, start, nr_pages, pvec->pages);
  return pagevec_count(pvec);
}

unsigned pagevec_lookup_tag(pagevec* pvec, address_space* mapping, u32* index, u32 tag, unsigned nr_pages) {
  pvec->nr = find_get_pages_tag(mapping, index, tag, nr_pages, pvec->pages);
  return pagevec_count(pvec);
}

// The swap cache's spaces and the read-ahead cluster: 4 pages below 16 MB
// of RAM, else 8.
void swap_setup() {
  swap_state_init();
  page_cluster = totalram_pages < (16u << 20) / PAGE_SIZE ? 2 : 3;
}

}  // namespace zelvo
