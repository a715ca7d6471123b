// Taking pages out of a mapping: truncation removes every page of a range
// and waits for busy ones (the data is gone), invalidation removes only
// what can go without harm (the data is merely cached).
#include <asm/cacheflush.h>
#include <zelvo/bug.h>
#include <zelvo/buffer_head.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/pagemap.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/swap.h>
#include <zelvo/vmstat.h>
#include <zelvo/writeback.h>

namespace zelvo {

namespace {

// Gathers up to PAGEVEC_SIZE pages from start, but no more than the range
// up to end still holds.
u32 pagevec_lookup_range(pagevec* pvec, address_space* mapping, u32 start, u32 end) {
  u32 left = end - start;
  u32 want = left < PAGEVEC_SIZE - 1 ? left + 1 : PAGEVEC_SIZE;
  pvec->nr = find_get_pages(mapping, start, want, pvec->pages);
  return static_cast<u32>(pvec->nr);
}

void unmap_page_range_of(address_space* mapping, page* pg, bool even_cows) {
  unmap_mapping_range(mapping, static_cast<s64>(pg->index) << PAGE_SHIFT, PAGE_SIZE, even_cows);
}

}  // namespace

void do_invalidatepage(page* pg, unsigned long offset) {
  address_space* mapping = page_mapping_cache(pg);
  void (*invalidatepage)(page*, unsigned long) = mapping ? mapping->a_ops->invalidatepage : nullptr;
  if (!invalidatepage) invalidatepage = block_invalidatepage;
  invalidatepage(pg, offset);
}

void cancel_dirty_page(page* pg, u32) {
  if (!TestClearPageDirty(pg)) return;
  address_space* mapping = page_mapping_cache(pg);
  if (mapping && bdi_cap_account_dirty(mapping->bdi)) {
    dec_zone_page_state(pg, NR_FILE_DIRTY);
    __dec_bdi_stat(mapping->bdi, BDI_RECLAIMABLE);
  }
}

int truncate_inode_page(address_space* mapping, page* pg) {
  if (page_mapped(pg)) unmap_page_range_of(mapping, pg, false);
  if (pg->mapping != mapping) return -EIO;
  if (page_has_private(pg)) do_invalidatepage(pg, 0);
  cancel_dirty_page(pg, PAGE_SIZE);
  clear_page_flag(pg, PG_mappedtodisk);
  delete_from_page_cache(pg);
  return 0;
}

int generic_error_remove_page(address_space* mapping, page* pg) {
  if (!mapping) return -EINVAL;
  // Only regular files: the pages of other mappings may hold metadata.
  if (!S_ISREG(mapping->host->i_mode)) return -EIO;
  return truncate_inode_page(mapping, pg);
}

int invalidate_inode_page(page* pg) {
  address_space* mapping = page_mapping_cache(pg);
  if (!mapping) return 0;
  if (PageDirty(pg) || PageWriteback(pg)) return 0;
  if (page_mapped(pg)) return 0;
  if (pg->mapping != mapping) return 0;
  if (page_has_private(pg) && !try_to_release_page(pg, 0)) return 0;
  return remove_mapping(mapping, pg);
}

void truncate_inode_pages_range(address_space* mapping, s64 lstart, s64 lend) {
  if (!mapping->nrpages) return;
  u32 partial = static_cast<u32>(lstart & (PAGE_SIZE - 1));
  BUG_ON((lend & (PAGE_SIZE - 1)) != (PAGE_SIZE - 1));
  u32 start = static_cast<u32>((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
  u32 end = static_cast<u32>(lend >> PAGE_SHIFT);
  // A range ending before its first whole page has none to remove.
  bool whole_pages = lend < 0 || start <= end;

  pagevec pvec;
  pagevec_init(&pvec, 0);
  // First pass: what can go without waiting.
  u32 index = start;
  while (whole_pages && index <= end && pagevec_lookup_range(&pvec, mapping, index, end)) {
    for (u32 i = 0; i < pagevec_count(&pvec); i++) {
      page* pg = pvec.pages[i];
      index = pg->index;
      if (index > end) break;
      if (!trylock_page(pg)) continue;
      WARN_ON(pg->index != index);
      if (PageWriteback(pg)) {
        unlock_page(pg);
        continue;
      }
      truncate_inode_page(mapping, pg);
      unlock_page(pg);
    }
    pagevec_release(&pvec);
    cond_resched();
    if (++index == 0) break;
  }

  // The partial page keeps its head and loses its tail.
  if (partial) {
    page* pg = find_lock_page(mapping, start - 1);
    if (pg) {
      wait_on_page_writeback(pg);
      memset(static_cast<char*>(page_address(pg)) + partial, 0, PAGE_SIZE - partial);
      flush_dcache_page(pg);
      if (page_has_private(pg)) do_invalidatepage(pg, partial);
      unlock_page(pg);
      put_page(pg);
    }
  }
  if (!whole_pages) return;

  // Second pass: wait for busy pages, and repeat until a walk from the
  // start finds nothing (readahead or faults may have added pages).
  index = start;
  for (;;) {
    cond_resched();
    if (index > end || !pagevec_lookup_range(&pvec, mapping, index, end)) {
      if (index == start) break;
      index = start;
      continue;
    }
    if (index == start && pvec.pages[0]->index > end) {
      pagevec_release(&pvec);
      break;
    }
    for (u32 i = 0; i < pagevec_count(&pvec); i++) {
      page* pg = pvec.pages[i];
      index = pg->index;
      if (index > end) break;
      lock_page(pg);
      WARN_ON(pg->index != index);
      wait_on_page_writeback(pg);
      truncate_inode_page(mapping, pg);
      unlock_page(pg);
    }
    pagevec_release(&pvec);
    // After the last index the walk starts over from the start.
    if (++index == 0) index = start;
  }
}

void truncate_inode_pages(address_space* mapping, s64 lstart) { truncate_inode_pages_range(mapping, lstart, -1); }

void truncate_pagecache(inode* inode, s64 oldsize, s64 newsize) {
  (void)oldsize;
  address_space* mapping = inode->i_mapping;
  s64 holebegin = (newsize + PAGE_SIZE - 1) & ~static_cast<s64>(PAGE_SIZE - 1);
  // Unmap first so no process keeps the data, then again for private
  // copies made from pages between the two steps.
  unmap_mapping_range(mapping, holebegin, 0, true);
  truncate_inode_pages(mapping, newsize);
  unmap_mapping_range(mapping, holebegin, 0, true);
}

void truncate_setsize(inode* inode, s64 newsize) {
  s64 oldsize = inode->i_size;
  inode->i_size = newsize;
  truncate_pagecache(inode, oldsize, newsize);
}

void truncate_pagecache_range(inode* inode, s64 lstart, s64 lend) {
  address_space* mapping = inode->i_mapping;
  s64 unmap_start = (lstart + PAGE_SIZE - 1) & ~static_cast<s64>(PAGE_SIZE - 1);
  s64 unmap_end = ((lend + 1) & ~static_cast<s64>(PAGE_SIZE - 1)) - 1;
  if (static_cast<u64>(unmap_end) > static_cast<u64>(unmap_start))
    unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, false);
  truncate_inode_pages_range(mapping, lstart, lend);
}

u32 invalidate_mapping_pages(address_space* mapping, u32 start, u32 end) {
  u32 count = 0;
  u32 index = start;
  pagevec pvec;
  pagevec_init(&pvec, 0);
  while (index <= end && pagevec_lookup_range(&pvec, mapping, index, end)) {
    for (u32 i = 0; i < pagevec_count(&pvec); i++) {
      page* pg = pvec.pages[i];
      index = pg->index;
      if (index > end) break;
      if (!trylock_page(pg)) continue;
      WARN_ON(pg->index != index);
      int ret = invalidate_inode_page(pg);
      unlock_page(pg);
      // Pages that stay are handed to reclaim sooner.
      if (!ret) deactivate_page(pg);
      count += static_cast<u32>(ret);
    }
    pagevec_release(&pvec);
    cond_resched();
    if (++index == 0) break;
  }
  return count;
}

namespace {

// Removes a page that nobody should keep now; 1 if it went.
int invalidate_complete_page2(address_space* mapping, page* pg) {
  if (pg->mapping != mapping) return 0;
  if (page_has_private(pg) && !try_to_release_page(pg, GFP_KERNEL)) return 0;
  spin_lock_irq(&mapping->tree_lock);
  if (PageDirty(pg)) {
    spin_unlock_irq(&mapping->tree_lock);
    return 0;
  }
  BUG_ON(page_has_private(pg));
  __delete_from_page_cache(pg);
  spin_unlock_irq(&mapping->tree_lock);
  if (mapping->a_ops->freepage) mapping->a_ops->freepage(pg);
  put_page(pg);  // the cache's reference
  return 1;
}

int do_launder_page(address_space* mapping, page* pg) {
  if (!PageDirty(pg)) return 0;
  if (pg->mapping != mapping || !mapping->a_ops->launder_page) return 0;
  return mapping->a_ops->launder_page(pg);
}

}  // namespace

int invalidate_inode_pages2_range(address_space* mapping, u32 start, u32 end) {
  int ret = 0;
  bool did_range_unmap = false;
  u32 index = start;
  pagevec pvec;
  pagevec_init(&pvec, 0);
  while (index <= end && pagevec_lookup_range(&pvec, mapping, index, end)) {
    for (u32 i = 0; i < pagevec_count(&pvec); i++) {
      page* pg = pvec.pages[i];
      index = pg->index;
      if (index > end) break;
      lock_page(pg);
      WARN_ON(pg->index != index);
      if (pg->mapping != mapping) {
        unlock_page(pg);
        continue;
      }
      wait_on_page_writeback(pg);
      if (page_mapped(pg)) {
        if (!did_range_unmap) {
          // Unmap the whole rest of the range at once.
          unmap_mapping_range(mapping, static_cast<s64>(index) << PAGE_SHIFT,
                              (static_cast<s64>(end - index) + 1) << PAGE_SHIFT, false);
          did_range_unmap = true;
        } else {
          unmap_page_range_of(mapping, pg, false);
        }
      }
      BUG_ON(page_mapped(pg));
      int ret2 = do_launder_page(mapping, pg);
      if (ret2 == 0 && !invalidate_complete_page2(mapping, pg)) ret2 = -EBUSY;
      if (ret2 < 0) ret = ret2;
      unlock_page(pg);
    }
    pagevec_release(&pvec);
    cond_resched();
    if (++index == 0) break;
  }
  return ret;
}

int invalidate_inode_pages2(address_space* mapping) { return invalidate_inode_pages2_range(mapping, 0, ~0u); }

}  // namespace zelvo
