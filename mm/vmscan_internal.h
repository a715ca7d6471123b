// What the page-reclaim files share: the rules of one reclaim pass and the
// zone scanner that kswapd and direct reclaim drive.
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/list.h>
#include <zelvo/mm.h>
#include <zelvo/swap.h>

namespace zelvo {

inline constexpr int DEF_PRIORITY = 12;
inline constexpr unsigned long SWAP_CLUSTER_MAX = 32;

// One reclaim pass, on the caller's stack.
struct scan_control {
  unsigned long nr_scanned;     // inactive pages looked at (mapped and swap-cache pages twice)
  unsigned long nr_reclaimed;   // pages freed so far
  unsigned long nr_to_reclaim;  // goal of the pass
  gfp_t gfp_mask;
  int may_writepage;
  int may_unmap;
  int may_swap;
  int order;
  int priority;  // 12 gentlest .. 0 hardest: lists are scanned by size >> priority
  const void* nodemask;
};

// Isolation modes.
inline constexpr u32 ISOLATE_CLEAN = 0x1;
inline constexpr u32 ISOLATE_UNMAPPED = 0x2;
inline constexpr u32 ISOLATE_ASYNC_MIGRATE = 0x4;
inline constexpr u32 ISOLATE_UNEVICTABLE = 0x8;

bool current_is_kswapd();

void shrink_zone(zone* z, scan_control* sc);
// Decides for each isolated page of page_list whether to keep, activate or
// free it (force: as if unreferenced); mapped pages are unmapped with
// ttu_flags. The kept pages stay on the list, the freed count is returned
// and the dirty and writeback pages met are added to the counters.
unsigned long shrink_page_list(list_head* page_list, zone* z, scan_control* sc, u32 ttu_flags,
                               unsigned long* ret_nr_dirty, unsigned long* ret_nr_writeback, bool force_reclaim);
void shrink_active_list(unsigned long nr_to_scan, lruvec* lv, scan_control* sc, lru_list lru);
unsigned long shrink_inactive_list(unsigned long nr_to_scan, lruvec* lv, scan_control* sc, lru_list lru);
int __isolate_lru_page(page* pg, u32 mode);
unsigned long isolate_lru_pages(unsigned long nr_to_scan, lruvec* lv, list_head* dst, unsigned long* nr_scanned,
                                scan_control* sc, u32 mode, lru_list lru);
// The inactive anon list needs refilling from the active one (never
// without swap).
bool inactive_anon_is_low(zone* z);
// A zone counter, negative deltas read as 0.
unsigned long zone_lru_pages(zone* z, int lru);

}  // namespace zelvo
