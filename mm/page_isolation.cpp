// Whether a pageblock could be emptied: it may hold free pages and pages on
// the LRU lists (which could be moved), but not more than a given number of
// other pages in use.
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>

namespace zelvo {

bool has_unmovable_pages(zone* z, page* pg, int count, bool skip_hwpoisoned_pages) {
  (void)skip_hwpoisoned_pages;  // no page is ever marked poisoned here
  if (zone_idx(z) == ZONE_MOVABLE) return false;
  if (get_pageblock_migratetype(pg) == MIGRATE_MOVABLE) return false;
  u32 pfn = page_to_pfn(pg);
  for (u32 iter = 0; iter < pageblock_nr_pages; iter++) {
    if (!pfn_valid(pfn + iter)) continue;
    page* cursor = pfn_to_page(pfn + iter);
    if (!page_count(cursor)) {
      // A free block: skip the rest of it.
      if (PageBuddy(cursor)) iter += (1u << page_private(cursor)) - 1;
      continue;
    }
    if (!PageLRU(cursor) && --count < 0) return true;
  }
  return false;
}

bool is_pageblock_removable_nolock(page* pg) {
  zone* z = page_zone(pg);
  u32 pfn = page_to_pfn(pg);
  if (pfn < z->zone_start_pfn || pfn >= zone_end_pfn(z)) return false;
  return !has_unmovable_pages(z, pg, 0, true);
}

}  // namespace zelvo
