// The page cache over inline files: page 0 is read from the inode, any
// other page reads as zeros; a buffered write that fits stays in the
// inode (page 0 handed out, then stored back at write end, never written
// as a block); a write that does not fit, fallocate, a growing truncation
// or a write through a mapping first move the contents into a block (the
// inode turns extent-mapped on extent volumes); a shrinking truncation
// keeps the file inline and cuts the storage.
#include <zelvo/buffer_head.h>
#include <zelvo/errno.h>
#include <zelvo/fiemap.h>
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ext4.h"

namespace zelvo {

int ext4_read_inline_page(inode* inode, page* pg) {
  BUG_ON(!PageLocked(pg) || pg->index != 0);
  if (!ext4_has_inline_data(inode)) {
    ext4_error_inode(inode, 0, "inline page read without inline data");
    return -EIO;
  }
  ext4_inode_loc loc;
  int err = ext4_get_inode_loc(inode, &loc);
  if (err) return err;
  s64 size = i_size_read(inode);
  u32 have = ext4_get_inline_size(inode);
  u32 n = size < 0 ? 0 : size < have ? static_cast<u32>(size) : have;
  u8* mem = static_cast<u8*>(page_address(pg));
  n = ext4_read_inline_data(inode, mem, n, &loc);
  brelse(loc.bh);
  flush_dcache_page(pg);
  memset(mem + n, 0, PAGE_SIZE - n);
  SetPageUptodate(pg);
  return static_cast<int>(n);
}

// -EAGAIN when the file no longer holds inline data: its blocks are read.
int ext4_readpage_inline(inode* inode, page* pg) {
  ext4_incore_inode* ei = EXT4_I(inode);
  down_read(&ei->xattr_sem);
  if (!ext4_has_inline_data(inode)) {
    up_read(&ei->xattr_sem);
    return -EAGAIN;
  }
  int err = 0;
  if (pg->index == 0) {
    err = ext4_read_inline_page(inode, pg);
  } else if (!PageUptodate(pg)) {
    memset(page_address(pg), 0, PAGE_SIZE);
    SetPageUptodate(pg);
  }
  up_read(&ei->xattr_sem);
  if (err < 0) SetPageError(pg);
  unlock_page(pg);
  return err < 0 ? err : 0;
}

namespace {

// Page 0 for a write that stays inline, locked and up to date: 1, 0 when
// the inode lost its inline data meanwhile (the caller writes blocks), or
// an error.
int grab_inline_page(address_space* mapping, inode* inode, u32 flags, page** pagep) {
  page* pg = grab_cache_page_write_begin(mapping, 0, flags | AOP_FLAG_NOFS);
  if (!pg) return -ENOMEM;
  ext4_incore_inode* ei = EXT4_I(inode);
  down_read(&ei->xattr_sem);
  int ret = 1;
  if (!ext4_has_inline_data(inode)) ret = 0;
  else if (!PageUptodate(pg) && (ret = ext4_read_inline_page(inode, pg)) >= 0) ret = 1;
  up_read(&ei->xattr_sem);
  if (ret <= 0) {
    unlock_page(pg);
    page_cache_release(pg);
    return ret;
  }
  *pagep = pg;
  return 1;
}

bool may_write_inline(inode* inode) {
  return ext4_test_inode_state(inode, inode_state_may_inline_data) || ext4_has_inline_data(inode);
}

}  // namespace

// Every buffered write of a file that may hold inline data comes here
// first. A write that fits grows the storage to its end and takes page 0;
// one that does not moves the contents into a block first.
int ext4_try_to_write_inline_data(address_space* mapping, inode* inode, s64 pos, u32 len, u32 flags, page** pagep) {
  if (!may_write_inline(inode)) return 0;
  s64 end = pos + len;
  if (end > ext4_get_max_inline_size(inode)) return ext4_convert_inline_data_to_extent(mapping, inode, flags);
  int err = ext4_prepare_inline_data(inode, static_cast<u32>(end));
  if (err == -ENOSPC) return ext4_convert_inline_data_to_extent(mapping, inode, flags);
  if (err) return err;
  return grab_inline_page(mapping, inode, flags, pagep);
}

// Delayed allocation takes the same way: blocks are only ever given to
// data that left the inode, so the contents move into a block of their
// own at once rather than being reserved for writeback.
int ext4_da_write_inline_data_begin(address_space* mapping, inode* inode, s64 pos, u32 len, u32 flags, page** pagep,
                                    void** fsdata) {
  int ret = ext4_try_to_write_inline_data(mapping, inode, pos, len, flags, pagep);
  if (ret == 1) *fsdata = reinterpret_cast<void*>(ext4_inline_write_mark);
  return ret;
}

// Moves the contents of an inline file into block 0 before a write that
// does not fit (0: the write goes on to the blocks). A shortage of space
// is retried while blocks freed by committing transactions may help; the
// inline data stay as they were when the move fails.
int ext4_convert_inline_data_to_extent(address_space* mapping, inode* inode, u32 flags) {
  if (!ext4_has_inline_data(inode)) {
    ext4_clear_inode_state(inode, inode_state_may_inline_data);
    return 0;
  }
  int retries = 0;
  for (;;) {
    int err;
    {
      ext4_handle_guard handle(inode->i_sb, 2, ext4_writepage_trans_blocks(inode));
      if (handle.err) return handle.err;
      // Page 0 is held so that no reader fills it from the inode while
      // the contents move.
      page* pg = grab_cache_page_write_begin(mapping, 0, flags | AOP_FLAG_NOFS);
      if (!pg) return -ENOMEM;
      {
        ext4_inline_write_lock lock(inode);
        err = 0;
        if (ext4_has_inline_data(inode)) {
          if (!PageUptodate(pg)) err = ext4_read_inline_page(inode, pg);
          ext4_inode_loc loc{};
          if (err >= 0) err = ext4_inline_loc_for_write(inode, &loc);
          if (!err) err = ext4_convert_inline_data_nolock(inode, &loc);
          brelse(loc.bh);
        }
      }
      unlock_page(pg);
      page_cache_release(pg);
    }
    if (err != -ENOSPC || !ext4_should_retry_alloc(inode->i_sb, &retries)) return err;
  }
}

int ext4_convert_inline_data(inode* inode) {
  if (!ext4_has_inline_data(inode)) {
    // Space given some other way (preallocation, a mapping): the file's
    // data never go inline from now on.
    ext4_clear_inode_state(inode, inode_state_may_inline_data);
    return 0;
  }
  ext4_handle_guard handle(inode->i_sb, 2, ext4_writepage_trans_blocks(inode));
  if (handle.err) return handle.err;
  ext4_inline_write_lock lock(inode);
  if (!ext4_has_inline_data(inode)) return 0;
  ext4_inode_loc loc{};
  int err = ext4_inline_loc_for_write(inode, &loc);
  if (!err) err = ext4_convert_inline_data_nolock(inode, &loc);
  brelse(loc.bh);
  return err;
}

namespace {

// Stores len bytes of page 0 from pos into the inline storage, in one
// record write: 0 or an error.
int store_page_bytes(inode* inode, page* pg, u32 pos, u32 len, buffer_head** record) {
  ext4_inode_loc loc{};
  int err = ext4_inline_loc_for_write(inode, &loc);
  if (err) {
    ext4_std_error(inode->i_sb, err);
    return err;
  }
  {
    ext4_inline_write_lock lock(inode);
    if (!ext4_has_inline_data(inode)) {
      ext4_error_inode(inode, 0, "inline write end without inline data");
      err = -EIO;
    } else {
      ext4_write_inline_data(inode, &loc, page_address(pg), pos, len);
      err = ext4_write_inode_record(inode, false);
    }
  }
  if (record && !err) *record = loc.bh;
  else brelse(loc.bh);
  return err;
}

}  // namespace

// The whole prepared range is stored (bytes a short copy left keep the
// page's old contents); a short copy into a page that was not up to date
// is not taken at all. The page stays clean: it has no block to be
// written to.
int ext4_write_inline_data_end(inode* inode, s64 pos, u32 len, u32 copied, page* pg) {
  if (copied < len && !PageUptodate(pg)) return 0;
  ext4_handle_guard handle(inode->i_sb, 1, 1);
  if (handle.err) return 0;
  if (store_page_bytes(inode, pg, static_cast<u32>(pos), len, nullptr)) return 0;
  SetPageUptodate(pg);
  return static_cast<int>(copied);
}

int ext4_inline_write_done(inode* inode, s64 pos, u32 copied, page* pg) {
  bool grown = pos + copied > i_size_read(inode);
  if (grown) i_size_write(inode, pos + copied);
  unlock_page(pg);
  page_cache_release(pg);
  // After the page lock is dropped: marking the inode dirty may write.
  if (grown || copied) {
    inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
    mark_inode_dirty(inode);
  }
  return static_cast<int>(copied);
}

int ext4_da_write_inline_data_end(inode* inode, s64 pos, u32 len, u32 copied, page* pg) {
  int accepted = ext4_write_inline_data_end(inode, pos, len, copied, pg);
  return ext4_inline_write_done(inode, pos, static_cast<u32>(accepted), pg);
}

// Stores the first len bytes of page 0 and hands the record's buffer to
// the caller, whose handle journals it; nullptr on failure.
buffer_head* ext4_journalled_write_inline_data(inode* inode, u32 len, page* pg) {
  buffer_head* record = nullptr;
  if (store_page_bytes(inode, pg, 0, len, &record)) return nullptr;
  return record;
}

// Cuts an inline file to size bytes: the block map bytes beyond it are
// zeroed and the attribute keeps only the bytes up to it, so that the
// inline size stays max(size, 60). The inode sits on the orphan list
// meanwhile, so that a crash finishes the cut.
int ext4_inline_data_truncate(inode* inode, s64 size) {
  ext4_handle_guard handle(inode->i_sb, 1, ext4_writepage_trans_blocks(inode));
  if (handle.err) return handle.err;
  u32 keep = size > 0 ? static_cast<u32>(size) : 0;
  int err = 0;
  {
    ext4_inline_write_lock lock(inode);
    if (!ext4_has_inline_data(inode)) return 0;
    ext4_orphan_add(inode);
    ext4_inode_loc loc{};
    err = ext4_inline_loc_for_write(inode, &loc);
    u32 have = ext4_get_inline_size(inode);
    if (!err && keep < have) {
      u8* bytes = static_cast<u8*>(kmalloc(have, GFP_NOFS));
      if (!bytes) err = -ENOMEM;
      if (!err && have > EXT4_MIN_INLINE_DATA_SIZE) {
        ext4_read_inline_data(inode, bytes, have, &loc);
        u32 value_len = keep > EXT4_MIN_INLINE_DATA_SIZE ? keep - EXT4_MIN_INLINE_DATA_SIZE : 0;
        err = ext4_xattr_ibody_inline_set(inode, &loc, bytes + EXT4_MIN_INLINE_DATA_SIZE, value_len);
      }
      kfree(bytes);
      if (!err && keep < EXT4_MIN_INLINE_DATA_SIZE) {
        static const u8 zeros[EXT4_MIN_INLINE_DATA_SIZE] = {};
        ext4_write_inline_data(inode, &loc, zeros, keep, EXT4_MIN_INLINE_DATA_SIZE - keep);
      }
    }
    brelse(loc.bh);
    if (!err) {
      EXT4_I(inode)->i_disk_size = keep;
      err = ext4_write_inode_record(inode, false);
    }
  }
  if (inode->i_nlink) ext4_orphan_del(inode);
  inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
  mark_inode_dirty(inode);
  return err;
}

int ext4_inline_data_fiemap(inode* inode, fiemap_info* info, bool* has_inline) {
  ext4_incore_inode* ei = EXT4_I(inode);
  down_read(&ei->xattr_sem);
  int err = 0;
  if (!ext4_has_inline_data(inode)) {
    *has_inline = false;
  } else {
    ext4_inode_loc loc;
    err = ext4_get_inode_loc(inode, &loc);
    if (!err) {
      // The data start in the record's block map.
      u64 physical = static_cast<u64>(loc.bh->b_blocknr) * inode->i_sb->s_blocksize + loc.offset + block_map;
      brelse(loc.bh);
      int r = fiemap_fill_next_extent(info, 0, physical, static_cast<u64>(i_size_read(inode)),
                                      FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_LAST);
      if (r < 0) err = r;
    }
  }
  up_read(&ei->xattr_sem);
  return err;
}

}  // namespace zelvo
