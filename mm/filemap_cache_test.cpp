// The page cache's primitives: insertion races, lookups that meet
// truncation, reads through a filler, removal by invalidation, and the
// readahead windows of a sequential reader.
#include <zelvo/err.h>
#include <zelvo/ktest.h>

#include "ktest_pagecache.h"

namespace zelvo {
namespace {

using ktest::accounting_file;

KTEST(filemap_cache, a_second_insertion_at_an_index_loses) {
  accounting_file f;
  page* first = f.grab(4);
  KASSERT(first != nullptr);
  page* late = alloc_page(GFP_KERNEL);
  s32 count = page_count(late);
  KEXPECT_EQ(add_to_page_cache_lru(late, f.mapping, 4, GFP_KERNEL), -EEXIST);
  KEXPECT(late->mapping == nullptr);
  KEXPECT(!PageLocked(late));
  KEXPECT_EQ(page_count(late), count);
  put_page(late);
  unlock_page(first);
  // Creating finds the winner.
  page* again = find_or_create_page(f.mapping, 4, GFP_KERNEL);
  KEXPECT(again == first);
  KEXPECT_EQ(f.mapping->nrpages, 1u);
  unlock_page(again);
  put_page(again);
  put_page(first);
}

KTEST(filemap_cache, lookups_after_truncation_find_nothing) {
  accounting_file f;
  for (u32 i = 0; i < 3; i++) {
    page* pg = f.grab(i == 2 ? 5 : i);
    unlock_page(pg);
    put_page(pg);
  }
  page* pages[8];
  KEXPECT_EQ(find_get_pages_contig(f.mapping, 0, 8, pages), 2u);  // stops at the hole at 2
  for (u32 i = 0; i < 2; i++) put_page(pages[i]);
  KEXPECT_EQ(find_get_pages(f.mapping, 0, 8, pages), 3u);
  for (u32 i = 0; i < 3; i++) put_page(pages[i]);
  page* held = find_get_page(f.mapping, 1);
  truncate_inode_pages(f.mapping, PAGE_SIZE);
  // The held page has left its mapping, and a locking lookup sees that.
  KEXPECT(held->mapping == nullptr);
  KEXPECT_EQ(held->index, 1u);
  KEXPECT(find_lock_page(f.mapping, 1) == nullptr);
  put_page(held);
  KEXPECT_EQ(f.mapping->nrpages, 1u);
}

int filler_result;
int test_filler(void*, page* pg) {
  // Completes the read without making the page valid (an I/O error).
  unlock_page(pg);
  return filler_result;
}

KTEST(filemap_cache, a_read_that_leaves_the_page_invalid_fails) {
  accounting_file f;
  filler_result = 0;
  page* pg = read_cache_page(f.mapping, 2, test_filler, nullptr);
  KEXPECT_EQ(PTR_ERR(pg), -EIO);
  filler_result = -ENOSPC;
  truncate_inode_pages(f.mapping, 0);
  pg = read_cache_page(f.mapping, 2, test_filler, nullptr);
  KEXPECT_EQ(PTR_ERR(pg), -ENOSPC);
  // Through readpage, a hole of the in-memory file reads as zeros.
  truncate_inode_pages(f.mapping, 0);
  pg = read_mapping_page(f.mapping, 3, nullptr);
  KASSERT(!IS_ERR(pg));
  KEXPECT(PageUptodate(pg));
  KEXPECT_EQ(static_cast<char*>(page_address(pg))[100], 0);
  put_page(pg);
  // A page somebody holds locked is not waited for.
  page* locked = f.grab(7);
  KEXPECT(grab_cache_page_nowait(f.mapping, 7) == nullptr);
  unlock_page(locked);
  put_page(locked);
}

KTEST(filemap_cache, invalidation_drops_only_what_is_free_to_go) {
  accounting_file f;
  for (u32 i = 0; i < 5; i++) {
    page* pg = f.grab(i);
    unlock_page(pg);
    put_page(pg);
  }
  f.dirty(1);
  page* locked = find_lock_page(f.mapping, 2);
  page* under_io = find_lock_page(f.mapping, 3);
  set_page_writeback(under_io);
  unlock_page(under_io);
  lru_add_drain();  // the pages' LRU batch holds references until drained
  KEXPECT_EQ(invalidate_mapping_pages(f.mapping, 0, ~0u), 2u);  // pages 0 and 4
  KEXPECT_EQ(f.mapping->nrpages, 3u);
  unlock_page(locked);
  put_page(locked);
  end_page_writeback(under_io);
  put_page(under_io);
  // Forced: clean pages go, a dirty one without launder_page stays.
  KEXPECT_EQ(invalidate_inode_pages2_range(f.mapping, 2, 3), 0);
  KEXPECT_EQ(f.mapping->nrpages, 1u);
  KEXPECT_EQ(invalidate_inode_pages2(f.mapping), -EBUSY);
  KEXPECT_EQ(f.mapping->nrpages, 1u);
}

KTEST(filemap_cache, a_hole_punch_inside_a_page_only_zeroes) {
  accounting_file f;
  page* pg = f.grab(0);
  memset(page_address(pg), 'x', PAGE_SIZE);
  unlock_page(pg);
  put_page(pg);
  f.ino->i_size = PAGE_SIZE;
  truncate_pagecache_range(f.ino, 100, PAGE_SIZE - 1);
  KEXPECT_EQ(f.mapping->nrpages, 1u);
  pg = find_get_page(f.mapping, 0);
  char* data = static_cast<char*>(page_address(pg));
  KEXPECT_EQ(data[99], 'x');
  KEXPECT_EQ(data[100], 0);
  KEXPECT_EQ(data[PAGE_SIZE - 1], 0);
  put_page(pg);
  // Only regular files give their poisoned pages up.
  pg = find_lock_page(f.mapping, 0);
  f.ino->i_mode = S_IFDIR | 0755;
  KEXPECT_EQ(generic_error_remove_page(f.mapping, pg), -EIO);
  f.ino->i_mode = S_IFREG | 0644;
  KEXPECT_EQ(generic_error_remove_page(f.mapping, pg), 0);
  unlock_page(pg);
  put_page(pg);
  KEXPECT_EQ(f.mapping->nrpages, 0u);
}

KTEST(readahead, a_sequential_reader_grows_its_window) {
  accounting_file f;
  f.ino->i_size = 256 * PAGE_SIZE;
  file_ra_state ra = {};
  ra.ra_pages = 32;
  ra.prev_pos = -1;
  // First read of one page at 0: four pages, the mark on page 1.
  page_cache_sync_readahead(f.mapping, &ra, nullptr, 0, 1);
  KEXPECT_EQ(ra.start, 0u);
  KEXPECT_EQ(ra.size, 4u);
  KEXPECT_EQ(ra.async_size, 3u);
  KEXPECT_EQ(f.mapping->nrpages, 4u);
  page* marked = find_get_page(f.mapping, 1);
  KEXPECT(PageReadahead(marked));
  // Reaching the mark reads the next window, all of it ahead.
  page_cache_async_readahead(f.mapping, &ra, nullptr, marked, 1, 1);
  KEXPECT(!PageReadahead(marked));
  put_page(marked);
  KEXPECT_EQ(ra.start, 4u);
  KEXPECT_EQ(ra.size, 8u);
  KEXPECT_EQ(f.mapping->nrpages, 12u);
  page* next = find_get_page(f.mapping, 4);
  KEXPECT(PageReadahead(next));
  page_cache_async_readahead(f.mapping, &ra, nullptr, next, 4, 1);
  put_page(next);
  KEXPECT_EQ(ra.size, 16u);
  // A random read far away reads what it asks and leaves the window.
  ra.prev_pos = 0;
  page_cache_sync_readahead(f.mapping, &ra, nullptr, 200, 2);
  KEXPECT_EQ(ra.start, 12u);
  KEXPECT_EQ(f.mapping->nrpages, 30u);
  // Nothing is read beyond the end of the file.
  KEXPECT_EQ(__do_page_cache_readahead(f.mapping, nullptr, 250, 20, 0), 6);
}

}  // namespace
}  // namespace zelvo
