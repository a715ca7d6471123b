// The page store behind tmpfs files: each index of a file's tree holds a
// page, nothing (a hole) or, once reclaim has pushed the page out, the
// page's swap entry marked as an exceptional entry. Pages come back on
// access or when swapoff walks the files with pages in swap.
#include <zelvo/bug.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/mutex.h>
#include <zelvo/pagemap.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/string.h>
#include <zelvo/swap.h>
#include <zelvo/timekeeping.h>
#include <zelvo/swapfile.h>
#include <zelvo/vmstat.h>
#include <zelvo/writeback.h>

#include "filemap_internal.h"
#include "mmap_internal.h"
#include "shmem_internal.h"

namespace zelvo {

namespace {

constexpr u64 BLOCKS_PER_PAGE = 4096 / 512;
// The largest page index of a file.
constexpr u32 SHMEM_MAX_INDEX = 0x7FFFFFFF;

// Inodes that may have pages in swap, for swapoff to search.
list_head shmem_swaplist;
mutex shmem_swaplist_mutex;

// Recalculation with the inode's lock held (see shmem_recalc_inode).
unsigned long shmem_recalc_locked(inode* ino) {
  shmem_inode_info* info = SHMEM_I(ino);
  unsigned long held = info->swapped + ino->i_mapping->nrpages;
  unsigned long freed = info->alloced > held ? info->alloced - held : 0;
  info->alloced -= freed;
  ino->i_blocks -= freed * BLOCKS_PER_PAGE;
  return freed;
}

// Gives back pages the file no longer has: to the instance's block limit
// and, page by page, to the memory commit.
void shmem_unused_blocks(inode* ino, unsigned long pages) {
  if (!pages) return;
  if (SHMEM_I(ino)->flags & VM_NORESERVE) vm_unacct_memory(static_cast<long>(pages));
  shmem_sb_info* sbinfo = SHMEM_SB(ino->i_sb);
  spin_lock(&sbinfo->stat_lock);
  sbinfo->used_blocks -= pages;
  spin_unlock(&sbinfo->stat_lock);
}

// Takes one page of the memory commit and of the instance's block limit;
// false when either refuses.
bool shmem_take_block(inode* ino) {
  bool per_page = SHMEM_I(ino)->flags & VM_NORESERVE;
  if (per_page && security_vm_enough_memory_mm(get_current()->mm, 1)) return false;
  shmem_sb_info* sbinfo = SHMEM_SB(ino->i_sb);
  spin_lock(&sbinfo->stat_lock);
  bool full = sbinfo->max_blocks && sbinfo->used_blocks >= sbinfo->max_blocks;
  if (!full) sbinfo->used_blocks++;
  spin_unlock(&sbinfo->stat_lock);
  if (full && per_page) vm_unacct_memory(1);
  return !full;
}

long size_in_pages(s64 size) { return static_cast<long>((size + PAGE_SIZE - 1) >> PAGE_SHIFT); }

// Puts a locked page into the file at index: in place of `expected` (a
// swap entry) when given, else into an empty slot. Takes the page cache's
// reference on success.
int shmem_add_to_page_cache(page* pg, address_space* mapping, u32 index, void* expected) {
  BUG_ON(!PageLocked(pg) || !PageSwapBacked(pg));
  get_page(pg);
  pg->mapping = mapping;
  pg->index = index;
  spin_lock_irq(&mapping->tree_lock);
  int error;
  if (expected) {
    void** slot = radix_tree_lookup_slot(&mapping->page_tree, index);
    if (slot && *slot == expected) {
      rcu_assign_pointer(*slot, static_cast<void*>(pg));
      error = 0;
    } else {
      error = -ENOENT;
    }
  } else {
    error = radix_tree_insert(&mapping->page_tree, index, pg);
  }
  if (!error) {
    mapping->nrpages++;
    __inc_zone_page_state(pg, NR_FILE_PAGES);
    __inc_zone_page_state(pg, NR_SHMEM);
  }
  spin_unlock_irq(&mapping->tree_lock);
  if (error) {
    pg->mapping = nullptr;
    put_page(pg);
  }
  return error;
}

// Whether the file still holds the swap entry at index.
bool shmem_confirm_swap(address_space* mapping, u32 index, swap_entry swap) {
  rcu_read_lock();
  void* entry = radix_tree_lookup(&mapping->page_tree, index);
  rcu_read_unlock();
  return entry == swp_to_radix_entry(swap);
}

// The entry at index: a locked page of the mapping, a swap entry, or null.
void* shmem_find_lock_entry(address_space* mapping, u32 index) {
  for (;;) {
    void* entry = find_get_entry(mapping, index);
    if (!entry || radix_tree_exceptional_entry(entry)) return entry;
    page* pg = static_cast<page*>(entry);
    lock_page(pg);
    if (pg->mapping == mapping) return pg;
    unlock_page(pg);
    put_page(pg);
  }
}

void mapping_clear_unevictable(address_space* m) {
  __atomic_fetch_and(&m->flags, ~(1u << AS_UNEVICTABLE_BIT), __ATOMIC_RELAXED);
}

void zero_page_range(page* pg, u32 from, u32 to) {
  memset(static_cast<char*>(page_address(pg)) + from, 0, to - from);
  flush_dcache_page(pg);
}

bool beyond_size(inode* ino, u32 index) { return static_cast<s64>(index) << PAGE_SHIFT >= i_size_read(ino); }

// Takes a page this call allocated out of the file again.
void shmem_unalloc_page(inode* ino, page* pg) {
  TestClearPageDirty(pg);
  delete_from_page_cache(pg);
  shmem_inode_info* info = SHMEM_I(ino);
  spin_lock(&info->lock);
  info->alloced--;
  ino->i_blocks -= BLOCKS_PER_PAGE;
  spin_unlock(&info->lock);
  shmem_unused_blocks(ino, 1);
}

// A page found in the swap cache may lie in a zone the file's allocations
// must not use (its read-ahead took it from a wider gfp).
bool shmem_should_replace_page(page* pg, gfp_t gfp) { return page_zonenum(pg) > gfp_zone(gfp); }

}  // namespace

int shmem_replace_page(page** pagep, gfp_t gfp) {
  page* oldpage = *pagep;
  swap_entry swap = page_swap_entry(oldpage);
  address_space* space = swap_address_space(swap);
  page* newpage = alloc_page(gfp & ~(__GFP_HARDWALL | __GFP_THISNODE));
  if (!newpage) return -ENOMEM;
  // One reference for the caller, one for the swap cache.
  get_page(newpage);
  memcpy(page_address(newpage), page_address(oldpage), PAGE_SIZE);
  __set_page_flag(newpage, PG_locked);
  SetPageUptodate(newpage);
  set_page_flag(newpage, PG_swapbacked);
  set_page_private(newpage, swap.val);
  set_page_flag(newpage, PG_swapcache);
  spin_lock_irq(&space->tree_lock);
  void** slot = radix_tree_lookup_slot(&space->page_tree, swap.val);
  int error = slot && *slot == oldpage ? 0 : -ENOENT;
  if (!error) {
    *slot = newpage;
    __inc_zone_page_state(newpage, NR_FILE_PAGES);
    __dec_zone_page_state(oldpage, NR_FILE_PAGES);
  }
  spin_unlock_irq(&space->tree_lock);
  if (error) {
    // The cache holds something else: the copy is the page that goes.
    oldpage = newpage;
  } else {
    lru_cache_add_anon(newpage);
    *pagep = newpage;
  }
  clear_page_flag(oldpage, PG_swapcache);
  set_page_private(oldpage, 0);
  unlock_page(oldpage);
  put_page(oldpage);
  put_page(oldpage);
  return error;
}

namespace {

// One attempt; -EEXIST means the entry moved under us.
int shmem_getpage_once(inode* ino, u32 index, page** pagep, sgp_type sgp, gfp_t gfp, u32* fault_type) {
  address_space* mapping = ino->i_mapping;
  shmem_inode_info* info = SHMEM_I(ino);
  swap_entry swap = {0};
  bool alloced = false;
  int error;
  void* entry = shmem_find_lock_entry(mapping, index);
  if (radix_tree_exceptional_entry(entry)) {
    swap = radix_to_swp_entry(entry);
    entry = nullptr;
  }
  page* pg = static_cast<page*>(entry);
  bool read_mode = sgp != SGP_WRITE && sgp != SGP_FALLOC;
  if (read_mode && beyond_size(ino, index)) {
    error = -EINVAL;
    goto failed;
  }
  if (pg && !PageUptodate(pg)) {
    // Preallocated and never written: reads as a hole.
    if (sgp == SGP_READ) {
      unlock_page(pg);
      put_page(pg);
      pg = nullptr;
    } else if (sgp != SGP_WRITE) {
      goto clear;
    }
  }
  if (pg || (sgp == SGP_READ && !swap.val)) {
    *pagep = pg;
    return 0;
  }

  if (swap.val) {
    pg = lookup_swap_cache(swap);
    if (!pg) {
      if (fault_type) *fault_type |= VM_FAULT_MAJOR;
      pg = swapin_readahead(swap, gfp, nullptr, 0);
      if (!pg) {
        error = -ENOMEM;
        goto failed;
      }
    }
    lock_page(pg);
    if (!PageSwapCache(pg) || page_swap_entry(pg).val != swap.val || !shmem_confirm_swap(mapping, index, swap)) {
      error = -EEXIST;
      goto failed;
    }
    if (!PageUptodate(pg)) {
      error = -EIO;
      goto failed;
    }
    wait_on_page_writeback(pg);
    if (shmem_should_replace_page(pg, gfp)) {
      error = shmem_replace_page(&pg, gfp);
      if (error) goto failed;
    }
    error = shmem_add_to_page_cache(pg, mapping, index, swp_to_radix_entry(swap));
    if (error) goto failed;
    spin_lock(&info->lock);
    info->swapped--;
    shmem_unused_blocks(ino, shmem_recalc_locked(ino));
    spin_unlock(&info->lock);
    delete_from_swap_cache(pg);
    set_page_dirty(pg);
    swap_free(swap);
  } else {
    if (!shmem_take_block(ino)) {
      error = -ENOSPC;
      goto failed;
    }
    pg = alloc_page(gfp);
    if (!pg) {
      shmem_unused_blocks(ino, 1);
      error = -ENOMEM;
      goto failed;
    }
    __set_page_flag(pg, PG_swapbacked);
    __set_page_flag(pg, PG_locked);
    error = radix_tree_preload(gfp & GFP_RECLAIM_MASK);
    if (!error) {
      error = shmem_add_to_page_cache(pg, mapping, index, nullptr);
      radix_tree_preload_end();
    }
    if (error) {
      shmem_unused_blocks(ino, 1);
      __clear_page_flag(pg, PG_locked);
      put_page(pg);
      return error;
    }
    lru_cache_add_anon(pg);
    spin_lock(&info->lock);
    info->alloced++;
    ino->i_blocks += BLOCKS_PER_PAGE;
    shmem_unused_blocks(ino, shmem_recalc_locked(ino));
    spin_unlock(&info->lock);
    alloced = true;
    if (sgp == SGP_FALLOC) sgp = SGP_WRITE;
  clear:
    if (sgp != SGP_WRITE && !PageUptodate(pg)) {
      zero_page_range(pg, 0, PAGE_SIZE);
      SetPageUptodate(pg);
      if (sgp == SGP_DIRTY) set_page_dirty(pg);
    }
  }
  // Truncated below the index while we slept.
  if (read_mode && beyond_size(ino, index)) {
    error = -EINVAL;
    if (alloced) shmem_unalloc_page(ino, pg);
    goto failed;
  }
  *pagep = pg;
  return 0;

failed:
  if (swap.val && error != -EINVAL && !shmem_confirm_swap(mapping, index, swap)) error = -EEXIST;
  if (pg) {
    unlock_page(pg);
    put_page(pg);
  }
  return error;
}

}  // namespace

int shmem_acct_size(u32 flags, s64 size) {
  if (flags & VM_NORESERVE) return 0;
  return security_vm_enough_memory_mm(get_current()->mm, size_in_pages(size));
}

void shmem_unacct_size(u32 flags, s64 size) {
  if (!(flags & VM_NORESERVE)) vm_unacct_memory(size_in_pages(size));
}

void shmem_recalc_inode(inode* ino) {
  shmem_inode_info* info = SHMEM_I(ino);
  spin_lock(&info->lock);
  unsigned long freed = shmem_recalc_locked(ino);
  spin_unlock(&info->lock);
  shmem_unused_blocks(ino, freed);
}

void shmem_swap_init() {
  static bool done;
  if (done) return;
  done = true;
  INIT_LIST_HEAD(&shmem_swaplist);
  mutex_init(&shmem_swaplist_mutex);
}

int shmem_getpage_gfp(inode* ino, u32 index, page** pagep, sgp_type sgp, gfp_t gfp, u32* fault_type) {
  if (index > SHMEM_MAX_INDEX) return -EFBIG;
  bool retried_space = false;
  for (;;) {
    *pagep = nullptr;
    int error = shmem_getpage_once(ino, index, pagep, sgp, gfp, fault_type);
    if (error == -EEXIST) continue;
    // Pages freed behind the file's back may make room.
    if (error == -ENOSPC && !retried_space) {
      retried_space = true;
      shmem_recalc_inode(ino);
      continue;
    }
    return error;
  }
}

page* shmem_read_mapping_page_gfp(address_space* mapping, u32 index, gfp_t gfp) {
  BUG_ON(mapping->a_ops != &shmem_aops);
  page* pg;
  int error = shmem_getpage_gfp(mapping->host, index, &pg, SGP_CACHE, gfp, nullptr);
  if (error) return static_cast<page*>(ERR_PTR(error));
  unlock_page(pg);
  return pg;
}

int shmem_writepage(page* pg, writeback_control* wbc) {
  BUG_ON(!PageLocked(pg));
  address_space* mapping = static_cast<address_space*>(pg->mapping);
  inode* ino = mapping->host;
  shmem_inode_info* info = SHMEM_I(ino);
  u32 index = pg->index;
  if ((info->flags & VM_LOCKED) || !total_swap_pages) goto redirty;
  // Only memory pressure sends tmpfs pages to swap.
  if (!wbc->for_reclaim) {
    WARN_ON_ONCE(1);
    goto redirty;
  }
  if (!PageUptodate(pg)) {
    // A page a running preallocation made: keep it, and tell it.
    spin_lock(&ino->i_lock);
    auto* falloc = static_cast<shmem_falloc_range*>(ino->i_private);
    bool in_falloc = falloc && index >= falloc->start && index < falloc->next;
    if (in_falloc) falloc->nr_unswapped++;
    spin_unlock(&ino->i_lock);
    if (in_falloc) goto redirty;
    zero_page_range(pg, 0, PAGE_SIZE);
    SetPageUptodate(pg);
  }
  {
    swap_entry swap = get_swap_page();
    if (!swap.val) goto redirty;
    mutex_lock(&shmem_swaplist_mutex);
    if (list_empty(&info->swaplist)) list_add_tail(&info->swaplist, &shmem_swaplist);
    if (add_to_swap_cache(pg, swap, GFP_ATOMIC)) {
      mutex_unlock(&shmem_swaplist_mutex);
      swapcache_free(swap, nullptr);
      goto redirty;
    }
    swap_shmem_alloc(swap);
    // The swap entry takes the page's place in the file.
    spin_lock_irq(&mapping->tree_lock);
    void** slot = radix_tree_lookup_slot(&mapping->page_tree, index);
    BUG_ON(!slot || *slot != pg);
    rcu_assign_pointer(*slot, swp_to_radix_entry(swap));
    pg->mapping = nullptr;
    mapping->nrpages--;
    __dec_zone_page_state(pg, NR_FILE_PAGES);
    __dec_zone_page_state(pg, NR_SHMEM);
    spin_unlock_irq(&mapping->tree_lock);
    put_page(pg);
    spin_lock(&info->lock);
    info->swapped++;
    unsigned long freed = shmem_recalc_locked(ino);
    spin_unlock(&info->lock);
    mutex_unlock(&shmem_swaplist_mutex);
    shmem_unused_blocks(ino, freed);
    BUG_ON(page_mapped(pg));
    swap_writepage(pg, wbc);
    return 0;
  }
redirty:
  set_page_dirty(pg);
  if (wbc->for_reclaim) return AOP_WRITEPAGE_ACTIVATE;
  unlock_page(pg);
  return 0;
}

int shmem_unuse(swap_entry swap, page* pg) {
  int error = 0;
  if (PageSwapCache(pg) && page_swap_entry(pg).val == swap.val) {
    void* radswap = swp_to_radix_entry(swap);
    mutex_lock(&shmem_swaplist_mutex);
    shmem_inode_info *info, *next;
    list_for_each_entry_safe(info, next, &shmem_swaplist, swaplist) {
      if (!info->swapped) {
        list_del_init(&info->swaplist);
        continue;
      }
      address_space* mapping = info->vfs_inode.i_mapping;
      rcu_read_lock();
      u32 index = radix_tree_locate_item(&mapping->page_tree, radswap);
      rcu_read_unlock();
      if (index == ~0u) continue;
      // The next search starts at this inode.
      list_move_tail(&shmem_swaplist, &info->swaplist);
      gfp_t gfp = mapping_gfp_mask(mapping);
      if (shmem_should_replace_page(pg, gfp)) {
        mutex_unlock(&shmem_swaplist_mutex);
        error = shmem_replace_page(&pg, gfp);
        mutex_lock(&shmem_swaplist_mutex);
        // The swap cache holds another page now: that one is for a later
        // round. Without memory the search ends.
        if (error) {
          if (error == -ENOENT) error = 0;
          break;
        }
        // The file was evicted meanwhile and took the entry with it.
        if (!page_swapcount(pg)) error = -ENOENT;
      }
      if (!error) error = shmem_add_to_page_cache(pg, mapping, index, radswap);
      if (error != -ENOMEM) {
        delete_from_swap_cache(pg);
        set_page_dirty(pg);
        if (!error) {
          spin_lock(&info->lock);
          info->swapped--;
          spin_unlock(&info->lock);
          swap_free(swap);
        }
        error = 0;
      }
      break;
    }
    mutex_unlock(&shmem_swaplist_mutex);
  }
  unlock_page(pg);
  put_page(pg);
  return error;
}

namespace {

// Up to n entries from start with their indices: referenced pages and
// swap entries as they are.
u32 shmem_find_get_pages_and_swap(address_space* mapping, u32 start, u32 n, void** entries, u32* indices) {
  void** slots[PAGEVEC_SIZE];
  u32 found = 0;
  rcu_read_lock();
restart:
  found = 0;
  u32 nr = radix_tree_gang_lookup_slot(&mapping->page_tree, slots, indices, start, n);
  for (u32 i = 0; i < nr; ++i) {
  repeat:
    void* entry = rcu_dereference(*slots[i]);
    if (!entry) continue;
    if (radix_tree_deref_retry(entry)) {
      for (u32 k = 0; k < found; ++k)
        if (!radix_tree_exceptional_entry(entries[k])) put_page(static_cast<page*>(entries[k]));
      goto restart;
    }
    if (!radix_tree_exceptional_entry(entry)) {
      page* pg = static_cast<page*>(entry);
      if (!page_cache_get_speculative(pg)) goto repeat;
      if (pg != rcu_dereference(*slots[i])) {
        put_page(pg);
        goto repeat;
      }
    }
    indices[found] = indices[i];
    entries[found++] = entry;
  }
  rcu_read_unlock();
  return found;
}

// Removes a swap entry still at index and frees its slot; 0 if it did.
int shmem_free_swap(address_space* mapping, u32 index, void* radswap) {
  spin_lock_irq(&mapping->tree_lock);
  void** slot = radix_tree_lookup_slot(&mapping->page_tree, index);
  bool there = slot && *slot == radswap;
  if (there) radix_tree_delete(&mapping->page_tree, index);
  spin_unlock_irq(&mapping->tree_lock);
  if (!there) return -ENOENT;
  free_swap_and_cache(radix_to_swp_entry(radswap));
  return 0;
}

// The page at index for a partial zeroing, if it holds data.
void zero_partial(inode* ino, u32 index, u32 from, u32 to) {
  page* pg = nullptr;
  shmem_getpage_gfp(ino, index, &pg, SGP_READ, mapping_gfp_mask(ino->i_mapping), nullptr);
  if (!pg) return;
  zero_page_range(pg, from, to);
  set_page_dirty(pg);
  unlock_page(pg);
  put_page(pg);
}

}  // namespace

void shmem_undo_range(inode* ino, s64 lstart, s64 lend, bool unfalloc) {
  address_space* mapping = ino->i_mapping;
  shmem_inode_info* info = SHMEM_I(ino);
  u32 start = static_cast<u32>((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
  u32 end = lend == -1 ? ~0u : static_cast<u32>((lend + 1) >> PAGE_SHIFT);
  u32 partial_start = static_cast<u32>(lstart & (PAGE_SIZE - 1));
  u32 partial_end = static_cast<u32>((lend + 1) & (PAGE_SIZE - 1));
  if (lend == -1) partial_end = 0;

  long nr_swaps_freed = 0;
  auto walk = [&]() {
    void* entries[PAGEVEC_SIZE];
    u32 indices[PAGEVEC_SIZE];
    u32 index = start;
    while (index < end) {
      u32 want = end - index < PAGEVEC_SIZE ? end - index : PAGEVEC_SIZE;
      u32 n = shmem_find_get_pages_and_swap(mapping, index, want, entries, indices);
      if (!n) break;
      for (u32 i = 0; i < n; ++i) {
        index = indices[i];
        if (index >= end) {
          for (u32 k = i; k < n; ++k)
            if (!radix_tree_exceptional_entry(entries[k])) put_page(static_cast<page*>(entries[k]));
          return;
        }
        if (radix_tree_exceptional_entry(entries[i])) {
          if (!unfalloc) nr_swaps_freed += !shmem_free_swap(mapping, index, entries[i]);
          continue;
        }
        page* pg = static_cast<page*>(entries[i]);
        lock_page(pg);
        if (pg->mapping == mapping && (!unfalloc || !PageUptodate(pg))) {
          wait_on_page_writeback(pg);
          truncate_inode_page(mapping, pg);
        }
        unlock_page(pg);
        put_page(pg);
      }
      if (index == ~0u) break;
      index++;
      cond_resched();
    }
  };
  walk();

  if (partial_start) {
    u32 top = start > end ? partial_end : PAGE_SIZE;
    zero_partial(ino, start - 1, partial_start, top ? top : PAGE_SIZE);
    if (start > end) partial_end = 0;
  }
  if (partial_end) zero_partial(ino, end, 0, partial_end);

  spin_lock(&info->lock);
  info->swapped -= static_cast<unsigned long>(nr_swaps_freed);
  unsigned long freed = shmem_recalc_locked(ino);
  spin_unlock(&info->lock);
  shmem_unused_blocks(ino, freed);
}

void shmem_truncate_range(inode* ino, s64 lstart, s64 lend) {
  shmem_undo_range(ino, lstart, lend, false);
  ino->i_ctime = ino->i_mtime = current_kernel_time();
}

void shmem_swaplist_forget(inode* ino) {
  shmem_inode_info* info = SHMEM_I(ino);
  if (list_empty(&info->swaplist)) return;
  mutex_lock(&shmem_swaplist_mutex);
  list_del_init(&info->swaplist);
  mutex_unlock(&shmem_swaplist_mutex);
}

int shmem_lock(file* f, int lock, user_struct* user) {
  inode* ino = f->f_path.dentry->d_inode;
  shmem_inode_info* info = SHMEM_I(ino);
  int retval = -ENOMEM;
  spin_lock(&info->lock);
  if (lock && !(info->flags & VM_LOCKED)) {
    if (!user_shm_lock(static_cast<u32>(ino->i_size), user)) goto out;
    info->flags |= VM_LOCKED;
    mapping_set_unevictable(f->f_mapping);
  }
  if (!lock && (info->flags & VM_LOCKED) && user) {
    user_shm_unlock(static_cast<u32>(ino->i_size), user);
    info->flags &= ~VM_LOCKED;
    mapping_clear_unevictable(f->f_mapping);
  }
  retval = 0;
out:
  spin_unlock(&info->lock);
  return retval;
}

void shmem_unlock_mapping(address_space* mapping) {
  void* entries[PAGEVEC_SIZE];
  u32 indices[PAGEVEC_SIZE];
  u32 index = 0;
  while (!mapping_unevictable(mapping)) {
    u32 n = shmem_find_get_pages_and_swap(mapping, index, PAGEVEC_SIZE, entries, indices);
    if (!n) break;
    index = indices[n - 1] + 1;
    page* pages[PAGEVEC_SIZE];
    int nr = 0;
    for (u32 i = 0; i < n; ++i)
      if (!radix_tree_exceptional_entry(entries[i])) pages[nr++] = static_cast<page*>(entries[i]);
    check_move_unevictable_pages(pages, nr);
    for (int i = 0; i < nr; ++i) put_page(pages[i]);
    cond_resched();
  }
}

}  // namespace zelvo
