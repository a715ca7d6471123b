// Journalled file data (the "data=journal" mount option): the blocks of
// regular files go through the journal like metadata, page by page. A
// write keeps one handle from its preparation to its end and files the
// written buffers on the running transaction; a page dirtied through a
// shared mapping carries the checked bit until writeback journals it. The
// page's buffers then stay with the journal until they are committed and
// written home (by writeback or the checkpoint), so the cache never holds
// less than the disk will after a replay.
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/writeback.h>

#include "../jbd2/jbd2.h"
#include "ext4.h"

namespace zelvo {

namespace {

inline bool PageChecked(const page* pg) { return test_page_flag(pg, PG_owner_priv_1); }
inline void SetPageChecked(page* pg) { set_page_flag(pg, PG_owner_priv_1); }
inline void ClearPageChecked(page* pg) { clear_page_flag(pg, PG_owner_priv_1); }

// Calls fn on each buffer of the page overlapping bytes [from, to); the
// first error stops the walk. *partial (when given) tells whether a buffer
// outside the range is not uptodate.
template <typename Fn>
int ext4_walk_page_buffers(page* pg, u32 from, u32 to, bool* partial, Fn fn) {
  buffer_head* head = page_buffers(pg);
  buffer_head* bh = head;
  u32 start = 0;
  do {
    buffer_head* next = bh->b_next_in_page;
    u32 end = start + bh->b_size;
    if (end <= from || start >= to) {
      if (partial && !buffer_uptodate(bh)) *partial = true;
    } else if (int err = fn(bh, start)) {
      return err;
    }
    start = end;
    bh = next;
  } while (bh != head);
  return 0;
}

// Hands an uptodate data buffer to the running transaction.
int write_end_fn(inode* inode, buffer_head* bh) {
  if (!buffer_mapped(bh)) return 0;
  set_buffer_uptodate(bh);
  clear_buffer_new(bh);
  jbd2_journal_handle* h = jbd2_journal_current_handle(EXT4_SB(inode->i_sb)->s_journal);
  if (!h) return -EROFS;
  int err = jbd2_journal_dirty_metadata(h, bh);
  if (err) {
    jbd2_journal_abort_handle(h);
    ext4_error_inode(inode, bh->b_blocknr, "journal refused data block: error %d", err);
  }
  return err;
}

// Write access to a mapped data buffer before the copy changes it.
int do_journal_get_write_access(inode* inode, buffer_head* bh) {
  return buffer_mapped(bh) ? ext4_journal_get_write_access(inode->i_sb, bh) : 0;
}

// The handle is opened before the page is locked and stays open until
// write end: writeback journals pages under the same order.
int ext4_journalled_write_begin(file*, address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep,
                                void** fsdata) {
  inode* inode = mapping->host;
  // An inline file takes the write into the inode while it fits.
  int inl = ext4_try_to_write_inline_data(mapping, inode, pos, len, flags, pagep);
  if (inl < 0) return inl;
  if (inl == 1) {
    *fsdata = reinterpret_cast<void*>(ext4_inline_write_mark);
    return 0;
  }
  jbd2_journal_handle* h = ext4_journal_start_sb(inode->i_sb, 2, ext4_writepage_trans_blocks(inode));
  if (IS_ERR(h)) return static_cast<int>(PTR_ERR(h));
  int err = block_write_begin(mapping, pos, len, flags, pagep, ext4_get_block);
  if (!err) {
    // The copy into the page changes its buffers: they are logged data.
    u32 from = static_cast<u32>(pos & (PAGE_SIZE - 1));
    err = ext4_walk_page_buffers(*pagep, from, from + len, nullptr,
                                 [inode](buffer_head* bh, u32) { return do_journal_get_write_access(inode, bh); });
    if (!err) return 0;
    unlock_page(*pagep);
    page_cache_release(*pagep);
  }
  ext4_journal_stop(h);
  if (pos + len > i_size_read(inode)) ext4_truncate_failed_write(inode, pos + len);
  return err;
}

// The written part of page 0 goes into the inode, whose record the
// handle journals with the new size.
int journalled_inline_write_end(inode* inode, s64 pos, u32 len, u32 copied, page* pg) {
  if (copied < len && !PageUptodate(pg)) copied = 0;
  if (copied) {
    ext4_handle_guard handle(inode->i_sb, 2, 1);
    buffer_head* record = handle.err ? nullptr : ext4_journalled_write_inline_data(inode, static_cast<u32>(pos) + len, pg);
    if (!record) copied = 0;
    brelse(record);
    if (copied) {
      SetPageUptodate(pg);
      ext4_update_inode_fsync_trans(handle.h, inode, true);
    }
  }
  return ext4_inline_write_done(inode, pos, copied, pg);
}

int ext4_journalled_write_end(file*, address_space* mapping, s64 pos, u32 len, u32 copied, page* pg, void* fsdata) {
  inode* inode = mapping->host;
  if (reinterpret_cast<unsigned long>(fsdata) == ext4_inline_write_mark)
    return journalled_inline_write_end(inode, pos, len, copied, pg);
  jbd2_journal_handle* h = jbd2_journal_current_handle(EXT4_SB(inode->i_sb)->s_journal);
  BUG_ON(!h);
  u32 from = static_cast<u32>(pos & (PAGE_SIZE - 1)), to = from + len;
  if (copied < len) {
    // Part of a buffer that is not uptodate could not be journalled
    // whole: nothing of a short copy counts then.
    if (!PageUptodate(pg)) copied = 0;
    page_zero_new_buffers(pg, from + copied, to);
  }
  flush_dcache_page(pg);
  bool partial = false;
  int err = ext4_walk_page_buffers(pg, from, to, &partial, [inode](buffer_head* bh, u32) { return write_end_fn(inode, bh); });
  if (!partial) SetPageUptodate(pg);
  ext4_update_inode_fsync_trans(h, inode, true);
  bool grown = pos + copied > inode->i_size;
  if (grown) i_size_write(inode, pos + copied);
  ext4_set_inode_state(inode, inode_state_journalled_data);
  unlock_page(pg);
  page_cache_release(pg);
  if (grown) __mark_inode_dirty(inode, static_cast<int>(I_DIRTY));
  int err2 = ext4_journal_stop(h);
  if (!err) err = err2;
  if (pos + len > i_size_read(inode)) ext4_truncate_failed_write(inode, pos + len);
  return err ? err : static_cast<int>(copied);
}

int ext4_journalled_set_page_dirty(page* pg) {
  SetPageChecked(pg);
  return __set_page_dirty_nobuffers(pg);
}

// Buffer references that keep a page's buffers while the page is
// unlocked: a referenced buffer is busy, and the page cannot drop it.
int bget_one(buffer_head* bh, u32) {
  get_bh(bh);
  return 0;
}

int bput_one(buffer_head* bh, u32) {
  put_bh(bh);
  return 0;
}

// A page dirtied through a mapping: its buffers in [0, len) are mapped
// (allocating holes) and journalled. The page is unlocked while the handle
// starts, as in a write, and dropped if truncation took it meanwhile; the
// buffers it has are held meanwhile, so the ones found on relocking are
// the same.
int __ext4_journalled_writepage(page* pg, u32 len) {
  address_space* mapping = page_mapping_cache(pg);
  inode* inode = mapping->host;
  ClearPageChecked(pg);
  page_cache_get(pg);
  bool held = len && page_has_buffers(pg);
  if (held) ext4_walk_page_buffers(pg, 0, len, nullptr, bget_one);
  unlock_page(pg);
  jbd2_journal_handle* h = ext4_journal_start_sb(inode->i_sb, 2, ext4_writepage_trans_blocks(inode));
  if (IS_ERR(h)) {
    if (held) {
      lock_page(pg);
      if (page_has_buffers(pg)) ext4_walk_page_buffers(pg, 0, len, nullptr, bput_one);
      unlock_page(pg);
    }
    page_cache_release(pg);
    return static_cast<int>(PTR_ERR(h));
  }
  lock_page(pg);
  int err = 0;
  if (page_mapping_cache(pg) == mapping && len) {
    create_page_buffers(pg, inode, 0);
    u64 first = static_cast<u64>(pg->index) << (PAGE_SHIFT - inode->i_blkbits);
    err = ext4_walk_page_buffers(pg, 0, len, nullptr, [inode, first](buffer_head* bh, u32 start) {
      if (!buffer_mapped(bh)) {
        int e = ext4_get_block(inode, first + (start >> inode->i_blkbits), bh, 1);
        if (e) return e;
      }
      int e = do_journal_get_write_access(inode, bh);
      return e ? e : write_end_fn(inode, bh);
    });
    ext4_set_inode_state(inode, inode_state_journalled_data);
    ext4_update_inode_fsync_trans(h, inode, true);
  }
  if (held && page_has_buffers(pg)) ext4_walk_page_buffers(pg, 0, len, nullptr, bput_one);
  unlock_page(pg);
  page_cache_release(pg);
  int err2 = ext4_journal_stop(h);
  return err ? err : err2;
}

int ext4_journalled_writepage(page* pg, writeback_control* wbc) {
  inode* inode = page_mapping_cache(pg)->host;
  if (!PageChecked(pg) || (inode->i_sb->s_flags & MS_RDONLY)) return ext4_writepage(pg, wbc);
  s64 size = i_size_read(inode);
  u32 end_index = static_cast<u32>(size >> PAGE_SHIFT);
  u32 len = pg->index < end_index ? PAGE_SIZE : pg->index == end_index ? static_cast<u32>(size & (PAGE_SIZE - 1)) : 0;
  int err = __ext4_journalled_writepage(pg, len);
  if (err) {
    // The data stay in the page for a later pass.
    SetPageChecked(pg);
    __set_page_dirty_nobuffers(pg);
  }
  return err;
}

void ext4_journalled_invalidatepage(page* pg, unsigned long offset) {
  int err = __ext4_journalled_invalidatepage(pg, offset);
  WARN_ON(err < 0);
}

}  // namespace

// A page whose data still wait to be journalled stays; the journal lets
// go of buffers that are home already, and keeps the others.
int ext4_releasepage(page* pg, gfp_t gfp) {
  if (PageChecked(pg)) return 0;
  jbd2_journal* j = EXT4_SB(page_mapping_cache(pg)->host->i_sb)->s_journal;
  return j ? jbd2_journal_try_to_free_buffers(j, pg, gfp) : try_to_free_buffers(pg);
}

int __ext4_journalled_invalidatepage(page* pg, unsigned long offset) {
  BUG_ON(!PageLocked(pg));
  // Data waiting to be journalled from a mapping go with the whole page.
  if (!offset) ClearPageChecked(pg);
  inode* inode = page_mapping_cache(pg)->host;
  if (jbd2_journal* j = EXT4_SB(inode->i_sb)->s_journal) return jbd2_journal_invalidatepage(j, pg, static_cast<u32>(offset));
  block_invalidatepage(pg, offset);
  return 0;
}

// An inode still linked whose data went through the journal: the
// checkpoint writes its blocks home before the cache drops its pages, so
// that no later read finds the older contents on disk.
void ext4_journalled_evict(inode* inode) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  if (!sbi->s_journal || !ext4_test_inode_state(inode, inode_state_journalled_data)) return;
  ext4_clear_inode_state(inode, inode_state_journalled_data);
  if (inode->i_nlink && !(inode->i_sb->s_flags & MS_RDONLY)) jbd2_journal_flush(sbi->s_journal);
}

int ext4_change_inode_journal_flag(inode* inode, bool on) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  jbd2_journal* journal = sbi->s_journal;
  ext4_incore_inode* ei = EXT4_I(inode);
  if (!journal) return 0;
  if (is_journal_aborted(journal)) return -EROFS;
  // Everything dirty goes out the way it was written (delayed blocks get
  // allocated) before updates are locked out: that write-back starts
  // handles of its own.
  int err = filemap_write_and_wait(inode->i_mapping);
  if (err) return err;
  // No handle runs while the flag and the page operations change.
  // Switching off, the journalled blocks are written home first, so the
  // file's blocks on disk are current before the ordinary page operations
  // take over.
  jbd2_journal_lock_updates(journal);
  if (!on) err = jbd2_journal_flush(journal);
  if (!err) {
    if (on) ei->i_inode_flags |= inode_flag_journal_data;
    else ei->i_inode_flags &= ~inode_flag_journal_data;
    ext4_set_aops(inode);
  }
  jbd2_journal_unlock_updates(journal);
  if (err) return err;
  {
    ext4_handle_guard handle(inode->i_sb, 1, 1);
    if (handle.err) return handle.err;
    mark_inode_dirty(inode);
  }
  // The flag is on disk before the call returns.
  return ext4_force_commit(inode->i_sb);
}

const address_space_operations ext4_journalled_aops = {
    .writepage = ext4_journalled_writepage,
    .readpage = ext4_readpage,
    .writepages = generic_writepages,
    .set_page_dirty = ext4_journalled_set_page_dirty,
    .readpages = ext4_readpages,
    .write_begin = ext4_journalled_write_begin,
    .write_end = ext4_journalled_write_end,
    .bmap = ext4_bmap,
    .invalidatepage = ext4_journalled_invalidatepage,
    .releasepage = ext4_releasepage,
    .direct_IO = ext4_direct_IO,
    .is_partially_uptodate = block_is_partially_uptodate,
};

}  // namespace zelvo
