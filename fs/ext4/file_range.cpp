// fallocate on ext4 files: preallocating unwritten extents, with or
// without moving the size, and punching holes, which frees the whole
// blocks of a byte range (extent-mapped or block-mapped) and zeroes the
// partial blocks at its ends on the disk and in the page cache. Also the
// extent report of FS_IOC_FIEMAP.
#include "ext4.h"

#include <zelvo/bio.h>
#include <zelvo/buffer_head.h>
#include <zelvo/errno.h>
#include <zelvo/fiemap.h>
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/mutex.h>
#include <zelvo/pagemap.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr u32 falloc_keep_size = 0x1;
constexpr u32 falloc_punch_hole = 0x2;

struct inode_lock_guard {
  inode* i;
  explicit inode_lock_guard(inode* in) : i(in) { mutex_lock(&i->i_mutex); }
  ~inode_lock_guard() { mutex_unlock(&i->i_mutex); }
  inode_lock_guard(const inode_lock_guard&) = delete;
  inode_lock_guard& operator=(const inode_lock_guard&) = delete;
};

s64 round_up_page(s64 v) { return (v + PAGE_SIZE - 1) & ~static_cast<s64>(PAGE_SIZE - 1); }

// Zeroes the parts of pages that a hole [offset, end) covers only partly
// (first_page and last_page are its whole-page bounds), and the rest of
// the page that holds the end of the file when the hole reaches it.
int discard_partial_pages(jbd2_journal_handle* handle, inode* inode, s64 offset, s64 end, s64 first_page,
                          s64 last_page) {
  address_space* mapping = inode->i_mapping;
  int err = 0;
  if (first_page > last_page) {
    err = ext4_discard_partial_page_buffers(handle, mapping, offset, end - offset, 0);
  } else {
    if (offset < first_page) err = ext4_discard_partial_page_buffers(handle, mapping, offset, first_page - offset, 0);
    if (!err && last_page < end) err = ext4_discard_partial_page_buffers(handle, mapping, last_page, end - last_page, 0);
  }
  s64 size = inode->i_size;
  bool size_in_last_page = (size >> PAGE_SHIFT) == (last_page >> PAGE_SHIFT) && (size & (PAGE_SIZE - 1));
  if (!err && size_in_last_page) err = ext4_discard_partial_page_buffers(handle, mapping, size, -1, 0);
  return err;
}

// Allocates unwritten extents under [offset, offset + len), one handle per
// extent's worth of blocks; the size follows what was allocated unless it
// is kept.
int prealloc(file* f, inode* inode, bool keep_size, s64 offset, s64 len) {
  super_block* sb = inode->i_sb;
  ext4_incore_inode* ei = EXT4_I(inode);
  u32 bits = inode->i_blkbits;
  u64 first = static_cast<u64>(offset) >> bits;
  u64 end_block = (static_cast<u64>(offset + len) + (1u << bits) - 1) >> bits;
  if (end_block > 0xFFFFFFFFull) return -EFBIG;
  u32 count = static_cast<u32>(end_block - first);
  inode_lock_guard lock(inode);
  int err = inode_newsize_ok(inode, offset + len);
  if (err) return err;
  bool retried = false;
  u32 done = 0;
  while (done < count) {
    u32 chunk = count - done < 32767 ? count - done : 32767;
    ext4_handle_guard handle(sb, 3, ext4_chunk_trans_blocks(inode, chunk));
    if (handle.err) return handle.err;
    u32 got = 0;
    bool allocated = false;
    down_write(&ei->i_data_sem);
    err = ext4_ext_prealloc(inode, static_cast<u32>(first) + done, chunk, &got, &allocated);
    up_write(&ei->i_data_sem);
    done += got;
    s64 new_size = done == count ? offset + len : static_cast<s64>((first + done) << bits);
    if (allocated) inode->i_ctime = current_fs_time(sb);
    if (!keep_size && new_size > inode->i_size) i_size_write(inode, new_size);
    if (keep_size && allocated && new_size > inode->i_size) ei->i_inode_flags |= inode_flag_eofblocks;
    mark_inode_dirty(inode);
    if (err == -ENOSPC && !retried && EXT4_SB(sb)->s_journal) {
      // Blocks freed by the running transaction come back once it commits.
      ext4_journal_stop(handle.h);
      handle.h = nullptr;
      retried = true;
      err = ext4_force_commit(sb);
      if (err) return err;
      continue;
    }
    if (err) return err;
  }
  if ((f->f_flags & O_SYNC) || IS_SYNC(inode)) return ext4_write_inode_record(inode, true);
  return 0;
}

}  // namespace

int ext4_punch_range(file* f, s64 offset, s64 len, ext4_punch_remover remove) {
  inode* inode = file_inode(f);
  super_block* sb = inode->i_sb;
  ext4_incore_inode* ei = EXT4_I(inode);
  address_space* mapping = inode->i_mapping;
  // Pages dirtied through mappings get their blocks first: what is freed
  // below is then all that backs the range.
  int err = filemap_write_and_wait_range(mapping, offset, offset + len - 1);
  if (err) return err;
  inode_lock_guard lock(inode);
  if (inode->i_flags & (S_APPEND | S_IMMUTABLE)) return -EPERM;
  s64 size = inode->i_size;
  if (offset >= size) return 0;
  // Direct writes into the range finish and convert first, so that no
  // conversion comes after the blocks are freed.
  inode_dio_wait(inode);
  err = ext4_flush_unwritten_io(inode);
  if (err) return err;
  ext4_discard_preallocations(inode);
  if (offset + len > size) {
    s64 to = round_up_page(size);
    if (to == size) to += PAGE_SIZE;
    len = to - offset;
  }
  s64 end = offset + len;
  ext4_handle_guard handle(sb, 5, ext4_writepage_trans_blocks(inode));
  if (handle.err) return handle.err;
  s64 first_page = round_up_page(offset);
  s64 last_page = end & ~static_cast<s64>(PAGE_SIZE - 1);
  err = discard_partial_pages(handle.h, inode, offset, end, first_page, last_page);
  if (!err && last_page > first_page) truncate_pagecache_range(inode, first_page, last_page - 1);
  u32 bits = inode->i_blkbits;
  u64 first = (static_cast<u64>(offset) + (1u << bits) - 1) >> bits;
  u64 stop = static_cast<u64>(end) >> bits;
  if (stop > 0xFFFFFFFFull) stop = 0xFFFFFFFFull;
  if (!err && first < stop) {
    down_write(&ei->i_data_sem);
    err = remove(inode, static_cast<u32>(first), stop);
    up_write(&ei->i_data_sem);
  }
  inode->i_mtime = inode->i_ctime = current_fs_time(sb);
  mark_inode_dirty(inode);
  if (!err && ((f->f_flags & O_SYNC) || IS_SYNC(inode))) err = ext4_write_inode_record(inode, true);
  return err;
}

namespace {

int remove_extent_range(inode* inode, u32 first, u64 stop) {
  return ext4_ext_remove_range(inode, first, static_cast<u32>(stop - 1));
}

}  // namespace

int ext4_ext_punch_hole(file* f, s64 offset, s64 len) { return ext4_punch_range(f, offset, len, remove_extent_range); }

int ext4_punch_hole(file* f, s64 offset, s64 len) {
  inode* inode = file_inode(f);
  ext4_incore_inode* ei = EXT4_I(inode);
  if (!S_ISREG(inode->i_mode)) return -EOPNOTSUPP;
  // An inline file moves into a block first: holes are punched there.
  if (ei->i_inode_flags & inode_flag_inline_data) {
    inode_lock_guard lock(inode);
    if (inode->i_flags & (S_APPEND | S_IMMUTABLE)) return -EPERM;
    int err = ext4_convert_inline_data(inode);
    if (err) return err;
  }
  if (!(ei->i_inode_flags & inode_flag_extents)) return ext4_ind_punch_hole(f, offset, len);
  if (EXT4_SB(inode->i_sb)->s_cluster_ratio > 1) return -EOPNOTSUPP;
  return ext4_ext_punch_hole(f, offset, len);
}

s32 ext4_fallocate(file* f, int mode, s64 offset, s64 len) {
  u32 m = static_cast<u32>(mode);
  if (m & ~(falloc_keep_size | falloc_punch_hole)) return -EOPNOTSUPP;
  if (m & falloc_punch_hole) return ext4_punch_hole(f, offset, len);
  inode* inode = file_inode(f);
  ext4_incore_inode* ei = EXT4_I(inode);
  // Inline files first move into a block; block-mapped files have no
  // unwritten state; clusters larger than a block are not preallocated
  // here.
  if (ei->i_inode_flags & inode_flag_inline_data) {
    inode_lock_guard lock(inode);
    int err = ext4_convert_inline_data(inode);
    if (err) return err;
  }
  if (!(ei->i_inode_flags & inode_flag_extents)) return -EOPNOTSUPP;
  return prealloc(f, inode, m & falloc_keep_size, offset, len);
}

// ---- Extent report ----

namespace {

// Reports one extent; 1 when the walk is to end (the array is full or the
// extent was the last), 0 to go on, or a negative error.
int report(inode* inode, fiemap_info* info, u64 lblk, u64 pblk, u64 len, u32 flags) {
  u32 bits = inode->i_blkbits;
  return fiemap_fill_next_extent(info, lblk << bits, pblk << bits, len << bits, flags);
}

// Where the data of an inline file or the in-inode attributes lie: the
// byte address of the record's area at offset within it.
int inode_area(inode* inode, u32 offset, u64* physical) {
  ext4_inode_loc loc;
  int err = ext4_get_inode_loc(inode, &loc);
  if (err) return err;
  *physical = static_cast<u64>(loc.bh->b_blocknr) * inode->i_sb->s_blocksize + loc.offset + offset;
  brelse(loc.bh);
  return 0;
}

// The attribute storage as one extent at logical 0: the in-inode area or
// the attribute block.
int fiemap_xattr(inode* inode, fiemap_info* info) {
  ext4_incore_inode* ei = EXT4_I(inode);
  u64 physical = 0, length = 0;
  u32 flags = FIEMAP_EXTENT_LAST;
  if (ei->i_state_bits & inode_state_xattr) {
    u32 body = EXT4_GOOD_OLD_INODE_SIZE + ei->extra_isize;
    int err = inode_area(inode, body, &physical);
    if (err) return err;
    length = EXT4_SB(inode->i_sb)->s_inode_size - body;
    flags |= FIEMAP_EXTENT_DATA_INLINE;
  } else if (ei->i_xattr_block) {
    physical = ei->i_xattr_block << inode->i_blkbits;
    length = inode->i_sb->s_blocksize;
  }
  if (!physical) return 0;
  int r = fiemap_fill_next_extent(info, 0, physical, length, flags);
  return r < 0 ? r : 0;
}

// Extent-mapped files: every extent touching [first, last], whole, with
// its unwritten state; the one no other follows is the last.
// The first block of the first delayed range at or after block, or ~0
// when there is none.
u32 next_delayed(inode* inode, u64 block) {
  if (block > 0xFFFFFFFEull) return ~0u;
  ext4_extent_status es;
  ext4_es_find_delayed_extent(inode, static_cast<u32>(block), &es);
  return es.es_len ? es.es_lblock : ~0u;
}

// Extents in [first, last], and the delayed ranges in the gaps between
// them (data written but given no blocks yet, reported without a physical
// place); the range after which the file has neither is the last.
int fiemap_extents(inode* inode, fiemap_info* info, u32 first, u32 last) {
  ext4_incore_inode* ei = EXT4_I(inode);
  u64 block = first;
  while (block <= last) {
    ext4_ext_found found;
    down_read(&ei->i_data_sem);
    int r = ext4_ext_lookup(inode, static_cast<u32>(block), &found);
    up_read(&ei->i_data_sem);
    if (r < 0) return r;
    u64 start, pblk = 0, len;
    u32 flags;
    if (r == 0) {
      ext4_extent_status es;
      ext4_es_find_delayed_extent(inode, static_cast<u32>(block), &es);
      u64 gap_end = found.next == ~0u ? static_cast<u64>(last) + 1 : found.next;
      if (!es.es_len || es.es_lblock >= gap_end) {
        if (found.next == ~0u) break;
        block = found.next;
        continue;
      }
      if (es.es_lblock > block) {
        block = es.es_lblock;
        continue;
      }
      start = block;
      len = static_cast<u64>(es.es_lblock) + es.es_len - block;
      flags = FIEMAP_EXTENT_DELALLOC;
    } else {
      start = found.first;
      pblk = found.pblk;
      len = found.len;
      flags = found.unwritten ? FIEMAP_EXTENT_UNWRITTEN : 0;
    }
    if (found.next == ~0u && next_delayed(inode, start + len) == ~0u) flags |= FIEMAP_EXTENT_LAST;
    r = report(inode, info, start, pblk, len, flags);
    if (r) return r < 0 ? r : 0;
    block = start + len;
  }
  return 0;
}

}  // namespace

int ext4_fiemap(inode* inode, fiemap_info* info, u64 start, u64 len) {
  ext4_incore_inode* ei = EXT4_I(inode);
  bool has_inline = true;
  int err = ext4_inline_data_fiemap(inode, info, &has_inline);
  if (has_inline) return err;
  err = fiemap_check_flags(info, FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR);
  if (err) return err;
  if (info->fi_flags & FIEMAP_FLAG_XATTR) return fiemap_xattr(inode, info);
  if (!(ei->i_inode_flags & inode_flag_extents)) return generic_block_fiemap(inode, info, start, len, ext4_get_block);
  if (!len) return 0;
  u32 bits = inode->i_blkbits;
  u64 first = start >> bits, last = (start + len - 1) >> bits;
  if (first > 0xFFFFFFFEull) return 0;
  if (last > 0xFFFFFFFEull) last = 0xFFFFFFFE;
  return fiemap_extents(inode, info, static_cast<u32>(first), static_cast<u32>(last));
}

}  // namespace zelvo
