// Zeroing part of one page of a file whose blocks are about to be freed or
// cut off (truncation, hole punching). Whole blocks inside the range lose
// their buffers' mapping, so that no later writeback reaches a block being
// freed; a block only partly inside keeps its mapping and gets its covered
// bytes zeroed and written (through the journal in data=journal mode), so
// that the disk never shows stale bytes where the file now reads zeros.
#include <zelvo/bio.h>
#include <zelvo/buffer_head.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/string.h>

#include "../jbd2/jbd2.h"
#include "ext4.h"

namespace zelvo {

namespace {

// A block of journalled data the journal still holds leaves it first:
// the committing transaction keeps (a frozen copy of) what it logs, and
// the running one drops its change to the block, which must not reach
// home any more.
void journal_drop_block(jbd2_journal_handle* handle, super_block* sb, buffer_head* bh) {
  if (!ext4_handle_valid(handle) || !buffer_jbd(bh) || !buffer_mapped(bh)) return;
  if (ext4_journal_get_write_access(sb, bh)) return;
  get_bh(bh);
  jbd2_journal_forget(handle, bh);
}

// The block is freed or lies beyond the end of the file: nothing of it is
// to be written any more, and its buffer maps nothing.
void forget_whole_block(buffer_head* bh) {
  constexpr u32 cleared = (1u << BHF_DIRTY) | (1u << BHF_MAPPED) | (1u << BHF_REQUESTED) | (1u << BHF_NEW) |
                          (1u << BHF_DELAYED) | (1u << BHF_UNWRITTEN) | (1u << BHF_UPTODATE);
  __atomic_fetch_and(&bh->b_state, ~cleared, __ATOMIC_RELAXED);
}

// Makes the buffer of logical block iblock hold its on-disk contents;
// 1 when the block reads as zeros already (a hole, or unwritten space
// that was never written), so that nothing is to be zeroed.
int bring_block_uptodate(inode* inode, page* pg, buffer_head* bh, u64 iblock) {
  if (!buffer_mapped(bh)) {
    int err = ext4_get_block(inode, iblock, bh, 0);
    if (err) return err;
    if (!buffer_mapped(bh)) return 1;
  }
  if (PageUptodate(pg)) set_buffer_uptodate(bh);
  if (buffer_uptodate(bh)) return 0;
  if (buffer_unwritten(bh) || buffer_delay(bh)) return 1;
  ll_rw_block(READ, 1, &bh);
  wait_on_buffer(bh);
  return buffer_uptodate(bh) ? 0 : -EIO;
}

// Zeroes bytes [at, at + len) of the page inside the block of bh, which
// stays, and has the zeros written with the block.
int zero_part_of_block(jbd2_journal_handle* handle, inode* inode, page* pg, buffer_head* bh, u64 iblock, u32 at,
                       u32 len) {
  int err = bring_block_uptodate(inode, pg, bh, iblock);
  if (err) return err > 0 ? 0 : err;
  bool journalled = ext4_should_journal_data(inode);
  if (journalled) {
    err = ext4_journal_get_write_access(inode->i_sb, bh);
    if (err) return err;
  }
  memset(static_cast<u8*>(page_address(pg)) + at, 0, len);
  if (journalled) {
    ext4_set_inode_state(inode, inode_state_journalled_data);
    return ext4_handle_dirty_metadata(handle, inode, bh);
  }
  // Ordered data: the zeros reach the disk before the commit that
  // records the new size or the freed blocks.
  ext4_file_ordered_inode(inode);
  mark_buffer_dirty(bh);
  return 0;
}

}  // namespace

int ext4_discard_partial_page_buffers(jbd2_journal_handle* handle, address_space* mapping, s64 from, s64 length,
                                      int flags) {
  inode* inode = mapping->host;
  u32 index = static_cast<u32>(from >> PAGE_SHIFT);
  page* pg = find_or_create_page(mapping, index, mapping_gfp_mask(mapping) & ~__GFP_FS);
  if (!pg) return -ENOMEM;
  // Buffers under writeback keep their mapping until it ends.
  wait_on_page_writeback(pg);
  u32 offset = static_cast<u32>(from & (PAGE_SIZE - 1));
  u32 max = PAGE_SIZE - offset;
  u32 end = offset + (length < 0 || length > max ? max : static_cast<u32>(length));
  u32 bs = 1u << inode->i_blkbits;
  if (!page_has_buffers(pg)) create_empty_buffers(pg, bs, 0);
  buffer_head* bh = page_buffers(pg);
  u64 iblock = static_cast<u64>(index) << (PAGE_SHIFT - inode->i_blkbits);
  for (u32 start = 0; start + bs <= offset; start += bs) {
    bh = bh->b_next_in_page;
    ++iblock;
  }
  int err = 0;
  for (u32 pos = offset; pos < end; bh = bh->b_next_in_page, ++iblock) {
    u32 part = end - pos < bs - (pos & (bs - 1)) ? end - pos : bs - (pos & (bs - 1));
    u32 at = pos;
    pos += part;
    if ((flags & discard_zero_unmapped) && buffer_mapped(bh)) continue;
    if (part == bs) {
      journal_drop_block(handle, inode->i_sb, bh);
      forget_whole_block(bh);
      memset(static_cast<u8*>(page_address(pg)) + at, 0, part);
      // The zeros are what the file holds there now.
      if (PageUptodate(pg)) set_buffer_uptodate(bh);
      continue;
    }
    // A block that could not be zeroed is reported even when later
    // ones were.
    int res = zero_part_of_block(handle, inode, pg, bh, iblock, at, part);
    if (!err) err = res;
  }
  flush_dcache_page(pg);
  unlock_page(pg);
  page_cache_release(pg);
  return err;
}

}  // namespace zelvo
