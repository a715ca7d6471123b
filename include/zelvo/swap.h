// Page reclaim and its neighbours: the LRU lists and their per-CPU batches,
// the page-reference rules, the reclaimers (kswapd and direct reclaim) and
// what they need of swap space.
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/list.h>
#include <zelvo/mm.h>
#include <zelvo/types.h>
#include <zelvo/uio.h>

namespace zelvo {

struct ctl_table;

// Slab pages freed while a task reclaims, counted for it.
struct reclaim_state {
  unsigned long reclaimed_slab;
};

// ---- Page batches -----------------------------------------------------------------

inline constexpr u32 PAGEVEC_SIZE = 14;

// A batch of page references: each pointer owns one reference.
struct pagevec {
  unsigned long nr;
  unsigned long cold;
  page* pages[PAGEVEC_SIZE];
};

inline void pagevec_init(pagevec* pvec, int cold) {
  pvec->nr = 0;
  pvec->cold = static_cast<unsigned long>(cold);
}
inline unsigned pagevec_count(const pagevec* pvec) { return static_cast<unsigned>(pvec->nr); }
inline unsigned pagevec_space(const pagevec* pvec) { return PAGEVEC_SIZE - static_cast<unsigned>(pvec->nr); }
// Adds the page; the room left afterwards (0: the batch is full).
inline unsigned pagevec_add(pagevec* pvec, page* pg) {
  pvec->pages[pvec->nr++] = pg;
  return pagevec_space(pvec);
}
void __pagevec_release(pagevec* pvec);
struct address_space;
// Fills the batch with up to nr_pages (at most PAGEVEC_SIZE) referenced
// cache pages of mapping from index start on, or, by tag, from *index on
// (which then moves past the last page found): the number found.
unsigned pagevec_lookup(pagevec* pvec, address_space* mapping, u32 start, unsigned nr_pages);
unsigned pagevec_lookup_tag(pagevec* pvec, address_space* mapping, u32* index, u32 tag, unsigned nr_pages);
inline void pagevec_release(pagevec* pvec) {
  if (pagevec_count(pvec)) __pagevec_release(pvec);
}

// ---- LRU lists -------------------------------------------------------------------

// Queues a page that is on no list for the list lru, through this CPU's
// add batch: it reaches the list when that batch is drained.
void lru_cache_add_lru(page* pg, lru_list lru);
void __lru_cache_add(page* pg, lru_list lru);
void __pagevec_lru_add(pagevec* pvec, lru_list lru);
inline void lru_cache_add_anon(page* pg) {
  clear_page_flag(pg, PG_active);
  __lru_cache_add(pg, LRU_INACTIVE_ANON);
}
inline void lru_cache_add_file(page* pg) {
  clear_page_flag(pg, PG_active);
  __lru_cache_add(pg, LRU_INACTIVE_FILE);
}
void add_page_to_unevictable_list(page* pg);

// Two accesses promote an inactive page: the first marks it referenced,
// the second activates it.
void mark_page_accessed(page* pg);
void activate_page(page* pg);
void deactivate_page(page* pg);
// Writeback of a page marked for reclaim has ended: move it to the
// inactive tail, where reclaim looks first.
void rotate_reclaimable_page(page* pg);

void lru_add_drain_cpu(int cpu);
void lru_add_drain();
int lru_add_drain_all();

// Drops one reference on each of nr pages, freeing those that reach zero
// in one batch.
void release_pages(page** pages, int nr, int cold);
void put_pages_list(list_head* pages);

// Pins the pages of kernel segments of exactly one page each.
int get_kernel_pages(const kvec* kiov, int nr_segs, int write, page** pages);
int get_kernel_page(unsigned long start, int write, page** pages);

// Log2 of the pages read together on swap-in (vm.page-cluster).
extern int page_cluster;
void swap_setup();

// ---- Reclaim -----------------------------------------------------------------------

// vm.swappiness: the weight of anon against file scanning, 0-100.
extern int vm_swappiness;
// vm.scan_unevictable_pages: disabled, always reads 0.
extern u32 scan_unevictable_pages;

int page_evictable(page* pg);
int isolate_lru_page(page* pg);
void putback_lru_page(page* pg);
void check_move_unevictable_pages(page** pages, int nr_pages);
// Frees the clean file pages among a list of isolated pages, leaving the
// rest on the list and taking the freed ones off the zone's isolated count;
// the number freed.
unsigned long reclaim_clean_pages_from_list(zone* z, list_head* page_list);
// Handler of vm.scan_unevictable_pages: accepts a number, scans nothing.
int scan_unevictable_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos);

unsigned long zone_reclaimable_pages(zone* z);
unsigned long global_reclaimable_pages();

// Direct reclaim for an allocation: pages freed, or 1 to tell the allocator
// that reclaim may still progress and no task should be killed.
unsigned long try_to_free_pages(zonelist* zl, int order, gfp_t gfp_mask, const void* nodemask);
void wakeup_kswapd(zone* z, int order, int classzone_idx);
int kswapd_run(int nid);
void kswapd_stop(int nid);
int kswapd_init();

// ---- Swap space --------------------------------------------------------------------

// Free and total swap slots; 0 while no swap area is active.
extern long nr_swap_pages;
extern long total_swap_pages;
inline long get_nr_swap_pages() { return __atomic_load_n(&nr_swap_pages, __ATOMIC_RELAXED); }
// More than half of the swap slots are in use.
inline bool vm_swap_full() { return get_nr_swap_pages() * 2 < total_swap_pages; }

// The swap cache's counters, shown in the memory report.
struct swap_cache_stats {
  unsigned long add_total;
  unsigned long del_total;
  unsigned long find_success;
  unsigned long find_total;
};
extern swap_cache_stats swap_cache_info;
// Pages in all swap-cache spaces.
unsigned long total_swapcache_pages();
// Logs the swap cache's size and counters and the swap totals.
void show_swap_cache_info();

inline bool PageSwapCache(const page* pg) { return test_page_flag(pg, PG_swapcache); }
// Gives a locked anonymous page a swap slot and puts it in the swap cache;
// 1 on success, 0 when no slot is free.
int add_to_swap(page* pg);
// Frees the swap slot of a swap-cache page nobody else uses; 1 if it did.
int try_to_free_swap(page* pg);

}  // namespace zelvo
