// Placing pages on their zone's LRU lists: which list a page belongs on,
// and the list surgery with its counter (the zone's LRU lock held).
#pragma once

#include <zelvo/list.h>
#include <zelvo/mm.h>
#include <zelvo/vmstat.h>

namespace zelvo {

// 0 for swap-backed (anon) pages, 1 for file pages.
inline int page_is_file_cache(const page* pg) { return !test_page_flag(pg, PG_swapbacked); }

// The list the page's flags select, ignoring the active flag.
inline lru_list page_lru_base_type(const page* pg) {
  return page_is_file_cache(pg) ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON;
}

// The list the page's flags select.
inline lru_list page_lru(const page* pg) {
  if (test_page_flag(pg, PG_unevictable)) return LRU_UNEVICTABLE;
  int lru = page_lru_base_type(pg);
  if (test_page_flag(pg, PG_active)) lru += LRU_ACTIVE;
  return static_cast<lru_list>(lru);
}

// Clears the flags that chose the page's list and returns that list.
inline lru_list page_off_lru(page* pg) {
  if (test_page_flag(pg, PG_unevictable)) {
    __clear_page_flag(pg, PG_unevictable);
    return LRU_UNEVICTABLE;
  }
  int lru = page_lru_base_type(pg);
  if (test_page_flag(pg, PG_active)) {
    __clear_page_flag(pg, PG_active);
    lru += LRU_ACTIVE;
  }
  return static_cast<lru_list>(lru);
}

inline zone_stat_item lru_counter(int lru) { return static_cast<zone_stat_item>(NR_INACTIVE_ANON + lru); }

inline void add_page_to_lru_list(page* pg, lruvec* lv, int lru) {
  __mod_zone_page_state(page_zone(pg), lru_counter(lru), 1);
  list_add(&pg->lru, &lv->lists[lru]);
}

inline void del_page_from_lru_list(page* pg, lruvec* lv, int lru) {
  list_del(&pg->lru);
  __mod_zone_page_state(page_zone(pg), lru_counter(lru), -1);
}

}  // namespace zelvo
