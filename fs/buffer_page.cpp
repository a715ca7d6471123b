// Pages of block-mapped files: whole-page reading and write-back buffer by
// buffer through the file system's get_block, and the invalidation of a
// page's buffers on truncation.
#include <zelvo/buffer_head.h>

#include <zelvo/bio.h>
#include <zelvo/errno.h>
#include <zelvo/blkdev.h>
#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/mpage.h>
#include <zelvo/pagemap.h>
#include <zelvo/panic.h>
#include <zelvo/string.h>
#include <zelvo/writeback.h>

#include "buffer_internal.h"

namespace zelvo {

namespace {

constexpr int MAX_BUF_PER_PAGE = PAGE_SIZE / 512;

void mark_buffer_async_read(buffer_head* bh) {
  bh->b_end_io = end_buffer_async_read;
  bh_set(bh, BHF_ASYNC_READ);
}

}  // namespace

void zero_page_segment(page* pg, u32 from, u32 to) {
  if (to > from) memset(static_cast<u8*>(page_address(pg)) + from, 0, to - from);
}

int block_read_full_page(page* pg, get_block_t get_block) {
  inode* inode = page_mapping_cache(pg)->host;
  buffer_head* head = create_page_buffers(pg, inode, 0);
  u32 bits = inode->i_blkbits;
  u32 bs = 1u << bits;
  u64 iblock = static_cast<u64>(pg->index) << (PAGE_SHIFT - bits);
  u64 lblock = (static_cast<u64>(i_size_read(inode)) + bs - 1) >> bits;
  buffer_head* arr[MAX_BUF_PER_PAGE];
  int nr = 0;
  bool fully_mapped = true;
  buffer_head* bh = head;
  u32 offset = 0;
  do {
    if (!buffer_uptodate(bh)) {
      if (!buffer_mapped(bh)) {
        int err = 0;
        fully_mapped = false;
        if (iblock < lblock) {
          WARN_ON(bh->b_size != bs);
          err = get_block(inode, iblock, bh, 0);
          if (err) SetPageError(pg);
        }
        if (!buffer_mapped(bh)) {
          zero_page_segment(pg, offset, offset + bs);
          if (!err) set_buffer_uptodate(bh);
          goto next;
        }
        if (buffer_uptodate(bh)) goto next;
      }
      arr[nr++] = bh;
    }
  next:
    iblock++;
    offset += bs;
    bh = bh->b_next_in_page;
  } while (bh != head);

  if (fully_mapped) set_page_flag(pg, PG_mappedtodisk);
  if (!nr) {
    if (!PageError(pg)) SetPageUptodate(pg);
    unlock_page(pg);
    return 0;
  }
  for (int i = 0; i < nr; ++i) {
    lock_buffer(arr[i]);
    mark_buffer_async_read(arr[i]);
  }
  for (int i = 0; i < nr; ++i) {
    if (buffer_uptodate(arr[i])) end_buffer_async_read(arr[i], 1);
    else submit_bh(READ, arr[i]);
  }
  return 0;
}

namespace {

// Writes what could be mapped after get_block failed, so that blocks the
// file system already allocated do not keep stale contents.
int write_full_page_recover(page* pg, buffer_head* head, u32 write_op, bh_end_io_t handler, int err) {
  buffer_head* bh = head;
  do {
    if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_delay(bh)) {
      lock_buffer(bh);
      mark_buffer_async_write_endio(bh, handler);
    } else {
      clear_buffer_dirty(bh);
    }
    bh = bh->b_next_in_page;
  } while (bh != head);
  SetPageError(pg);
  BUG_ON(PageWriteback(pg));
  mapping_set_error(page_mapping_cache(pg), err);
  set_page_writeback(pg);
  int nr_underway = 0;
  do {
    buffer_head* next = bh->b_next_in_page;
    if (bh_test(bh, BHF_ASYNC_WRITE)) {
      clear_buffer_dirty(bh);
      submit_bh(write_op, bh);
      nr_underway++;
    }
    bh = next;
  } while (bh != head);
  unlock_page(pg);
  if (!nr_underway) end_page_writeback(pg);
  return err;
}

int __block_write_full_page(inode* inode, page* pg, get_block_t get_block, writeback_control* wbc,
                            bh_end_io_t handler) {
  u32 write_op = wbc->sync_mode == WB_SYNC_ALL ? WRITE_SYNC : WRITE;
  if (!page_has_buffers(pg)) create_empty_buffers(pg, 1u << inode->i_blkbits, (1u << BHF_DIRTY) | (1u << BHF_UPTODATE));
  buffer_head* head = page_buffers(pg);
  u32 bits = inode->i_blkbits;
  u32 bs = 1u << bits;
  u64 block = static_cast<u64>(pg->index) << (PAGE_SHIFT - bits);
  s64 size = i_size_read(inode);
  u64 last_block = size ? (static_cast<u64>(size) - 1) >> bits : 0;
  bool empty = size == 0;

  buffer_head* bh = head;
  do {
    if (empty || block > last_block) {
      clear_buffer_dirty(bh);
      set_buffer_uptodate(bh);
    } else if ((!buffer_mapped(bh) || buffer_delay(bh)) && buffer_dirty(bh)) {
      WARN_ON(bh->b_size != bs);
      int err = get_block(inode, block, bh, 1);
      if (err) return write_full_page_recover(pg, head, write_op, handler, err);
      bh_clear(bh, BHF_DELAYED);
      if (buffer_new(bh)) {
        clear_buffer_new(bh);
        unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
      }
    }
    bh = bh->b_next_in_page;
    block++;
  } while (bh != head);

  do {
    if (!buffer_mapped(bh)) {
      bh = bh->b_next_in_page;
      continue;
    }
    if (wbc->sync_mode != WB_SYNC_NONE) {
      lock_buffer(bh);
    } else if (!trylock_buffer(bh)) {
      redirty_page_for_writepage(wbc, pg);
      bh = bh->b_next_in_page;
      continue;
    }
    if (bh_test_clear(bh, BHF_DIRTY)) mark_buffer_async_write_endio(bh, handler);
    else unlock_buffer(bh);
    bh = bh->b_next_in_page;
  } while (bh != head);

  BUG_ON(PageWriteback(pg));
  set_page_writeback(pg);
  int nr_underway = 0;
  do {
    buffer_head* next = bh->b_next_in_page;
    if (bh_test(bh, BHF_ASYNC_WRITE)) {
      submit_bh(write_op, bh);
      nr_underway++;
    }
    bh = next;
  } while (bh != head);
  unlock_page(pg);
  if (!nr_underway) end_page_writeback(pg);
  return 0;
}

}  // namespace

int block_write_full_page_endio(page* pg, get_block_t get_block, writeback_control* wbc, bh_end_io_t handler) {
  inode* inode = page_mapping_cache(pg)->host;
  s64 size = i_size_read(inode);
  u32 end_index = static_cast<u32>(size >> PAGE_SHIFT);
  if (pg->index < end_index) return __block_write_full_page(inode, pg, get_block, wbc, handler);
  u32 offset = static_cast<u32>(size & (PAGE_SIZE - 1));
  if (pg->index >= end_index + 1 || !offset) {
    // Wholly beyond the end of the file: a truncate is in progress.
    do_invalidatepage(pg, 0);
    unlock_page(pg);
    return 0;
  }
  // The tail beyond the end may be mapped into a process: never written.
  zero_page_segment(pg, offset, PAGE_SIZE);
  return __block_write_full_page(inode, pg, get_block, wbc, handler);
}

int block_write_full_page(page* pg, get_block_t get_block, writeback_control* wbc) {
  return block_write_full_page_endio(pg, get_block, wbc, end_buffer_async_write);
}

int nobh_writepage(page* pg, get_block_t get_block, writeback_control* wbc) {
  inode* inode = page_mapping_cache(pg)->host;
  s64 size = i_size_read(inode);
  u32 end_index = static_cast<u32>(size >> PAGE_SHIFT);
  if (pg->index >= end_index) {
    u32 offset = static_cast<u32>(size & (PAGE_SIZE - 1));
    // Wholly beyond the end of the file: a truncate is in progress.
    if (pg->index >= end_index + 1 || !offset) {
      unlock_page(pg);
      return 0;
    }
    zero_page_segment(pg, offset, PAGE_SIZE);
  }
  // As one bio when its blocks follow each other on disk, else by buffers.
  int ret = mpage_writepage(pg, get_block, wbc);
  if (ret == -EAGAIN) ret = __block_write_full_page(inode, pg, get_block, wbc, end_buffer_async_write);
  return ret;
}

void block_invalidatepage(page* pg, unsigned long offset) {
  BUG_ON(!PageLocked(pg));
  if (!page_has_buffers(pg)) return;
  buffer_head* head = page_buffers(pg);
  buffer_head* bh = head;
  u32 curr = 0;
  do {
    buffer_head* next = bh->b_next_in_page;
    if (offset <= curr) {
      lock_buffer(bh);
      bh->b_bdev = nullptr;
      unlock_buffer_clearing(bh, (1u << BHF_DIRTY) | (1u << BHF_MAPPED) | (1u << BHF_REQUESTED) | (1u << BHF_NEW) |
                                     (1u << BHF_DELAYED) | (1u << BHF_UNWRITTEN));
    }
    curr += bh->b_size;
    bh = next;
  } while (bh != head);
  if (!offset) try_to_release_page(pg, 0);
}

int block_is_partially_uptodate(page* pg, read_descriptor* desc, unsigned long from) {
  if (!page_has_buffers(pg)) return 0;
  buffer_head* head = page_buffers(pg);
  u32 bs = head->b_size;
  u32 count = static_cast<u32>(desc->count < PAGE_SIZE - from ? desc->count : PAGE_SIZE - from);
  u32 to = static_cast<u32>(from) + count;
  if (from < bs && to > PAGE_SIZE - bs) return 0;
  buffer_head* bh = head;
  u32 block_start = 0;
  do {
    u32 block_end = block_start + bs;
    if (block_end > from && block_start < to) {
      if (!buffer_uptodate(bh)) return 0;
      if (block_end >= to) break;
    }
    block_start = block_end;
    bh = bh->b_next_in_page;
  } while (bh != head);
  return 1;
}

}  // namespace zelvo
