// Lookup, insertion and removal of page-cache pages. Readers take no lock:
// they read the tree under RCU and take a reference only while the page is
// not being freed, then check that the slot still holds it. Writers hold
// the mapping's tree_lock with interrupts off.
#include <zelvo/buffer_head.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/pagemap.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rmap.h>
#include <zelvo/swap.h>
#include <zelvo/vmstat.h>
#include <zelvo/writeback.h>

#include "filemap_internal.h"

namespace zelvo {

namespace {

// Walks the tree from start and gathers up to nr pages with references.
// contig stops at the first hole, exceptional entry or foreign page; tag
// (when not NO_TAG) walks only the tagged slots.
constexpr u32 NO_TAG = ~0u;
u32 gang_lookup(address_space* mapping, u32 start, u32 nr, page** pages, u32 flags, u32 tag, u32* last_index) {
  u32 ret = 0;
  if (!nr) return 0;
  rcu_read_lock();
restart:
  radix_tree_iter iter;
  void** slot;
  radix_tree_for_each_chunk_slot(slot, &mapping->page_tree, &iter, start, flags) {
  repeat:
    void* entry = rcu_dereference(*slot);
    if (!entry) {
      if (flags & RADIX_TREE_ITER_CONTIG) break;
      continue;
    }
    if (radix_tree_exception(entry)) {
      if (radix_tree_deref_retry(entry)) {
        // The tree changed shape under us: walk again from where we are.
        WARN_ON(tag == NO_TAG && !(flags & RADIX_TREE_ITER_CONTIG) && iter.index);
        start = iter.index;
        goto restart;
      }
      if (tag != NO_TAG) BUG();  // a swap entry never carries a tag
      if (flags & RADIX_TREE_ITER_CONTIG) break;
      continue;
    }
    page* pg = static_cast<page*>(entry);
    if (!page_cache_get_speculative(pg)) goto repeat;
    if (pg != rcu_dereference(*slot)) {
      put_page(pg);
      goto repeat;
    }
    if ((flags & RADIX_TREE_ITER_CONTIG) && (pg->mapping == nullptr || pg->index != iter.index)) {
      put_page(pg);
      break;
    }
    pages[ret] = pg;
    if (last_index) *last_index = iter.index;
    if (++ret == nr) break;
  }
  rcu_read_unlock();
  return ret;
}

}  // namespace

// A reference on a page found without locks: refused while the count is 0
// (the page is on its way to the allocator).
bool page_cache_get_speculative(page* pg) {
  s32 count = __atomic_load_n(&pg->_count, __ATOMIC_RELAXED);
  do {
    if (count == 0) return false;
  } while (!__atomic_compare_exchange_n(&pg->_count, &count, count + 1, true, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED));
  return true;
}

// The entry at index, with a reference when it is a page; a swap entry of
// a tmpfs file as it is.
void* find_get_entry(address_space* mapping, u32 index) {
  rcu_read_lock();
  void* entry;
  for (;;) {
    void** slot = radix_tree_lookup_slot(&mapping->page_tree, index);
    entry = slot ? rcu_dereference(*slot) : nullptr;
    if (!entry) break;
    if (radix_tree_deref_retry(entry)) continue;
    if (radix_tree_exceptional_entry(entry)) break;
    page* pg = static_cast<page*>(entry);
    if (!page_cache_get_speculative(pg)) continue;
    if (pg != rcu_dereference(*slot)) {
      put_page(pg);
      continue;
    }
    break;
  }
  rcu_read_unlock();
  return entry;
}

// Only pages: a swap entry of a tmpfs file is no page here.
page* find_get_page(address_space* mapping, u32 index) {
  void* entry = find_get_entry(mapping, index);
  return radix_tree_exceptional_entry(entry) ? nullptr : static_cast<page*>(entry);
}

page* find_lock_page(address_space* mapping, u32 index) {
  for (;;) {
    page* pg = find_get_page(mapping, index);
    if (!pg || radix_tree_exceptional_entry(pg)) return pg;
    lock_page(pg);
    if (pg->mapping == mapping) return pg;
    // Truncated between lookup and lock: look again.
    unlock_page(pg);
    put_page(pg);
  }
}

page* find_or_create_page(address_space* mapping, u32 index, gfp_t gfp_mask) {
  for (;;) {
    page* pg = find_lock_page(mapping, index);
    if (pg) return pg;
    pg = alloc_page(gfp_mask);
    if (!pg) return nullptr;
    int err = add_to_page_cache_lru(pg, mapping, index, gfp_mask & GFP_RECLAIM_MASK);
    if (!err) return pg;
    put_page(pg);
    if (err != -EEXIST) return nullptr;
  }
}

u32 find_get_pages(address_space* mapping, u32 start, u32 nr_pages, page** pages) {
  return gang_lookup(mapping, start, nr_pages, pages, 0, NO_TAG, nullptr);
}

u32 find_get_pages_contig(address_space* mapping, u32 index, u32 nr_pages, page** pages) {
  return gang_lookup(mapping, index, nr_pages, pages, RADIX_TREE_ITER_CONTIG, NO_TAG, nullptr);
}

u32 find_get_pages_tag(address_space* mapping, u32* index, u32 tag, u32 nr_pages, page** pages) {
  u32 last = 0;
  u32 ret = gang_lookup(mapping, *index, nr_pages, pages, RADIX_TREE_ITER_TAGGED | tag, tag, &last);
  if (ret) *index = pages[ret - 1]->index + 1;
  return ret;
}

bool mapping_tagged(address_space* mapping, u32 tag) { return radix_tree_tagged(&mapping->page_tree, tag); }

int add_to_page_cache_locked(page* pg, address_space* mapping, u32 index, gfp_t gfp_mask) {
  BUG_ON(!PageLocked(pg));
  int error = radix_tree_preload(gfp_mask & ~__GFP_HIGHMEM);
  if (error) return error;
  get_page(pg);
  pg->mapping = mapping;
  pg->index = index;
  spin_lock_irq(&mapping->tree_lock);
  error = radix_tree_insert(&mapping->page_tree, index, pg);
  if (!error) {
    mapping->nrpages++;
    __inc_zone_page_state(pg, NR_FILE_PAGES);
    spin_unlock_irq(&mapping->tree_lock);
  } else {
    pg->mapping = nullptr;
    spin_unlock_irq(&mapping->tree_lock);
    put_page(pg);
  }
  radix_tree_preload_end();
  return error;
}

int add_to_page_cache_lru(page* pg, address_space* mapping, u32 index, gfp_t gfp_mask) {
  __set_page_flag(pg, PG_locked);  // a new page: nobody else can hold it
  int ret = add_to_page_cache_locked(pg, mapping, index, gfp_mask);
  if (ret) {
    __clear_page_flag(pg, PG_locked);
    return ret;
  }
  clear_page_flag(pg, PG_active);
  __lru_cache_add(pg, LRU_INACTIVE_FILE);
  return 0;
}

void __delete_from_page_cache(page* pg) {
  address_space* mapping = static_cast<address_space*>(pg->mapping);
  BUG_ON(page_mapped(pg));
  radix_tree_delete(&mapping->page_tree, pg->index);
  pg->mapping = nullptr;
  // The index stays: truncation walks on from the page that just left.
  mapping->nrpages--;
  __dec_zone_page_state(pg, NR_FILE_PAGES);
  if (PageSwapBacked(pg)) __dec_zone_page_state(pg, NR_SHMEM);
  // A file system may have dirtied the page again after its dirty state
  // was cancelled: keep the counters exact.
  if (PageDirty(pg) && bdi_cap_account_dirty(mapping->bdi)) {
    __dec_zone_page_state(pg, NR_FILE_DIRTY);
    __dec_bdi_stat(mapping->bdi, BDI_RECLAIMABLE);
  }
}

void delete_from_page_cache(page* pg) {
  address_space* mapping = static_cast<address_space*>(pg->mapping);
  BUG_ON(!PageLocked(pg));
  void (*freepage)(page*) = mapping->a_ops->freepage;
  spin_lock_irq(&mapping->tree_lock);
  __delete_from_page_cache(pg);
  spin_unlock_irq(&mapping->tree_lock);
  if (freepage) freepage(pg);
  put_page(pg);
}

int replace_page_cache_page(page* old, page* fresh, gfp_t gfp_mask) {
  BUG_ON(!PageLocked(old));
  BUG_ON(!PageLocked(fresh));
  BUG_ON(fresh->mapping);
  int error = radix_tree_preload(gfp_mask & ~__GFP_HIGHMEM);
  if (error) return error;
  address_space* mapping = static_cast<address_space*>(old->mapping);
  u32 offset = old->index;
  void (*freepage)(page*) = mapping->a_ops->freepage;
  get_page(fresh);
  fresh->mapping = mapping;
  fresh->index = offset;
  spin_lock_irq(&mapping->tree_lock);
  __delete_from_page_cache(old);
  error = radix_tree_insert(&mapping->page_tree, offset, fresh);
  BUG_ON(error);
  mapping->nrpages++;
  __inc_zone_page_state(fresh, NR_FILE_PAGES);
  if (PageSwapBacked(fresh)) __inc_zone_page_state(fresh, NR_SHMEM);
  spin_unlock_irq(&mapping->tree_lock);
  radix_tree_preload_end();
  if (freepage) freepage(old);
  put_page(old);
  return 0;
}

int try_to_release_page(page* pg, gfp_t gfp_mask) {
  BUG_ON(!PageLocked(pg));
  if (PageWriteback(pg)) return 0;
  address_space* mapping = page_mapping_cache(pg);
  if (mapping && mapping->a_ops->releasepage) return mapping->a_ops->releasepage(pg, gfp_mask);
  return try_to_free_buffers(pg);
}

int remove_mapping(address_space* mapping, page* pg) {
  BUG_ON(!PageLocked(pg));
  spin_lock_irq(&mapping->tree_lock);
  // The cache's reference and the caller's: any other holder keeps it.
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
  void (*freepage)(page*) = mapping->a_ops->freepage;
  __delete_from_page_cache(pg);
  spin_unlock_irq(&mapping->tree_lock);
  if (freepage) freepage(pg);
  // The caller keeps its reference; the cache's went with the count.
  set_page_count(pg, 1);
  return 1;
}

}  // namespace zelvo
