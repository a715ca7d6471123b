// Directories kept inside their inode: the parent's inode number in the
// first 4 bytes of the block map, then entries in the rest of the block
// map (region 1, 56 bytes) and, as a second run, in the inline "data"
// attribute's value (region 2). readdir positions: 0 is ".", 1 is "..",
// and from 4 on the offset of an entry in the inline bytes.
// Names are added into the first region with room; when the block map is
// full the attribute grows to the largest value the inode can hold, and
// when that is full too the directory turns into one ordinary block. Each
// change runs inside its caller's journal handle, serialised by the
// directory's i_mutex; a change edits a copy of the inline bytes and
// stores back the one region it touched.
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ext4.h"

namespace zelvo {

namespace {

constexpr u32 dotdot_bytes = 4;

// The directory's inline bytes (block map, then the attribute's value) in
// fresh memory; nullptr with *err. A value that changed its length between
// reading the inline size and reading the value (a name added beside a
// lookup) is read again, so that no zeros stand in for entries.
u8* read_inline_dir(inode* dir, u32* size, int* err) {
  for (int tries = 0;; ++tries) {
    u32 n = ext4_get_inline_size(dir);
    if (n < EXT4_MIN_INLINE_DATA_SIZE) n = EXT4_MIN_INLINE_DATA_SIZE;
    u8* data = static_cast<u8*>(kzalloc(n, GFP_NOFS));
    if (!data) {
      *err = -ENOMEM;
      return nullptr;
    }
    down_read(&EXT4_I(dir)->i_data_sem);
    memcpy(data, EXT4_I(dir)->i_block_map, EXT4_MIN_INLINE_DATA_SIZE);
    up_read(&EXT4_I(dir)->i_data_sem);
    int got = 0;
    if (n > EXT4_MIN_INLINE_DATA_SIZE)
      got = ext4_xattr_get(dir, ext4_xattr_index_system, "data", data + EXT4_MIN_INLINE_DATA_SIZE, n - EXT4_MIN_INLINE_DATA_SIZE);
    bool changed = got == -ERANGE || (got >= 0 && n > EXT4_MIN_INLINE_DATA_SIZE && static_cast<u32>(got) != n - EXT4_MIN_INLINE_DATA_SIZE);
    if (changed && tries < 3) {
      kfree(data);
      continue;
    }
    if (got < 0) {
      kfree(data);
      *err = got;
      return nullptr;
    }
    *size = n > EXT4_MIN_INLINE_DATA_SIZE ? EXT4_MIN_INLINE_DATA_SIZE + static_cast<u32>(got) : n;
    return data;
  }
}

// The entry at off when it is sound: within its run (the block map part
// or the attribute part), long enough for its name, 4-byte aligned.
bool entry_ok(inode* dir, const u8* data, u32 size, u32 off) {
  u32 run_end = off < EXT4_MIN_INLINE_DATA_SIZE ? EXT4_MIN_INLINE_DATA_SIZE : size;
  if (off + 8 > run_end || off % 4) return false;
  ext4_dir_entry e = ext4_dirent_at(data + off);
  bool ok = e.rec_len >= 12 && e.rec_len % 4 == 0 && off + e.rec_len <= run_end && 8u + e.name_len <= e.rec_len;
  if (!ok) ext4_error_inode(dir, 0, "bad inline directory entry at offset %u", off);
  return ok;
}

// The entry after the one at off: the last one of the block map part is
// followed by the first of the attribute part, at 60.
u32 next_offset(const u8* data, u32 off) { return off + ext4_dirent_at(data + off).rec_len; }

// After a change made since the last call, a position may no longer be an
// entry's start: it moves on to the first entry at or after it.
void resync_position(inode* dir, file* filp, const u8* data, u32 size) {
  if (filp->f_version == dir->i_version) return;
  filp->f_version = dir->i_version;
  if (filp->f_pos <= dotdot_bytes) return;
  u32 off = dotdot_bytes;
  while (off < size && off < filp->f_pos) {
    ext4_dir_entry e = ext4_dirent_at(data + off);
    if (e.rec_len < 12) break;
    off += e.rec_len;
  }
  filp->f_pos = off;
}

}  // namespace

int ext4_read_inline_dir(file* filp, void* dirent, filldir_t filldir) {
  inode* dir = file_inode(filp);
  int err = 0;
  u32 size = 0;
  u8* data = read_inline_dir(dir, &size, &err);
  if (!data) return err;
  if (filp->f_pos == 0) {
    if (filldir(dirent, ".", 1, 0, dir->i_ino, 4)) goto out;
    filp->f_pos = 1;
  }
  if (filp->f_pos == 1) {
    if (filldir(dirent, "..", 2, 1, ext4_le32(data), 4)) goto out;
    filp->f_pos = dotdot_bytes;
  }
  resync_position(dir, filp, data, size);
  while (filp->f_pos >= dotdot_bytes && filp->f_pos < size) {
    u32 off = static_cast<u32>(filp->f_pos);
    if (!entry_ok(dir, data, size, off)) {
      filp->f_pos = size;
      break;
    }
    ext4_dir_entry e = ext4_dirent_at(data + off);
    if (e.inode && filldir(dirent, e.name, e.name_len, filp->f_pos, e.inode, ext4_readdir_type(dir->i_sb, e.file_type)))
      break;
    filp->f_pos = next_offset(data, off);
  }
out:
  kfree(data);
  return 0;
}

s64 ext4_find_inline_entry(inode* dir, const char* name, u32 len) {
  int err = 0;
  u32 size = 0;
  u8* data = read_inline_dir(dir, &size, &err);
  if (!data) return err;
  s64 found = 0;
  if (len == 2 && name[0] == '.' && name[1] == '.') found = ext4_le32(data);
  for (u32 off = dotdot_bytes; !found && off < size; off = next_offset(data, off)) {
    if (!entry_ok(dir, data, size, off)) break;
    ext4_dir_entry e = ext4_dirent_at(data + off);
    if (e.inode && e.name_len == len && !memcmp(e.name, name, len)) found = e.inode;
  }
  kfree(data);
  return found;
}


// ---- Changes ----

void ext4_update_final_de(u8* region, u32 old_size, u32 new_size) {
  if (!old_size) {
    ext4_put_le32(region, 0);
    ext4_put_le16(region + 4, static_cast<u16>(new_size));
    region[6] = region[7] = 0;
    return;
  }
  u32 last = 0;
  for (u32 off = 0; off < old_size;) {
    u16 rec = ext4_le16(region + off + 4);
    if (rec < 12) return;  // callers checked the records; never stretch a broken one
    last = off;
    off += rec;
  }
  u32 rec = ext4_le16(region + last + 4) + new_size - old_size;
  if (rec % 4 || last + rec > new_size || new_size > (1u << 16)) return;
  ext4_put_le16(region + last + 4, static_cast<u16>(rec));
}

namespace {

constexpr u32 region1_size = EXT4_MIN_INLINE_DATA_SIZE - dotdot_bytes;

// Stores a changed copy of the inline bytes: the block map part into the
// inode (its record follows when the directory is marked dirty) or the
// attribute's value, grown to size first when needed, with the record
// written at once.
int store_region(inode* dir, const u8* data, u32 size, bool value) {
  ext4_incore_inode* ei = EXT4_I(dir);
  dir->i_version++;
  if (!value) {
    down_write(&ei->i_data_sem);
    memcpy(ei->i_block_map, data, EXT4_MIN_INLINE_DATA_SIZE);
    up_write(&ei->i_data_sem);
    mark_inode_dirty(dir);
    return 0;
  }
  ext4_handle_guard handle(dir->i_sb, 1, 1);
  if (handle.err) return handle.err;
  ext4_inline_write_lock lock(dir);
  ext4_inode_loc loc{};
  int err = ext4_inline_loc_for_write(dir, &loc);
  if (!err && !ext4_has_inline_data(dir)) err = -EIO;
  if (!err) err = ext4_update_inline_data(dir, &loc, size);
  if (!err) {
    ext4_write_inline_data(dir, &loc, data, EXT4_MIN_INLINE_DATA_SIZE, size - EXT4_MIN_INLINE_DATA_SIZE);
    err = ext4_write_inode_record(dir, IS_SYNC(dir));
  }
  brelse(loc.bh);
  return err;
}

void set_inline_size(inode* dir, u32 size) {
  dir->i_size = size;
  EXT4_I(dir)->i_disk_size = size;
}

// Puts the name into the region data[start, start + size) of a copy of
// the inline bytes, where a record has room for it: 1, -ENOSPC when none
// has, -EEXIST, or -EIO for a damaged record.
int ext4_add_dirent_to_inline(inode* dir, u8* data, u32 start, u32 size, const char* name, u32 len, u32 ino, u8 type) {
  u32 need = dir_rec_len(len);
  u32 end = start + size;
  for (u32 off = start; off < end;) {
    if (!entry_ok(dir, data, end, off)) return -EIO;
    u8* de = data + off;
    ext4_dir_entry e = ext4_dirent_at(de);
    if (e.inode && e.name_len == len && !memcmp(e.name, name, len)) return -EEXIST;
    u32 used = e.inode ? dir_rec_len(e.name_len) : 0;
    if (e.rec_len >= used + need) {
      ext4_insert_dentry(de, name, len, ino, type);
      return 1;
    }
    off += e.rec_len;
  }
  return -ENOSPC;
}

// A full inline directory, no room in either region: its block map and
// attribute go and it becomes one block.
int convert_inline_dir(inode* dir) {
  ext4_handle_guard handle(dir->i_sb, 2, ext4_writepage_trans_blocks(dir));
  if (handle.err) return handle.err;
  ext4_inline_write_lock lock(dir);
  ext4_inode_loc loc{};
  int err = ext4_inline_loc_for_write(dir, &loc);
  if (!err) err = ext4_convert_inline_data_nolock(dir, &loc);
  brelse(loc.bh);
  return err;
}

}  // namespace

// ".", "..", then the inline entries in their order, the last one
// stretched to the end of the block (to the checksum tail when the volume
// keeps one).
int ext4_inline_dir_to_block(inode* dir, const u8* data, u32 size) {
  u32 bsize = dir->i_sb->s_blocksize;
  u32 tail = ext4_has_metadata_csum(dir->i_sb) ? 12 : 0;
  // An inode never holds more than a block can (its record is smaller).
  if (size < EXT4_MIN_INLINE_DATA_SIZE || 24 + size - dotdot_bytes > bsize - tail) return -EIO;
  set_inline_size(dir, 0);
  int err = 0;
  buffer_head* bh = ext4_append(dir, &err);
  if (!bh) return err;
  u8* block = reinterpret_cast<u8*>(bh->b_data);
  lock_buffer(bh);
  memset(block, 0, bsize);
  u8* entries = ext4_init_dot_dotdot(dir, block, bsize, tail, ext4_le32(data), true);
  memcpy(entries, data + dotdot_bytes, size - dotdot_bytes);
  ext4_update_final_de(block, 24 + size - dotdot_bytes, bsize - tail);
  if (tail) initialize_dirent_tail(block, bsize);
  unlock_buffer(bh);
  ext4_handle_dirty_dirent_node(dir, bh);
  brelse(bh);
  dir->i_version++;
  mark_inode_dirty(dir);
  return 0;
}

// The "data" attribute is created with an empty value (the block map
// holds the first 60 bytes), then the block map becomes the parent field
// and one empty record over the rest. The record is written by the
// attribute's creation and again when the caller marks the inode dirty.
int ext4_try_create_inline_dir(inode* parent, inode* dir) {
  if (!ext4_test_inode_state(dir, inode_state_may_inline_data)) return -ENOSPC;
  ext4_incore_inode* ei = EXT4_I(dir);
  int err = ext4_prepare_inline_data(dir, EXT4_MIN_INLINE_DATA_SIZE);
  if (err) return err;
  down_write(&ei->i_data_sem);
  u8* map = reinterpret_cast<u8*>(ei->i_block_map);
  ext4_put_le32(map, static_cast<u32>(parent->i_ino));
  ext4_update_final_de(map + dotdot_bytes, 0, region1_size);
  up_write(&ei->i_data_sem);
  set_nlink(dir, 2);
  set_inline_size(dir, EXT4_MIN_INLINE_DATA_SIZE);
  mark_inode_dirty(dir);
  return 0;
}

int ext4_try_add_inline_entry(inode* dir, const char* name, u32 len, u32 ino, u8 type) {
  int err = 0;
  u32 size = 0;
  u8* data = read_inline_dir(dir, &size, &err);
  if (!data) return err;
  int r = ext4_add_dirent_to_inline(dir, data, dotdot_bytes, region1_size, name, len, ino, type);
  if (r == 1) {
    err = store_region(dir, data, size, false);
  } else if (r == -ENOSPC) {
    u32 grown = size;
    if (size == EXT4_MIN_INLINE_DATA_SIZE) {
      // No region 2 yet: one as large as the inode can hold, if a
      // one-character name would fit into it.
      u32 most = ext4_get_max_inline_size(dir);
      u32 w = most ? most - EXT4_MIN_INLINE_DATA_SIZE : 0;
      if (w > dir_rec_len(1)) {
        u8* more = static_cast<u8*>(krealloc(data, EXT4_MIN_INLINE_DATA_SIZE + w, GFP_NOFS));
        if (!more) {
          kfree(data);
          return -ENOMEM;
        }
        data = more;
        grown = EXT4_MIN_INLINE_DATA_SIZE + w;
        ext4_update_final_de(data + EXT4_MIN_INLINE_DATA_SIZE, 0, w);
      }
    }
    if (grown > EXT4_MIN_INLINE_DATA_SIZE)
      r = ext4_add_dirent_to_inline(dir, data, EXT4_MIN_INLINE_DATA_SIZE, grown - EXT4_MIN_INLINE_DATA_SIZE, name, len, ino, type);
    if (r == 1) {
      set_inline_size(dir, grown);
      err = store_region(dir, data, grown, true);
      if (err) set_inline_size(dir, size);
      // The value did not fit after all: the block takes the name.
      if (err == -ENOSPC) r = -ENOSPC;
    }
    // No room anywhere: the old bytes (without the new name) go into a block.
    if (r == -ENOSPC) {
      err = convert_inline_dir(dir);
      r = 0;
    }
  }
  kfree(data);
  if (r < 0) return r;
  return err ? err : r;
}

// The name's record is removed: merged into the record before it in its
// region, or, as the first of its region, left as an empty record.
int ext4_delete_inline_entry(inode* dir, const char* name, u32 len) {
  int err = 0;
  u32 size = 0;
  u8* data = read_inline_dir(dir, &size, &err);
  if (!data) return err;
  err = -ENOENT;
  u32 prev = ~0u;
  for (u32 off = dotdot_bytes; off < size; off = next_offset(data, off)) {
    if (off == EXT4_MIN_INLINE_DATA_SIZE) prev = ~0u;
    if (!entry_ok(dir, data, size, off)) {
      err = -EIO;
      break;
    }
    ext4_dir_entry e = ext4_dirent_at(data + off);
    if (!e.inode || e.name_len != len || memcmp(e.name, name, len)) {
      prev = off;
      continue;
    }
    ext4_generic_delete_entry(data, off, prev);
    err = store_region(dir, data, size, off >= EXT4_MIN_INLINE_DATA_SIZE);
    break;
  }
  kfree(data);
  return err;
}

// A directory whose inline entries cannot be read is not taken as empty:
// removing it would drop the names it may still hold.
bool empty_inline_dir(inode* dir) {
  int err = 0;
  u32 size = 0;
  u8* data = read_inline_dir(dir, &size, &err);
  if (!data) {
    ext4_error_inode(dir, 0, "error %d getting inode %lu block", err, static_cast<unsigned long>(dir->i_ino));
    return false;
  }
  bool empty = true;
  if (!ext4_le32(data)) {
    ext4_warning(dir->i_sb, "bad inline directory (dir #%lu) - no `..'", static_cast<unsigned long>(dir->i_ino));
    empty = false;
  }
  for (u32 off = dotdot_bytes; empty && off < size; off = next_offset(data, off)) {
    if (!entry_ok(dir, data, size, off)) empty = false;
    else if (ext4_dirent_at(data + off).inode) empty = false;
  }
  kfree(data);
  return empty;
}

buffer_head* ext4_get_first_inline_block(inode* dir, u8** parent_de, int* err) {
  ext4_inode_loc loc{};
  *err = ext4_get_inode_loc(dir, &loc);
  if (*err) return nullptr;
  *parent_de = reinterpret_cast<u8*>(EXT4_I(dir)->i_block_map);
  return loc.bh;
}

}  // namespace zelvo
