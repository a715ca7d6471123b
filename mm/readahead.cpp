// Readahead: reading file pages before they are asked for, in windows that
// grow while a file is read sequentially. The window of each open file
// lives in its file_ra_state; the page at start + size - async_size carries
// the readahead mark, and reaching it starts the next window.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/log2.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/pagemap.h>
#include <zelvo/swap.h>
#include <zelvo/vmstat.h>

#include "filemap_internal.h"

namespace zelvo {

namespace {

u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }

// Frees a page that could not be added, dropping any private data the
// file system gave it.
void read_cache_pages_invalidate_page(address_space* mapping, page* pg) {
  if (page_has_private(pg)) {
    if (!trylock_page(pg)) BUG();
    pg->mapping = mapping;
    do_invalidatepage(pg, 0);
    pg->mapping = nullptr;
    unlock_page(pg);
  }
  put_page(pg);
}

void read_cache_pages_invalidate_pages(address_space* mapping, list_head* pages) {
  while (!list_empty(pages)) {
    page* victim = list_entry(pages->prev, page, lru);
    list_del(&victim->lru);
    read_cache_pages_invalidate_page(mapping, victim);
  }
}

int read_pages(address_space* mapping, file* filp, list_head* pages, u32 nr_pages) {
  if (mapping->a_ops->readpages) {
    int ret = mapping->a_ops->readpages(filp, mapping, pages, nr_pages);
    // What the file system left on the list is ours to free.
    put_pages_list(pages);
    return ret;
  }
  for (u32 i = 0; i < nr_pages; i++) {
    page* pg = list_entry(pages->prev, page, lru);
    list_del(&pg->lru);
    if (!add_to_page_cache_lru(pg, mapping, pg->index, GFP_KERNEL)) mapping->a_ops->readpage(filp, pg);
    put_page(pg);
  }
  return 0;
}

// The size of the first window for a read of size pages.
u32 get_init_ra_size(u32 size, u32 max) {
  u32 newsize = roundup_pow_of_two(size);
  if (newsize <= max / 32) return newsize * 4;
  if (newsize <= max / 4) return newsize * 2;
  return max;
}

// The size of the window after one of cur pages.
u32 get_next_ra_size(file_ra_state* ra, u32 max) {
  u32 cur = ra->size;
  u32 newsize = cur < max / 16 ? 4 * cur : 2 * cur;
  return min_u32(newsize, max);
}

// Cached pages right before offset, searched back at most max pages.
u32 count_history_pages(address_space* mapping, u32 offset, u32 max) {
  rcu_read_lock();
  u32 head = radix_tree_prev_hole(&mapping->page_tree, offset - 1, max);
  rcu_read_unlock();
  return offset - 1 - head;
}

// A read that finds cached pages just before it reads on in their stream.
bool try_context_readahead(address_space* mapping, file_ra_state* ra, u32 offset, u32 req_size, u32 max) {
  u32 size = count_history_pages(mapping, offset, max);
  if (!size) return false;  // no history: a random read
  if (size >= offset) size *= 2;  // the history reaches the start of the file
  ra->start = offset;
  ra->size = get_init_ra_size(size + req_size, max);
  ra->async_size = ra->size;
  return true;
}

u32 ondemand_readahead(address_space* mapping, file_ra_state* ra, file* filp, bool hit_readahead_marker, u32 offset,
                       u32 req_size) {
  u32 max = max_sane_readahead(ra->ra_pages);
  if (!offset) goto initial_readahead;
  if (offset == ra->start + ra->size - ra->async_size || offset == ra->start + ra->size) {
    ra->start += ra->size;
    ra->size = get_next_ra_size(ra, max);
    ra->async_size = ra->size;
    goto readit;
  }
  if (hit_readahead_marker) {
    // A mark without matching state: several streams share the file.
    rcu_read_lock();
    u32 start = radix_tree_next_hole(&mapping->page_tree, offset + 1, max);
    rcu_read_unlock();
    if (!start || start - offset > max) return 0;
    ra->start = start;
    ra->size = start - offset;
    ra->size += req_size;
    ra->size = get_next_ra_size(ra, max);
    ra->async_size = ra->size;
    goto readit;
  }
  if (req_size > max) goto initial_readahead;
  if (offset - static_cast<u32>(ra->prev_pos >> PAGE_SHIFT) <= 1) goto initial_readahead;
  if (try_context_readahead(mapping, ra, offset, req_size, max)) goto readit;
  // A small random read: exactly what was asked, the state untouched.
  return static_cast<u32>(__do_page_cache_readahead(mapping, filp, offset, req_size, 0));

initial_readahead:
  ra->start = offset;
  ra->size = get_init_ra_size(req_size, max);
  ra->async_size = ra->size > req_size ? ra->size - req_size : ra->size;

readit:
  // A window that would hit its own mark at once is extended now.
  if (offset == ra->start && ra->size == ra->async_size) {
    ra->async_size = get_next_ra_size(ra, max);
    ra->size += ra->async_size;
  }
  return static_cast<u32>(ra_submit(ra, mapping, filp));
}

}  // namespace

void file_ra_state_init(file_ra_state* ra, address_space* mapping) {
  ra->ra_pages = mapping->bdi->ra_pages;
  ra->prev_pos = -1;
}

u32 max_sane_readahead(u32 nr) {
  unsigned long inactive = global_page_state(NR_INACTIVE_FILE);
  unsigned long free = global_page_state(NR_FREE_PAGES);
  if (static_cast<long>(inactive) < 0) inactive = 0;
  if (static_cast<long>(free) < 0) free = 0;
  unsigned long half = (inactive + free) / 2;
  return nr < half ? nr : static_cast<u32>(half);
}

int read_cache_pages(address_space* mapping, list_head* pages, filler_t filler, void* data) {
  while (!list_empty(pages)) {
    page* pg = list_entry(pages->prev, page, lru);
    list_del(&pg->lru);
    if (add_to_page_cache_lru(pg, mapping, pg->index, GFP_KERNEL)) {
      read_cache_pages_invalidate_page(mapping, pg);
      continue;
    }
    put_page(pg);
    int ret = filler(data, pg);
    if (ret) {
      read_cache_pages_invalidate_pages(mapping, pages);
      return ret;
    }
  }
  return 0;
}

int __do_page_cache_readahead(address_space* mapping, file* filp, u32 offset, u32 nr_to_read, u32 lookahead_size) {
  inode* inode = mapping->host;
  s64 isize = inode->i_size;
  if (isize == 0) return 0;
  u32 end_index = static_cast<u32>((isize - 1) >> PAGE_SHIFT);
  list_head page_pool;
  INIT_LIST_HEAD(&page_pool);
  u32 ret = 0;
  for (u32 i = 0; i < nr_to_read; i++) {
    u32 page_offset = offset + i;
    if (page_offset > end_index) break;
    rcu_read_lock();
    void* entry = radix_tree_lookup(&mapping->page_tree, page_offset);
    rcu_read_unlock();
    if (entry) continue;
    page* pg = alloc_page(mapping_gfp_mask(mapping) | __GFP_COLD | __GFP_NOWARN | __GFP_NORETRY);
    if (!pg) break;
    pg->index = page_offset;
    list_add(&pg->lru, &page_pool);
    if (i == nr_to_read - lookahead_size) SetPageReadahead(pg);
    ret++;
  }
  // Errors surface when a reader waits for a page that stayed invalid.
  if (ret) read_pages(mapping, filp, &page_pool, ret);
  BUG_ON(!list_empty(&page_pool));
  return static_cast<int>(ret);
}

int ra_submit(file_ra_state* ra, address_space* mapping, file* filp) {
  return __do_page_cache_readahead(mapping, filp, ra->start, ra->size, ra->async_size);
}

int force_page_cache_readahead(address_space* mapping, file* filp, u32 offset, u32 nr_to_read) {
  if (!mapping->a_ops->readpage && !mapping->a_ops->readpages) return -EINVAL;
  nr_to_read = max_sane_readahead(nr_to_read);
  int ret = 0;
  while (nr_to_read) {
    constexpr u32 CHUNK = (2 * 1024 * 1024) / PAGE_SIZE;
    u32 this_chunk = min_u32(CHUNK, nr_to_read);
    int err = __do_page_cache_readahead(mapping, filp, offset, this_chunk, 0);
    if (err < 0) return err;
    ret += err;
    offset += this_chunk;
    nr_to_read -= this_chunk;
  }
  return ret;
}

void page_cache_sync_readahead(address_space* mapping, file_ra_state* ra, file* filp, u32 offset, u32 req_size) {
  if (!ra->ra_pages) return;
  if (filp && (filp->f_mode & FM_RANDOM)) {
    force_page_cache_readahead(mapping, filp, offset, req_size);
    return;
  }
  ondemand_readahead(mapping, ra, filp, false, offset, req_size);
}

void page_cache_async_readahead(address_space* mapping, file_ra_state* ra, file* filp, page* pg, u32 offset,
                                u32 req_size) {
  if (!ra->ra_pages) return;
  if (PageWriteback(pg)) return;
  ClearPageReadahead(pg);
  // No block device registers congestion yet: a device is never
  // read-congested.
  ondemand_readahead(mapping, ra, filp, true, offset, req_size);
}

s32 sys_readahead(u32 fd, u32, u32 offset_low, u32 offset_high, u32 count) {
  s64 offset = static_cast<s64>((u64{offset_high} << 32) | offset_low);
  s32 ret = -EBADF;
  int fput_needed;
  file* f = fget_light(fd, &fput_needed);
  if (!f) return ret;
  if (f->f_mode & FM_READ) {
    address_space* mapping = f->f_mapping;
    ret = -EINVAL;
    if (mapping && mapping->a_ops && mapping->a_ops->readpage) {
      u32 start = static_cast<u32>(offset >> PAGE_SHIFT);
      u32 end = static_cast<u32>((offset + count - 1) >> PAGE_SHIFT);
      force_page_cache_readahead(mapping, f, start, end - start + 1);
      ret = 0;
    }
  }
  fput_light(f, fput_needed);
  return ret;
}

}  // namespace zelvo
