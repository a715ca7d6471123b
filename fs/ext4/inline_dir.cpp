// Reading directories kept inside their inode: the parent's inode number
// in the first 4 bytes of the block map, then entries in the rest of the
// block map and, as a second run, in the inline "data" attribute's value.
// readdir positions: 0 is ".", 1 is "..", and from 4 on the offset of an
// entry in the inline bytes. Changes to such directories are not made
// here (their block lookups fail with -EIO).
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ext4.h"

namespace zelvo {

namespace {

constexpr u32 dotdot_bytes = 4;

// The directory's inline bytes (block map, then the attribute's value) in
// fresh memory; nullptr with *err.
u8* read_inline_dir(inode* dir, u32* size, int* err) {
  u32 n = ext4_get_inline_size(dir);
  if (n < EXT4_MIN_INLINE_DATA_SIZE) n = EXT4_MIN_INLINE_DATA_SIZE;
  u8* data = static_cast<u8*>(kzalloc(n, GFP_NOFS));
  if (!data) {
    *err = -ENOMEM;
    return nullptr;
  }
  memcpy(data, EXT4_I(dir)->i_block_map, EXT4_MIN_INLINE_DATA_SIZE);
  if (n > EXT4_MIN_INLINE_DATA_SIZE) {
    int got = ext4_xattr_get(dir, ext4_xattr_index_system, "data", data + EXT4_MIN_INLINE_DATA_SIZE, n - EXT4_MIN_INLINE_DATA_SIZE);
    if (got < 0) {
      kfree(data);
      *err = got;
      return nullptr;
    }
  }
  *size = n;
  return data;
}

// The entry at off when it is sound: within its run (the block map part
// or the attribute part), long enough for its name, 4-byte aligned.
bool entry_ok(inode* dir, const u8* data, u32 size, u32 off) {
  u32 run_end = off < EXT4_MIN_INLINE_DATA_SIZE ? EXT4_MIN_INLINE_DATA_SIZE : size;
  if (off + 8 > run_end || off % 4) return false;
  ext4_dir_entry_view e = ext4_dirent_at(data + off);
  bool ok = e.rec_len >= 12 && e.rec_len % 4 == 0 && off + e.rec_len <= run_end && 8u + e.name_len <= e.rec_len;
  if (!ok) ext4_error_inode(dir, 0, "bad inline directory entry at offset %u", off);
  return ok;
}

u8 dirent_type(u8 file_type, super_block* sb) {
  static const u8 types[] = {0, 8, 4, 2, 6, 1, 12, 10};
  if (!ext4_has_incompat(sb, incompat_filetype) || file_type >= 8) return 0;
  return types[file_type];
}

// The entry after the one at off: the last one of the block map part is
// followed by the first of the attribute part, at 60.
u32 next_offset(const u8* data, u32 off) { return off + ext4_dirent_at(data + off).rec_len; }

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
  while (filp->f_pos >= dotdot_bytes && filp->f_pos < size) {
    u32 off = static_cast<u32>(filp->f_pos);
    if (!entry_ok(dir, data, size, off)) {
      filp->f_pos = size;
      break;
    }
    ext4_dir_entry_view e = ext4_dirent_at(data + off);
    if (e.inode && filldir(dirent, e.name, e.name_len, filp->f_pos, e.inode, dirent_type(e.file_type, dir->i_sb)))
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
    ext4_dir_entry_view e = ext4_dirent_at(data + off);
    if (e.inode && e.name_len == len && !memcmp(e.name, name, len)) found = e.inode;
  }
  kfree(data);
  return found;
}

}  // namespace zelvo
