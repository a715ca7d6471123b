// Dirty and writeback states of page-cache pages with their accounting,
// and the generic walk that writes a mapping's dirty pages.
#include <zelvo/bug.h>
#include <zelvo/buffer_head.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/jiffies.h>
#include <zelvo/pagemap.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>
#include <zelvo/smp.h>
#include <zelvo/swap.h>
#include <zelvo/vmstat.h>
#include <zelvo/writeback.h>

#include "page-writeback_internal.h"

namespace zelvo {

namespace {

// The tree index of a page: a swap-cache page sits at its swap entry.
u32 page_tree_index(const page* pg) { return PageSwapCache(pg) ? page_private(pg) : pg->index; }

}  // namespace

// ---- Dirtying ----

void account_page_dirtied(page* pg, address_space* mapping) {
  if (!bdi_cap_account_dirty(mapping->bdi)) return;
  __inc_zone_page_state(pg, NR_FILE_DIRTY);
  __inc_zone_page_state(pg, NR_DIRTIED);
  __inc_bdi_stat(mapping->bdi, BDI_RECLAIMABLE);
  __inc_bdi_stat(mapping->bdi, BDI_DIRTIED);
  get_current()->nr_dirtied++;
  bdp_ratelimits[smp_processor_id()]++;
}

void account_page_writeback(page* pg) { inc_zone_page_state(pg, NR_WRITEBACK); }

int __set_page_dirty_nobuffers(page* pg) {
  if (TestSetPageDirty(pg)) return 0;
  address_space* mapping = page_mapping_cache(pg);
  if (!mapping) return 1;
  u32 flags = spin_lock_irqsave(&mapping->tree_lock);
  address_space* mapping2 = page_mapping_cache(pg);
  if (mapping2) {
    BUG_ON(mapping2 != mapping);
    WARN_ON_ONCE(!PagePrivate(pg) && !PageUptodate(pg));
    account_page_dirtied(pg, mapping);
    radix_tree_tag_set(&mapping->page_tree, page_tree_index(pg), PAGECACHE_TAG_DIRTY);
  }
  spin_unlock_irqrestore(&mapping->tree_lock, flags);
  if (mapping->host) __mark_inode_dirty(mapping->host, static_cast<int>(I_DIRTY_PAGES));
  return 1;
}

int __set_page_dirty_no_writeback(page* pg) { return !TestSetPageDirty(pg); }

void account_page_redirty(page* pg) {
  address_space* mapping = page_mapping_cache(pg);
  if (!mapping || !bdi_cap_account_dirty(mapping->bdi)) return;
  get_current()->nr_dirtied--;
  dec_zone_page_state(pg, NR_DIRTIED);
  __dec_bdi_stat(mapping->bdi, BDI_DIRTIED);
}

int redirty_page_for_writepage(writeback_control* wbc, page* pg) {
  wbc->pages_skipped++;
  account_page_redirty(pg);
  return __set_page_dirty_nobuffers(pg);
}

int set_page_dirty(page* pg) {
  address_space* mapping = page_mapping_cache(pg);
  if (mapping) {
    // A stale readahead or rotation mark must not outlive the dirtying.
    ClearPageReadahead(pg);
    if (mapping->a_ops->set_page_dirty) return mapping->a_ops->set_page_dirty(pg);
    return __set_page_dirty_buffers(pg);
  }
  return !TestSetPageDirty(pg);
}

int set_page_dirty_lock(page* pg) {
  lock_page(pg);
  int ret = set_page_dirty(pg);
  unlock_page(pg);
  return ret;
}

void set_page_dirty_balance(page* pg, int page_mkwrite) {
  if (set_page_dirty(pg) || page_mkwrite) {
    address_space* mapping = page_mapping_cache(pg);
    if (mapping) balance_dirty_pages_ratelimited(mapping);
  }
}

int clear_page_dirty_for_io(page* pg) {
  BUG_ON(!PageLocked(pg));
  address_space* mapping = page_mapping_cache(pg);
  if (mapping && bdi_cap_account_dirty(mapping->bdi)) {
    // A user mapping that wrote the page passes its dirty bit on first, so
    // that writes made while the page is under I/O fault and dirty it again.
    if (page_mkclean(pg)) set_page_dirty(pg);
    if (TestClearPageDirty(pg)) {
      dec_zone_page_state(pg, NR_FILE_DIRTY);
      __dec_bdi_stat(mapping->bdi, BDI_RECLAIMABLE);
      return 1;
    }
    return 0;
  }
  return TestClearPageDirty(pg);
}

// ---- Writeback state ----

int test_set_page_writeback(page* pg) {
  address_space* mapping = page_mapping_cache(pg);
  bool ret;
  if (mapping) {
    backing_dev_info* bdi = mapping->bdi;
    u32 flags = spin_lock_irqsave(&mapping->tree_lock);
    ret = __atomic_fetch_or(&pg->flags, 1u << PG_writeback, __ATOMIC_RELAXED) & (1u << PG_writeback);
    u32 index = page_tree_index(pg);
    if (!ret) {
      radix_tree_tag_set(&mapping->page_tree, index, PAGECACHE_TAG_WRITEBACK);
      if (bdi_cap_account_writeback(bdi)) __inc_bdi_stat(bdi, BDI_WRITEBACK);
    }
    if (!PageDirty(pg)) radix_tree_tag_clear(&mapping->page_tree, index, PAGECACHE_TAG_DIRTY);
    radix_tree_tag_clear(&mapping->page_tree, index, PAGECACHE_TAG_TOWRITE);
    spin_unlock_irqrestore(&mapping->tree_lock, flags);
  } else {
    ret = __atomic_fetch_or(&pg->flags, 1u << PG_writeback, __ATOMIC_RELAXED) & (1u << PG_writeback);
  }
  if (!ret) account_page_writeback(pg);
  return ret;
}

int test_clear_page_writeback(page* pg) {
  address_space* mapping = page_mapping_cache(pg);
  bool ret;
  if (mapping) {
    backing_dev_info* bdi = mapping->bdi;
    u32 flags = spin_lock_irqsave(&mapping->tree_lock);
    ret = __atomic_fetch_and(&pg->flags, ~(1u << PG_writeback), __ATOMIC_RELAXED) & (1u << PG_writeback);
    if (ret) {
      radix_tree_tag_clear(&mapping->page_tree, page_tree_index(pg), PAGECACHE_TAG_WRITEBACK);
      if (bdi_cap_account_writeback(bdi)) {
        __dec_bdi_stat(bdi, BDI_WRITEBACK);
        __bdi_writeout_inc(bdi);
      }
    }
    spin_unlock_irqrestore(&mapping->tree_lock, flags);
  } else {
    ret = __atomic_fetch_and(&pg->flags, ~(1u << PG_writeback), __ATOMIC_RELAXED) & (1u << PG_writeback);
  }
  if (ret) {
    dec_zone_page_state(pg, NR_WRITEBACK);
    inc_zone_page_state(pg, NR_WRITTEN);
  }
  return ret;
}

void wait_for_stable_page(page* pg) {
  address_space* mapping = page_mapping_cache(pg);
  if (mapping && (mapping->bdi->capabilities & BDI_CAP_STABLE_WRITES)) wait_on_page_writeback(pg);
}

// ---- Writing pages ----

void tag_pages_for_writeback(address_space* mapping, u32 start, u32 end) {
  constexpr u32 WRITEBACK_TAG_BATCH = 4096;
  u32 tagged;
  do {
    spin_lock_irq(&mapping->tree_lock);
    tagged = radix_tree_range_tag_if_tagged(&mapping->page_tree, &start, end, WRITEBACK_TAG_BATCH,
                                            PAGECACHE_TAG_DIRTY, PAGECACHE_TAG_TOWRITE);
    spin_unlock_irq(&mapping->tree_lock);
    WARN_ON_ONCE(tagged > WRITEBACK_TAG_BATCH);
    cond_resched();
    // start wraps to 0 after the last index.
  } while (tagged >= WRITEBACK_TAG_BATCH && start);
}

int write_cache_pages(address_space* mapping, writeback_control* wbc, writepage_t writepage, void* data) {
  int ret = 0;
  bool done = false;
  bool cycled;
  bool range_whole = false;
  u32 index, end, writeback_index = 0;
  if (wbc->range_cyclic) {
    writeback_index = mapping->writeback_index;
    index = writeback_index;
    cycled = index == 0;
    end = ~0u;
  } else {
    index = static_cast<u32>(wbc->range_start >> PAGE_SHIFT);
    end = static_cast<u32>(wbc->range_end >> PAGE_SHIFT);
    if (wbc->range_start == 0 && wbc->range_end == LLONG_MAX_WB) range_whole = true;
    cycled = true;
  }
  u32 tag = (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages) ? PAGECACHE_TAG_TOWRITE
                                                                       : PAGECACHE_TAG_DIRTY;
  u32 done_index;
  pagevec pvec;
  pagevec_init(&pvec, 0);
retry:
  if (tag == PAGECACHE_TAG_TOWRITE) tag_pages_for_writeback(mapping, index, end);
  done_index = index;
  while (!done && index <= end) {
    u32 want = end - index < PAGEVEC_SIZE - 1 ? end - index + 1 : PAGEVEC_SIZE;
    u32 nr_pages = find_get_pages_tag(mapping, &index, tag, want, pvec.pages);
    if (!nr_pages) break;
    pvec.nr = nr_pages;
    for (u32 i = 0; i < nr_pages; i++) {
      page* pg = pvec.pages[i];
      if (pg->index > end) {
        done = true;
        break;
      }
      done_index = pg->index;
      lock_page(pg);
      if (pg->mapping != mapping || !PageDirty(pg)) {
        unlock_page(pg);
        continue;
      }
      if (PageWriteback(pg)) {
        if (wbc->sync_mode == WB_SYNC_NONE) {
          unlock_page(pg);
          continue;
        }
        wait_on_page_writeback(pg);
      }
      BUG_ON(PageWriteback(pg));
      if (!clear_page_dirty_for_io(pg)) {
        unlock_page(pg);
        continue;
      }
      ret = writepage(pg, wbc, data);
      if (ret) {
        if (ret == AOP_WRITEPAGE_ACTIVATE) {
          unlock_page(pg);
          ret = 0;
        } else {
          done_index = pg->index + 1;
          done = true;
          break;
        }
      }
      if (--wbc->nr_to_write <= 0 && wbc->sync_mode == WB_SYNC_NONE) {
        done = true;
        break;
      }
    }
    pagevec_release(&pvec);
    cond_resched();
    if (index == 0) break;  // wrapped past the last index
  }
  if (!cycled && !done) {
    // Wrap: the pages before the starting point.
    cycled = true;
    index = 0;
    end = writeback_index - 1;
    goto retry;
  }
  if (wbc->range_cyclic || (range_whole && wbc->nr_to_write > 0)) mapping->writeback_index = done_index;
  return ret;
}

namespace {

int __writepage(page* pg, writeback_control* wbc, void* data) {
  address_space* mapping = static_cast<address_space*>(data);
  int ret = mapping->a_ops->writepage(pg, wbc);
  mapping_set_error(mapping, ret);
  return ret;
}

}  // namespace

int generic_writepages(address_space* mapping, writeback_control* wbc) {
  if (!mapping->a_ops->writepage) return 0;
  return write_cache_pages(mapping, wbc, __writepage, mapping);
}

int do_writepages(address_space* mapping, writeback_control* wbc) {
  if (wbc->nr_to_write <= 0) return 0;
  if (mapping->a_ops->writepages) return mapping->a_ops->writepages(mapping, wbc);
  return generic_writepages(mapping, wbc);
}

int write_one_page(page* pg, int wait) {
  address_space* mapping = static_cast<address_space*>(pg->mapping);
  BUG_ON(!PageLocked(pg));
  int ret = 0;
  if (wait) wait_on_page_writeback(pg);
  if (clear_page_dirty_for_io(pg)) {
    writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    wbc.nr_to_write = 1;
    get_page(pg);
    ret = mapping->a_ops->writepage(pg, &wbc);
    if (ret == 0 && wait) {
      wait_on_page_writeback(pg);
      if (PageError(pg)) ret = -EIO;
    }
    put_page(pg);
  } else {
    unlock_page(pg);
  }
  return ret;
}

}  // namespace zelvo
