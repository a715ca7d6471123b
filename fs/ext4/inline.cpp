// Files and directories whose contents live inside their inode: the first
// 60 bytes in the block map, the rest in the value of the in-inode
// attribute "data" of the system name space (index 7). This file keeps
// that storage: finding it at load, reading and writing its bytes,
// creating and growing it, dropping it, and moving the contents into a
// block of their own when they no longer fit. The page-cache side is in
// inline_write.cpp.
//
// The block map part is kept in the in-memory inode (the record follows
// it at every record write); the value part is edited in the record's
// buffer, under the inode's xattr_sem held exclusively, inside a handle
// that took write access to that buffer.
#include <zelvo/buffer_head.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ext4.h"
#include "xattr.h"

namespace zelvo {

using namespace ext4_xattr_fmt;

namespace {

u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }

u8* block_map_bytes(inode* inode) { return reinterpret_cast<u8*>(EXT4_I(inode)->i_block_map); }

}  // namespace

bool ext4_has_inline_data(inode* inode) {
  ext4_incore_inode* ei = EXT4_I(inode);
  return (ei->i_inode_flags & inode_flag_inline_data) && ei->i_inline_offset;
}

ext4_inline_write_lock::ext4_inline_write_lock(inode* i) : ino(i) {
  down_write(&EXT4_I(i)->xattr_sem);
  // Marking the inode dirty meanwhile must not try to grow its extra
  // fields: that takes xattr_sem too.
  had_no_expand = ext4_test_inode_state(i, inode_state_no_expand);
  ext4_set_inode_state(i, inode_state_no_expand);
}

ext4_inline_write_lock::~ext4_inline_write_lock() {
  if (!had_no_expand) ext4_clear_inode_state(ino, inode_state_no_expand);
  up_write(&EXT4_I(ino)->xattr_sem);
}

// Looks for the "data" entry in the in-inode area of a loaded record; its
// place and the inline size are remembered. Entries and values that stray
// outside the area count as no attribute (reads then see no data beyond
// the block map).
void ext4_find_inline_data_nolock(inode* inode, const u8* raw) {
  ext4_incore_inode* ei = EXT4_I(inode);
  ei->i_inline_offset = 0;
  ei->i_inline_length = 0;
  u32 isize = EXT4_SB(inode->i_sb)->s_inode_size;
  if (!ei->extra_isize || !(ei->i_state_bits & inode_state_xattr)) return;
  u32 header = EXT4_GOOD_OLD_INODE_SIZE + ei->extra_isize;
  const u8* first = raw + header + ext4_xattr_inode_header::size;
  const u8* end = raw + isize;
  u32 room = static_cast<u32>(end - first);
  for (const u8* e = first; e + 4 <= end && !is_last(e); e = next_entry(e)) {
    if (e + ext4_xattr_entry::name > end || e + entry_len(e[ext4_xattr_entry::name_len]) > end) return;
    bool match = e[ext4_xattr_entry::name_index] == ext4_xattr_index_system && e[ext4_xattr_entry::name_len] == 4 &&
                 !memcmp(e + ext4_xattr_entry::name, "data", 4);
    if (!match) continue;
    if (ext4_le32(e + ext4_xattr_entry::value_block) || value_size(e) > room || value_offs(e) + value_size(e) > room) return;
    ei->i_inline_offset = static_cast<u16>(e - raw);
    ei->i_inline_length = static_cast<u16>(EXT4_MIN_INLINE_DATA_SIZE + value_size(e));
    ext4_set_inode_state(inode, inode_state_may_inline_data);
    return;
  }
}

u32 ext4_get_inline_size(inode* inode) {
  return EXT4_I(inode)->i_inline_offset ? EXT4_I(inode)->i_inline_length : 0;
}

u32 ext4_get_max_inline_size(inode* inode) {
  ext4_incore_inode* ei = EXT4_I(inode);
  if (!ei->extra_isize) return 0;
  down_read(&ei->xattr_sem);
  u32 value = get_max_inline_xattr_value_size(inode);
  up_read(&ei->xattr_sem);
  return value ? EXT4_MIN_INLINE_DATA_SIZE + value : 0;
}

u8* ext4_get_inline_xattr_pos(inode* inode, ext4_inode_loc* loc) {
  ext4_incore_inode* ei = EXT4_I(inode);
  u8* raw = ext4_raw_inode(loc);
  const u8* entry = raw + ei->i_inline_offset;
  // Value offsets of the in-inode area count from its first entry.
  return raw + EXT4_GOOD_OLD_INODE_SIZE + ei->extra_isize + ext4_xattr_inode_header::size + value_offs(entry);
}

u32 ext4_read_inline_data(inode* inode, void* buffer, u32 len, ext4_inode_loc* loc) {
  u32 have = ext4_get_inline_size(inode);
  if (len > have) {
    ext4_error_inode(inode, 0, "inline read of %u bytes beyond inline size %u", len, have);
    len = have;
  }
  u8* out = static_cast<u8*>(buffer);
  u32 n = min_u32(len, EXT4_MIN_INLINE_DATA_SIZE);
  memcpy(out, block_map_bytes(inode), n);
  if (len <= EXT4_MIN_INLINE_DATA_SIZE) return n;
  const u8* entry = ext4_raw_inode(loc) + EXT4_I(inode)->i_inline_offset;
  u32 rest = min_u32(len - EXT4_MIN_INLINE_DATA_SIZE, value_size(entry));
  memcpy(out + n, ext4_get_inline_xattr_pos(inode, loc), rest);
  return n + rest;
}

// Bytes below 60 go to the block map, the rest into the value; the
// buffer is read from its own offset pos. A write beyond the storage is
// refused (reported): it would land on other attributes.
void ext4_write_inline_data(inode* inode, ext4_inode_loc* loc, const void* buffer, u32 pos, u32 len) {
  if (!EXT4_I(inode)->i_inline_offset || pos + len > ext4_get_inline_size(inode)) {
    ext4_error_inode(inode, 0, "inline write of %u bytes at %u beyond inline size %u", len, pos, ext4_get_inline_size(inode));
    return;
  }
  const u8* in = static_cast<const u8*>(buffer) + pos;
  if (pos < EXT4_MIN_INLINE_DATA_SIZE) {
    u32 n = min_u32(len, EXT4_MIN_INLINE_DATA_SIZE - pos);
    ext4_incore_inode* ei = EXT4_I(inode);
    down_write(&ei->i_data_sem);
    memcpy(block_map_bytes(inode) + pos, in, n);
    up_write(&ei->i_data_sem);
    in += n;
    pos += n;
    len -= n;
  }
  if (len) memcpy(ext4_get_inline_xattr_pos(inode, loc) + (pos - EXT4_MIN_INLINE_DATA_SIZE), in, len);
}

int ext4_inline_loc_for_write(inode* inode, ext4_inode_loc* loc) {
  int err = ext4_get_inode_loc(inode, loc);
  if (err) return err;
  err = ext4_journal_get_write_access(inode->i_sb, loc->bh);
  if (err) {
    brelse(loc->bh);
    loc->bh = nullptr;
  }
  return err;
}

// The inode turns inline in memory before the attribute is stored, so
// that the one record write that follows carries the flag, the cleared
// block map and the attribute together.
int ext4_create_inline_data(inode* inode, ext4_inode_loc* loc, u32 len) {
  ext4_incore_inode* ei = EXT4_I(inode);
  if (ei->i_inline_offset) {
    ext4_error_inode(inode, 0, "inline data created twice");
    return -EIO;
  }
  u32 value_len = len > EXT4_MIN_INLINE_DATA_SIZE ? len - EXT4_MIN_INLINE_DATA_SIZE : 0;
  u8* value = static_cast<u8*>(kzalloc(value_len + 1, GFP_NOFS));
  if (!value) return -ENOMEM;
  int err = ext4_xattr_ibody_inline_set(inode, loc, value, value_len);
  kfree(value);
  if (!err && !ei->i_inline_offset) err = -EIO;
  if (err) {
    // No room now means no room for good: later writes go to blocks at once.
    if (err == -ENOSPC) ext4_clear_inode_state(inode, inode_state_may_inline_data);
    return err;
  }
  down_write(&ei->i_data_sem);
  memset(block_map_bytes(inode), 0, EXT4_MIN_INLINE_DATA_SIZE);
  ei->i_inode_flags = (ei->i_inode_flags & ~inode_flag_extents) | inode_flag_inline_data;
  up_write(&ei->i_data_sem);
  ext4_set_inode_flags(inode);
  return ext4_write_inode_record(inode, false);
}

// The value grows to len - 60 bytes: the old bytes, then zeros.
int ext4_update_inline_data(inode* inode, ext4_inode_loc* loc, u32 len) {
  ext4_incore_inode* ei = EXT4_I(inode);
  if (len <= ei->i_inline_length) return 0;
  if (!ei->i_inline_offset) {
    ext4_error_inode(inode, 0, "inline data missing on growth");
    return -EIO;
  }
  u32 value_len = len - EXT4_MIN_INLINE_DATA_SIZE;
  u8* value = static_cast<u8*>(kzalloc(len, GFP_NOFS));
  if (!value) return -ENOMEM;
  ext4_read_inline_data(inode, value, ei->i_inline_length, loc);
  int err = ext4_xattr_ibody_inline_set(inode, loc, value + EXT4_MIN_INLINE_DATA_SIZE, value_len);
  kfree(value);
  if (err) return err;
  ext4_set_inode_state(inode, inode_state_may_inline_data);
  return ext4_write_inode_record(inode, false);
}

// Only a file still without data qualifies for new inline storage: empty
// and holding no block (a preallocation or an attribute block), so that
// nothing written before is hidden behind it.
int ext4_prepare_inline_data(inode* inode, u32 len) {
  ext4_incore_inode* ei = EXT4_I(inode);
  if (!ext4_test_inode_state(inode, inode_state_may_inline_data)) return -ENOSPC;
  if (ext4_get_max_inline_size(inode) < len) return -ENOSPC;
  bool inline_now = ext4_has_inline_data(inode);
  if (!inline_now && (i_size_read(inode) || inode->i_blocks)) return -ENOSPC;
  ext4_handle_guard handle(inode->i_sb, 1, 1);
  if (handle.err) return handle.err;
  // A record not yet on disk is laid down first: the attribute lives in it.
  if (ext4_test_inode_state(inode, inode_state_new)) {
    int err = ext4_write_inode_record(inode, false);
    if (err) return err;
  }
  ext4_inline_write_lock lock(inode);
  ext4_inode_loc loc{};
  int err = ext4_inline_loc_for_write(inode, &loc);
  if (err) return err;
  err = ei->i_inline_offset ? ext4_update_inline_data(inode, &loc, len) : ext4_create_inline_data(inode, &loc, len);
  brelse(loc.bh);
  return err;
}

// Without the attribute there is nothing to drop. An extent volume gives
// the inode an empty extent tree in place of the inline bytes.
int ext4_destroy_inline_data_nolock(inode* inode, ext4_inode_loc* loc) {
  ext4_incore_inode* ei = EXT4_I(inode);
  if (!ei->i_inline_offset) return 0;
  int err = ext4_xattr_ibody_inline_set(inode, loc, nullptr, 0);
  if (err && err != -ENODATA) return err;
  down_write(&ei->i_data_sem);
  memset(block_map_bytes(inode), 0, EXT4_MIN_INLINE_DATA_SIZE);
  ei->i_inode_flags &= ~inode_flag_inline_data;
  if (ext4_has_incompat(inode->i_sb, incompat_extents) &&
      (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode))) {
    ei->i_inode_flags |= inode_flag_extents;
    ext4_ext_tree_init(inode);
  }
  up_write(&ei->i_data_sem);
  ext4_set_inode_flags(inode);
  ei->i_inline_offset = 0;
  ei->i_inline_length = 0;
  ext4_clear_inode_state(inode, inode_state_may_inline_data);
  err = ext4_write_inode_record(inode, false);
  return err == -ENODATA ? 0 : err;
}

int ext4_destroy_inline_data(inode* inode) {
  ext4_handle_guard handle(inode->i_sb, 1, 1);
  if (handle.err) return handle.err;
  ext4_inline_write_lock lock(inode);
  ext4_inode_loc loc{};
  int err = ext4_inline_loc_for_write(inode, &loc);
  if (err) return err;
  err = ext4_destroy_inline_data_nolock(inode, &loc);
  brelse(loc.bh);
  return err;
}

namespace {

// The saved contents of a regular file go to its new block 0 as data: the
// block is written and waited for here, before the handle that makes it
// reachable can commit, so that no commit points at a block not holding
// them. Not journalling it keeps a later replay from writing these bytes
// over data written to the block since.
int write_file_block(inode* inode, const u8* data, u32 size) {
  ext4_map_request map{0, 0, 1, 0};
  int mapped = ext4_map_blocks(ext4_current_handle(inode), inode, &map, get_blocks_create);
  if (mapped < 0) return mapped;
  if (!mapped || !(map.result_flags & map_mapped)) return -EIO;
  buffer_head* bh = sb_getblk(inode->i_sb, map.physical_block);
  int err = bh ? 0 : -ENOMEM;
  if (bh) {
    lock_buffer(bh);
    memset(bh->b_data, 0, inode->i_sb->s_blocksize);
    memcpy(bh->b_data, data, size);
    set_buffer_uptodate(bh);
    mark_buffer_dirty(bh);
    unlock_buffer(bh);
    err = sync_dirty_buffer(bh);
    if (!err && !buffer_uptodate(bh)) err = -EIO;
    // The file's page cache owns the block's data from now on.
    bforget(bh);
  }
  if (err) {
    // The block goes again; the caller puts the inline data back.
    ext4_es_remove_extent(inode, 0, 1);
    ext4_free_blocks(inode, map.physical_block, 1, 0);
  }
  return err;
}

// Puts back the inline storage a failed conversion dropped.
void restore_inline_data(inode* inode, ext4_inode_loc* loc, const u8* data, u32 size) {
  ext4_incore_inode* ei = EXT4_I(inode);
  down_write(&ei->i_data_sem);
  memset(ei->i_block_map, 0, sizeof ei->i_block_map);
  up_write(&ei->i_data_sem);
  int err = ext4_create_inline_data(inode, loc, size);
  if (!err) {
    ext4_write_inline_data(inode, loc, data, 0, size);
    ext4_set_inode_state(inode, inode_state_may_inline_data);
    err = ext4_write_inode_record(inode, false);
  }
  if (err) ext4_error_inode(inode, 0, "can't restore inline data after a failed conversion: %d", err);
}

}  // namespace

// The contents are saved, the inline storage dropped and block 0 mapped
// and filled: a regular file's bytes as they are, a directory's entries
// laid out as a directory block. Any failure after the drop puts the
// inline storage back.
int ext4_convert_inline_data_nolock(inode* inode, ext4_inode_loc* loc) {
  u32 size = ext4_get_inline_size(inode);
  if (size > inode->i_sb->s_blocksize) return -EIO;
  u8* saved = static_cast<u8*>(kmalloc(size + 1, GFP_NOFS));
  if (!saved) return -ENOMEM;
  ext4_read_inline_data(inode, saved, size, loc);
  s64 old_size = i_size_read(inode);
  int err = ext4_destroy_inline_data_nolock(inode, loc);
  if (!err) {
    err = S_ISDIR(inode->i_mode) ? ext4_inline_dir_to_block(inode, saved, size) : write_file_block(inode, saved, size);
    if (err) {
      if (S_ISDIR(inode->i_mode)) {
        i_size_write(inode, old_size);
        EXT4_I(inode)->i_disk_size = old_size;
      }
      restore_inline_data(inode, loc, saved, size);
    }
  }
  kfree(saved);
  return err;
}

// Called when an attribute needs `needed` bytes of the in-inode area:
// only when dropping the inline data frees that much is it worth moving
// the file's contents out.
int ext4_try_to_evict_inline_data(inode* inode, ext4_inode_loc* loc, u32 needed) {
  ext4_incore_inode* ei = EXT4_I(inode);
  if (!ext4_has_inline_data(inode)) return -ENOSPC;
  const u8* entry = ext4_raw_inode(loc) + ei->i_inline_offset;
  if (entry_len(4) + value_pad(value_size(entry)) < needed) return -ENOSPC;
  return ext4_convert_inline_data_nolock(inode, loc);
}

}  // namespace zelvo
