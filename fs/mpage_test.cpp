// Multi-page bios on the test disk: read-ahead of contiguous blocks in one
// bio, holes, pages that fall back to their buffers, boundaries and gaps
// that cut bios, I/O errors, and write-back of whole and partial pages.
#include <zelvo/mpage.h>

#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/pagemap.h>
#include <zelvo/writeback.h>

#include "ktest_mapped_file.h"

namespace zelvo {
namespace {

using ktest::mapped_file;
constexpr u32 BLOCK = mapped_file::BLOCK;

// Hands pages first..first+count-1 to read-ahead, as the page cache's
// read-ahead builds the list.
void read_ahead(mapped_file& f, u32 first, u32 count) {
  list_head pages;
  INIT_LIST_HEAD(&pages);
  for (u32 i = 0; i < count; ++i) {
    page* pg = alloc_page(GFP_KERNEL);
    pg->index = first + i;
    list_add(&pg->lru, &pages);
  }
  KEXPECT_EQ(mpage_readpages(f.mapping, &pages, count, mapped_file::get_block), 0);
  KEXPECT(list_empty(&pages));
}

// The cached page at index after its read, referenced.
page* read_page(mapped_file& f, u32 index) {
  page* pg = find_get_page(f.mapping, index);
  if (pg) mapped_file::wait_read(pg);
  return pg;
}

// Checks each block of a cached page: a disk block's original bytes, or
// zeros for a hole (disk block 0 here).
void expect_blocks(page* pg, const u64 (&disk)[4]) {
  const u8* mem = static_cast<const u8*>(page_address(pg));
  for (u32 b = 0; b < 4; ++b) {
    if (disk[b]) KEXPECT(mapped_file::holds_pattern(mem + b * BLOCK, disk[b] * BLOCK, BLOCK));
    else KEXPECT(mapped_file::all_bytes(mem + b * BLOCK, 0, BLOCK));
  }
}

KTEST(mpage, read_ahead_of_contiguous_blocks_is_one_mapping_and_one_bio) {
  mapped_file f;
  f.set_size(4 * PAGE_SIZE);
  f.map_run(0, 16, 20);
  KASSERT(bio_get_nr_vecs(f.bdev) >= 4);
  read_ahead(f, 0, 4);
  KEXPECT_EQ(f.get_block_calls, 1u);
  KEXPECT_EQ(f.d.bios, 1u);
  KEXPECT_EQ(f.d.rd.served[0].sector, 40u);
  KEXPECT_EQ(f.d.rd.served[0].bytes, 4 * PAGE_SIZE);
  for (u32 i = 0; i < 4; ++i) {
    page* pg = read_page(f, i);
    KASSERT(pg != nullptr);
    KEXPECT(PageUptodate(pg));
    KEXPECT(test_page_flag(pg, PG_mappedtodisk));
    KEXPECT(!page_has_buffers(pg));
    KEXPECT(mapped_file::holds_pattern(static_cast<u8*>(page_address(pg)), (20 + 4 * i) * BLOCK, PAGE_SIZE));
    page_cache_release(pg);
  }
}

// A page already cached is skipped; the pages around it are not adjacent
// on disk any more, so each side gets its own bio. A failing disk leaves
// its pages with the error flag and not uptodate.
KTEST(mpage, cached_pages_are_skipped_and_gaps_cut_bios) {
  mapped_file f;
  f.set_size(4 * PAGE_SIZE);
  f.map_run(0, 16, 20);
  page* cached = f.new_locked_page(2);
  KASSERT(cached != nullptr);
  memset(page_address(cached), 0x77, PAGE_SIZE);
  SetPageUptodate(cached);
  unlock_page(cached);
  read_ahead(f, 0, 4);
  KEXPECT_EQ(f.d.bios, 2u);
  KEXPECT_EQ(f.d.rd.served[0].bytes, 2 * PAGE_SIZE);
  KEXPECT_EQ(f.d.rd.served[1].sector, 64u);
  KEXPECT(mapped_file::all_bytes(static_cast<u8*>(page_address(cached)), 0x77, PAGE_SIZE));
  page_cache_release(cached);
  page* last = read_page(f, 3);
  KASSERT(last != nullptr);
  KEXPECT(mapped_file::holds_pattern(static_cast<u8*>(page_address(last)), 32 * BLOCK, PAGE_SIZE));
  page_cache_release(last);

  f.d.rd.fail_with = -EIO;
  page* pg = f.new_locked_page(5);
  f.set_size(6 * PAGE_SIZE);
  f.map_run(20, 4, 80);
  KEXPECT_EQ(mpage_readpage(pg, mapped_file::get_block), 0);
  mapped_file::wait_read(pg);
  KEXPECT(!PageUptodate(pg));
  KEXPECT(PageError(pg));
  page_cache_release(pg);
  f.d.rd.fail_with = 0;
}

KTEST(mpage, holes_are_zeroed_and_odd_pages_fall_back_to_their_buffers) {
  struct page_case {
    u64 disk[4];  // disk block of each file block, 0 for a hole
    bool buffers;  // read through the buffers
    u32 bios;
  };
  static const page_case cases[] = {
      {{40, 41, 0, 0}, false, 1},     // the first half in a bio, the rest zeroed
      {{0, 50, 51, 52}, true, 3},     // data after a hole: by the buffers
      {{0, 0, 0, 0}, false, 0},       // wholly a hole: no I/O
      {{60, 62, 64, 66}, true, 4},    // blocks out of order on disk
  };
  mapped_file f;
  f.set_size(4 * PAGE_SIZE);
  for (u32 i = 0; i < 4; ++i) {
    for (u32 b = 0; b < 4; ++b)
      if (cases[i].disk[b]) f.map[4 * i + b] = cases[i].disk[b] + 1;
  }
  for (u32 i = 0; i < 4; ++i) {
    f.forget_served();
    page* pg = f.new_locked_page(i);
    KASSERT(pg != nullptr);
    memset(page_address(pg), 0xEE, PAGE_SIZE);
    KEXPECT_EQ(mpage_readpage(pg, mapped_file::get_block), 0);
    mapped_file::wait_read(pg);
    KEXPECT(PageUptodate(pg));
    KEXPECT_EQ(page_has_buffers(pg), cases[i].buffers);
    KEXPECT_EQ(f.d.bios, cases[i].bios);
    expect_blocks(pg, cases[i].disk);
    page_cache_release(pg);
  }
}

// A mapping that ends at a boundary block sends its bio at once, even when
// the next page's blocks follow on disk.
KTEST(mpage, a_boundary_block_sends_the_bio_at_once) {
  static const struct {
    u64 boundary;
    u32 bios;
  } cases[] = {{mapped_file::NO_BOUNDARY, 1}, {83, 2}};
  for (const auto& c : cases) {
    mapped_file f;
    f.set_size(2 * PAGE_SIZE);
    f.map_run(0, 8, 80);
    f.boundary_block = c.boundary;
    read_ahead(f, 0, 2);
    KEXPECT_EQ(f.d.bios, c.bios);
    page* pg = read_page(f, 1);
    KASSERT(pg != nullptr);
    KEXPECT(mapped_file::holds_pattern(static_cast<u8*>(page_address(pg)), 84 * BLOCK, PAGE_SIZE));
    page_cache_release(pg);
  }
}

// A dirty, uptodate page of the file filled with value.
void dirty_page(mapped_file& f, u32 index, u8 value) {
  page* pg = grab_cache_page_write_begin(f.mapping, index, 0);
  KASSERT(pg != nullptr);
  memset(page_address(pg), value, PAGE_SIZE);
  SetPageUptodate(pg);
  set_page_dirty(pg);
  unlock_page(pg);
  page_cache_release(pg);
}

// Three dirty pages of a 9096-byte file, with blocks allocated as they are
// mapped: one bio of nine blocks; the last page's bytes past the end are
// zeroed in memory and on disk.
KTEST(mpage, write_back_sends_contiguous_pages_in_one_bio_and_zeroes_the_tail) {
  mapped_file f(512, 99);
  f.set_size(2 * PAGE_SIZE + 904);
  for (u32 i = 0; i < 3; ++i) dirty_page(f, i, static_cast<u8>(0xA0 + i));
  f.forget_served();
  KEXPECT_EQ(filemap_write_and_wait(f.mapping), 0);
  KEXPECT_EQ(f.get_block_calls, 9u);
  KEXPECT_EQ(f.d.bios, 1u);
  KEXPECT_EQ(f.d.rd.served[0].sector, 200u);
  KEXPECT_EQ(f.d.rd.served[0].bytes, 9 * BLOCK);
  KEXPECT(mapped_file::all_bytes(f.disk_block(100), 0xA0, PAGE_SIZE));
  KEXPECT(mapped_file::all_bytes(f.disk_block(104), 0xA1, PAGE_SIZE));
  KEXPECT(mapped_file::all_bytes(f.disk_block(108), 0xA2, 904));
  KEXPECT(mapped_file::all_bytes(f.disk_block(108) + 904, 0, BLOCK - 904));
  KEXPECT(mapped_file::holds_pattern(f.disk_block(109), 109 * BLOCK, BLOCK));
  page* last = find_get_page(f.mapping, 2);
  KASSERT(last != nullptr);
  KEXPECT(!PageDirty(last));
  KEXPECT(!PageWriteback(last));
  KEXPECT(mapped_file::all_bytes(static_cast<u8*>(page_address(last)) + 904, 0, PAGE_SIZE - 904));
  page_cache_release(last);

  // A failed write marks the page and the mapping.
  dirty_page(f, 0, 0xB0);
  f.d.rd.fail_with = -EIO;
  KEXPECT_EQ(filemap_write_and_wait(f.mapping), -EIO);
  f.d.rd.fail_with = 0;
  page* first = find_get_page(f.mapping, 0);
  KASSERT(first != nullptr);
  KEXPECT(PageError(first));
  page_cache_release(first);
}

// Pages that cannot be written as part of a bio: one with a dirty buffer
// that has no block yet (dirtied through a memory map) and one beyond the
// end of the file. mpage_writepage refuses them, still locked and dirty;
// write-back hands them to writepage.
// Pages without buffers whose blocks are allocated already: one get_block
// call maps each page whole, and the pages still go out as one bio.
KTEST(mpage, write_back_maps_a_page_with_one_get_block_call) {
  mapped_file f;
  f.set_size(3 * PAGE_SIZE);
  f.map_run(0, 12, 80);
  for (u32 i = 0; i < 3; ++i) dirty_page(f, i, static_cast<u8>(0xC0 + i));
  f.forget_served();
  u32 calls = f.get_block_calls;
  KEXPECT_EQ(filemap_write_and_wait(f.mapping), 0);
  KEXPECT_EQ(f.get_block_calls - calls, 3u);
  KEXPECT_EQ(f.d.bios, 1u);
  for (u32 i = 0; i < 3; ++i) KEXPECT(mapped_file::all_bytes(f.disk_of(4 * i), static_cast<u8>(0xC0 + i), PAGE_SIZE));
}

KTEST(mpage, pages_that_do_not_fit_a_bio_are_refused_or_go_to_writepage) {
  mapped_file f(512, 149);
  f.set_size(PAGE_SIZE);
  f.map_run(0, 2, 120);
  f.map_run(3, 1, 123);
  page* pg = f.new_locked_page(0);
  KASSERT(pg != nullptr);
  KEXPECT_EQ(mpage_readpage(pg, mapped_file::get_block), 0);  // by the buffers: data after a hole
  mapped_file::wait_read(pg);
  KASSERT(page_has_buffers(pg));
  buffer_head* hole = page_buffers(pg)->b_next_in_page->b_next_in_page;
  KEXPECT(!buffer_mapped(hole));
  memset(hole->b_data, 0x5C, BLOCK);
  buffer_head* bh = hole;
  do {
    mark_buffer_dirty(bh);
    bh = bh->b_next_in_page;
  } while (bh != hole);

  writeback_control wbc = {.nr_to_write = 16, .range_end = 0x7FFFFFFFFFFFFFFFll, .sync_mode = WB_SYNC_ALL};
  lock_page(pg);
  u32 calls = f.get_block_calls;
  KEXPECT_EQ(mpage_writepage(pg, mapped_file::get_block, &wbc), -EAGAIN);
  KEXPECT(PageLocked(pg));
  KEXPECT(PageDirty(pg));
  KEXPECT_EQ(f.get_block_calls, calls);
  unlock_page(pg);

  // Beyond the end: refused before any block is allocated for it.
  dirty_page(f, 1, 0x11);
  page* beyond = find_get_page(f.mapping, 1);
  KASSERT(beyond != nullptr);
  lock_page(beyond);
  KEXPECT_EQ(mpage_writepage(beyond, mapped_file::get_block, &wbc), -EAGAIN);
  KEXPECT_EQ(f.get_block_calls, calls);
  KEXPECT_EQ(f.next_free, 149u);
  unlock_page(beyond);
  page_cache_release(beyond);

  // Write-back writes the page through writepage, which allocates the block.
  KEXPECT_EQ(filemap_write_and_wait(f.mapping), 0);
  KEXPECT_EQ(f.map[2], 151u);
  KEXPECT(mapped_file::all_bytes(f.disk_block(150), 0x5C, BLOCK));
  KEXPECT(!PageDirty(pg));
  page_cache_release(pg);
}

// nobh_writepage: a page whose blocks follow each other on disk goes out
// as one bio and keeps no buffers; one that mpage_writepage refuses goes by
// its buffers; one wholly beyond the end of the file is only unlocked.
KTEST(mpage, nobh_writepage_writes_by_bio_or_by_buffers) {
  mapped_file f(512, 149);
  f.set_size(PAGE_SIZE + 2000);
  f.map_run(0, 4, 130);
  f.map_run(5, 1, 135);
  writeback_control wbc = {.nr_to_write = 16, .range_end = 0x7FFFFFFFFFFFFFFFll, .sync_mode = WB_SYNC_ALL};
  auto write_page = [&](page* pg) {
    lock_page(pg);
    clear_page_dirty_for_io(pg);
    int ret = nobh_writepage(pg, mapped_file::get_block, &wbc);
    wait_on_page_writeback(pg);
    return ret;
  };

  dirty_page(f, 0, 0x21);
  page* whole = find_get_page(f.mapping, 0);
  KASSERT(whole != nullptr);
  f.forget_served();
  KEXPECT_EQ(write_page(whole), 0);
  KEXPECT_EQ(f.d.bios, 1u);
  KEXPECT(!page_has_buffers(whole));
  KEXPECT(mapped_file::all_bytes(f.disk_block(130), 0x21, PAGE_SIZE));
  page_cache_release(whole);

  // Page 1: block 4 a hole read as zeros, block 5 mapped; the hole's
  // buffer is then dirtied as a memory map would.
  page* partial = f.new_locked_page(1);
  KASSERT(partial != nullptr);
  KEXPECT_EQ(mpage_readpage(partial, mapped_file::get_block), 0);
  mapped_file::wait_read(partial);
  KASSERT(page_has_buffers(partial));
  buffer_head* hole = page_buffers(partial);
  memset(hole->b_data, 0x2B, BLOCK);
  mark_buffer_dirty(hole);
  KEXPECT_EQ(write_page(partial), 0);
  KEXPECT_EQ(f.map[4], 151u);
  KEXPECT(mapped_file::all_bytes(f.disk_block(150), 0x2B, BLOCK));
  page_cache_release(partial);

  dirty_page(f, 2, 0x33);
  page* beyond = find_get_page(f.mapping, 2);
  KASSERT(beyond != nullptr);
  f.forget_served();
  KEXPECT_EQ(write_page(beyond), 0);
  KEXPECT(!PageLocked(beyond));
  KEXPECT_EQ(f.d.bios, 0u);
  page_cache_release(beyond);
}

}  // namespace
}  // namespace zelvo
