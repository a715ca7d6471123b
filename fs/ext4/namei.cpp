// Directory entry updates and the namespace operations: adding an entry
// where a leaf block has room (through the hash index of an indexed
// directory; a linear directory whose one block is full becomes indexed),
// removing one, and create, mkdir, mknod, symlink, link, unlink, rmdir and
// rename on top of them. An index found damaged is dropped (the directory
// goes on linear), so it is never left stale.
#include "ext4.h"
#include "../jbd2/jbd2.h"

#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/pagemap.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {


bool csum_tail(inode* dir) { return ext4_has_metadata_csum(dir->i_sb); }

}  // namespace

void ext4_put_dirent(u8* de, u32 ino, u32 rec_len, const char* name, u32 len, u8 type) {
  ext4_put_le32(de, ino);
  ext4_put_le16(de + 4, static_cast<u16>(rec_len));
  de[6] = static_cast<u8>(len);
  de[7] = type;
  memcpy(de + 8, name, len);
}

// Stores a leaf block: its tail checksum, then the buffer dirtied. A
// block without a tail keeps its last bytes (they may hold an entry) and
// is reported; those that get a fresh tail get it where they are made.
void ext4_handle_dirty_dirent_node(inode* dir, buffer_head* bh) {
  if (csum_tail(dir)) {
    u32 size = dir->i_sb->s_blocksize;
    u8* block = reinterpret_cast<u8*>(bh->b_data);
    if (ext4_dir_leaf_end(dir, block) == size)
      warn_no_space_for_csum(dir);
    else
      ext4_dirent_tail(block, size)->det_checksum =
          ext4_chksum(EXT4_SB(dir->i_sb), EXT4_I(dir)->i_checksum_seed, block, size - sizeof(ext4_dir_entry_tail));
  }
  ext4_dirty_metadata(dir->i_sb, dir, bh);
}

// Directories kept inside their inode take their changes through
// inline_dir.cpp; the block code here meets them only after they have
// been turned into a block.
namespace {
bool inline_dir(inode* dir) {
  return S_ISDIR(dir->i_mode) && (EXT4_I(dir)->i_inode_flags & inode_flag_inline_data);
}
}  // namespace

// A new leaf block for the directory at its end, holding one empty record.
buffer_head* ext4_append(inode* dir, int* err) {
  if (inline_dir(dir)) {
    *err = -EIO;
    return nullptr;
  }
  // A directory at its size limit ("max_dir_size_kb") takes no more blocks.
  u32 limit_kb = EXT4_SB(dir->i_sb)->s_max_dir_size_kb;
  if (limit_kb && (dir->i_size >> 10) >= limit_kb) {
    *err = -ENOSPC;
    return nullptr;
  }
  u32 lblk = static_cast<u32>(dir->i_size >> dir->i_blkbits);
  u64 pblk = 0;
  bool fresh = false;
  ext4_incore_inode* ei = EXT4_I(dir);
  down_write(&ei->i_data_sem);
  *err = (ei->i_inode_flags & inode_flag_extents) ? ext4_ext_map_create(dir, lblk, &pblk, &fresh)
                                                  : ext4_ind_map_create(dir, lblk, &pblk, &fresh);
  up_write(&ei->i_data_sem);
  if (*err) return nullptr;
  buffer_head* bh = sb_getblk(dir->i_sb, pblk);
  if (!bh) {
    *err = -ENOMEM;
    return nullptr;
  }
  *err = ext4_journal_get_create_access(dir->i_sb, bh);
  if (*err) {
    brelse(bh);
    return nullptr;
  }
  u32 size = dir->i_sb->s_blocksize;
  lock_buffer(bh);
  memset(bh->b_data, 0, size);
  set_buffer_uptodate(bh);
  unlock_buffer(bh);
  ext4_put_dirent(reinterpret_cast<u8*>(bh->b_data), 0, csum_tail(dir) ? size - 12 : size, "", 0, 0);
  if (csum_tail(dir)) initialize_dirent_tail(bh->b_data, size);
  dir->i_size += size;
  EXT4_I(dir)->i_disk_size = dir->i_size;
  mark_inode_dirty(dir);
  return bh;
}

void ext4_generic_delete_entry(u8* buf, u32 off, u32 prev) {
  u16 rec = ext4_le16(buf + off + 4);
  if (prev != ~0u) ext4_put_le16(buf + prev + 4, static_cast<u16>(ext4_le16(buf + prev + 4) + rec));
  else ext4_put_le32(buf + off, 0);
}

u8* ext4_init_dot_dotdot(inode* inode, u8* de, u32 blocksize, u32 csum_size, u32 parent_ino, bool dotdot_real_len) {
  u8 type = ext4_dirent_type_of(inode->i_sb, S_IFDIR);
  ext4_put_dirent(de, static_cast<u32>(inode->i_ino), 12, ".", 1, type);
  de += 12;
  ext4_put_dirent(de, parent_ino, dotdot_real_len ? 12 : blocksize - csum_size - 12, "..", 2, type);
  return de + 12;
}

int ext4_find_dest_de(inode* dir, buffer_head* bh, u8* buf, u32 size, const char* name, u32 len, u8** dest_de) {
  u32 need = dir_rec_len(len);
  for (u32 off = 0; off < size;) {
    u8* de = buf + off;
    if (ext4_check_dir_entry(dir, nullptr, de, buf, size, off, bh->b_blocknr)) return -EIO;
    ext4_dir_entry e = ext4_dirent_at(de);
    if (e.inode && e.name_len == len && !memcmp(e.name, name, len)) return -EEXIST;
    u32 used = e.inode ? dir_rec_len(e.name_len) : 0;
    if (e.rec_len >= used + need) {
      *dest_de = de;
      return 0;
    }
    off += e.rec_len;
  }
  return -ENOSPC;
}

void ext4_insert_dentry(u8* de, const char* name, u32 len, u32 ino, u8 type) {
  ext4_dir_entry e = ext4_dirent_at(de);
  u32 rec = e.rec_len;
  if (e.inode) {
    u32 used = dir_rec_len(e.name_len);
    ext4_put_le16(de + 4, static_cast<u16>(used));
    de += used;
    rec -= used;
  }
  ext4_put_dirent(de, ino, rec, name, len, type);
}

int add_dirent_to_buf(inode* dir, buffer_head* bh, const char* name, u32 len, u32 ino, u8 type, u8* place) {
  u8* block = reinterpret_cast<u8*>(bh->b_data);
  if (!place) {
    int err = ext4_find_dest_de(dir, bh, block, ext4_dir_leaf_end(dir, block), name, len, &place);
    if (err) return err;
  }
  ext4_dir_entry e = ext4_dirent_at(place);
  u32 used = e.inode ? dir_rec_len(e.name_len) : 0;
  if (e.rec_len < used + dir_rec_len(len)) return -ENOSPC;
  int err = ext4_journal_get_write_access(dir->i_sb, bh);
  if (err) return err;
  ext4_insert_dentry(place, name, len, ino, type);
  ext4_handle_dirty_dirent_node(dir, bh);
  return 0;
}

namespace {

void dirty_leaf(inode* dir, buffer_head* bh) { ext4_handle_dirty_dirent_node(dir, bh); }

// Leaves the index of a hashed directory behind before its entries change:
// the flag goes, and on checksummed volumes every block without a tail
// (the index root and nodes) gets one, so that all blocks are plain leaves.
void drop_index(inode* dir) {
  ext4_incore_inode* ei = EXT4_I(dir);
  if (!(ei->i_inode_flags & inode_flag_index)) return;
  ei->i_inode_flags &= ~inode_flag_index;
  mark_inode_dirty(dir);
  if (!csum_tail(dir)) return;
  u32 size = dir->i_sb->s_blocksize;
  u32 nblocks = static_cast<u32>(dir->i_size >> dir->i_blkbits);
  for (u32 index = 0; index < nblocks; ++index) {
    int err = 0;
    buffer_head* bh = ext4_bread(dir, index, &err);
    if (!bh) continue;
    u8* block = reinterpret_cast<u8*>(bh->b_data);
    if (ext4_dir_leaf_end(dir, block) == size) {
      u32 off = 0;
      for (;;) {
        ext4_dir_entry e = ext4_dirent_at(block + off);
        if (e.rec_len < 12 || off + e.rec_len > size) break;
        if (off + e.rec_len == size) {
          u32 used = e.inode ? dir_rec_len(e.name_len) : 0;
          if (e.rec_len >= used + 12 && e.rec_len > 12) {
            err = ext4_journal_get_write_access(dir->i_sb, bh);
            if (err) {
              ext4_std_error(dir->i_sb, err);
              break;
            }
            ext4_put_le16(block + off + 4, static_cast<u16>(e.rec_len - 12));
            initialize_dirent_tail(block, size);
            dirty_leaf(dir, bh);
          }
          break;
        }
        off += e.rec_len;
      }
    }
    brelse(bh);
  }
}

bool usable_leaf(inode* dir, buffer_head* bh) {
  if (!csum_tail(dir)) return true;
  return ext4_dirent_csum_verify(dir, reinterpret_cast<u8*>(bh->b_data));
}

// The result of an addition; the directory's times change when it worked,
// and its version, which tells open readers that their cached names are
// stale.
int added(inode* dir, int err) {
  if (err) return err;
  dir->i_version++;
  dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
  mark_inode_dirty(dir);
  return 0;
}

int ext4_add_entry(inode* dir, const char* name, u32 len, inode* target) {
  super_block* sb = dir->i_sb;
  u8 type = ext4_dirent_type_of(sb, target->i_mode);
  if (inline_dir(dir)) {
    // 0: the directory is one block now and takes the name below.
    int r = ext4_try_add_inline_entry(dir, name, len, static_cast<u32>(target->i_ino), type);
    if (r) return added(dir, r < 0 ? r : 0);
  }
  if (ext4_is_dx_dir(dir)) {
    int err = ext4_dx_add_entry(dir, name, len, target->i_ino, type);
    if (err != err_bad_dx_dir) return added(dir, err);
  }
  drop_index(dir);
  u32 nblocks = static_cast<u32>(dir->i_size >> dir->i_blkbits);
  for (u32 index = 0; index < nblocks; ++index) {
    int err = 0;
    buffer_head* bh = ext4_bread(dir, index, &err);
    if (!bh) {
      if (err) return err;
      continue;
    }
    if (!usable_leaf(dir, bh)) {
      brelse(bh);
      continue;
    }
    err = add_dirent_to_buf(dir, bh, name, len, target->i_ino, type, nullptr);
    if (err == -ENOSPC && nblocks == 1 && ext4_has_compat(sb, compat_dir_index)) {
      err = make_indexed_dir(dir, bh, name, len, target->i_ino, type);
      return added(dir, err);
    }
    brelse(bh);
    if (err != -ENOSPC) return added(dir, err);
  }
  int err = 0;
  buffer_head* bh = ext4_append(dir, &err);
  if (!bh) return err;
  err = add_dirent_to_buf(dir, bh, name, len, target->i_ino, type, nullptr);
  brelse(bh);
  // Without a journal, fsync of the target writes the grown directory.
  if (!err) ext4_set_inode_state(target, inode_state_newentry);
  return added(dir, err);
}

// Finds name; its block (referenced), the entry's offset and the previous
// entry's offset (~0 for the first of the block).
buffer_head* find_entry(inode* dir, const char* name, u32 len, u32* offset, u32* prev, int* err) {
  u32 nblocks = static_cast<u32>(dir->i_size >> dir->i_blkbits);
  *err = inline_dir(dir) ? -EIO : 0;
  if (*err) return nullptr;
  if (ext4_is_dx_dir(dir)) {
    buffer_head* bh = nullptr;
    *err = ext4_dx_find_entry(dir, name, len, &bh, offset, prev);
    if (*err != err_bad_dx_dir) return bh;
    *err = 0;
  }
  ext4_incore_inode* ei = EXT4_I(dir);
  u32 start = ext4_dir_lookup_first(dir, name, len, nblocks);
  for (u32 i = 0; i < nblocks; ++i) {
    u32 index = start + i < nblocks ? start + i : start + i - nblocks;
    buffer_head* bh = ext4_bread(dir, index, err);
    if (!bh) {
      if (*err) return nullptr;
      continue;
    }
    if (search_dir(dir, bh, name, len, offset, prev) > 0) {
      ei->i_dir_lookup_start = index;
      return bh;
    }
    brelse(bh);
  }
  *err = -ENOENT;
  return nullptr;
}

int delete_block_entry(inode* dir, const char* name, u32 len) {
  u32 off, prev;
  int err;
  buffer_head* bh = find_entry(dir, name, len, &off, &prev, &err);
  if (!bh) return err;
  err = ext4_journal_get_write_access(dir->i_sb, bh);
  if (err) {
    brelse(bh);
    return err;
  }
  ext4_generic_delete_entry(bh->b_data, off, prev);
  dirty_leaf(dir, bh);
  brelse(bh);
  return 0;
}

int ext4_delete_entry(inode* dir, const char* name, u32 len) {
  int err = inline_dir(dir) ? ext4_delete_inline_entry(dir, name, len) : delete_block_entry(dir, name, len);
  if (err) return err;
  dir->i_version++;
  dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
  mark_inode_dirty(dir);
  return 0;
}

void set_ops(inode* inode) {
  if (S_ISREG(inode->i_mode)) {
    inode->i_op = &ext4_file_inode_operations;
    inode->i_fop = &ext4_file_operations;
    ext4_set_aops(inode);
  } else if (S_ISDIR(inode->i_mode)) {
    inode->i_op = &ext4_dir_inode_operations;
    inode->i_fop = &ext4_dir_operations;
    ext4_set_aops(inode);
  }
}

// Drops a just-created inode whose entry could not be added.
void discard_new(inode* inode) {
  clear_nlink(inode);
  mark_inode_dirty(inode);
  unlock_new_inode(inode);
  iput(inode);
}

// Credits of one namespace change in dir: a new entry may split a leaf
// and index nodes and take a block for the directory; a new inode takes
// its bitmap, descriptor, record and attribute block; the orphan list
// takes the superblock and a record.
int dir_op_credits(inode* dir) { return ext4_meta_trans_blocks(dir, 1, true) + 12; }

// The inode a create, mknod, symlink or mkdir adds to dir. Its creation
// starts the operation's handle only once a free inode is found; the
// guard takes that handle over (none when the creation failed first).
inode* create_inode(ext4_handle_guard& handle, inode* dir, u16 mode, const hashed_name* name, u32 line) {
  jbd2_journal_handle* outer = ext4_current_handle(dir);
  int depth = outer ? outer->h_nesting : 0;
  inode* inode = __ext4_new_inode(nullptr, dir, mode, name, 0, nullptr, 4, line, dir_op_credits(dir));
  jbd2_journal_handle* h = ext4_current_handle(dir);
  if (h && (h != outer || h->h_nesting > depth)) handle.h = h;
  return inode;
}

// The new inode goes public with its entry.
void instantiate_new(dentry* d, inode* inode) {
  d_instantiate(d, inode);
  unlock_new_inode(inode);
}

int ext4_add_nondir(inode* dir, dentry* d, inode* inode) {
  int err = ext4_add_entry(dir, reinterpret_cast<const char*>(d->d_name.name), d->d_name.len, inode);
  if (err) {
    discard_new(inode);
    return err;
  }
  instantiate_new(d, inode);
  return 0;
}

int ext4_create(inode* dir, dentry* d, u16 mode, bool) {
  ext4_handle_guard handle;
  inode* inode = create_inode(handle, dir, static_cast<u16>(S_IFREG | (mode & 07777)), nullptr, __LINE__);
  if (IS_ERR(inode)) return static_cast<int>(PTR_ERR(inode));
  set_ops(inode);
  return ext4_add_nondir(dir, d, inode);
}

int ext4_mknod(inode* dir, dentry* d, u16 mode, u32 rdev) {
  ext4_handle_guard handle;
  inode* inode = create_inode(handle, dir, mode, nullptr, __LINE__);
  if (IS_ERR(inode)) return static_cast<int>(PTR_ERR(inode));
  inode->i_op = &ext4_special_inode_operations;
  init_special_inode(inode, mode, rdev);
  return ext4_add_nondir(dir, d, inode);
}

int ext4_symlink(inode* dir, dentry* d, const char* target) {
  u32 len = static_cast<u32>(strlen(target));
  if (len + 1 > dir->i_sb->s_blocksize) return -ENAMETOOLONG;
  ext4_handle_guard handle;
  inode* inode = create_inode(handle, dir, S_IFLNK | 0777, nullptr, __LINE__);
  if (IS_ERR(inode)) return static_cast<int>(PTR_ERR(inode));
  int err;
  ext4_incore_inode* ei = EXT4_I(inode);
  if (len < sizeof ei->i_block_map) {
    // A fast link: the text lives in the block map itself.
    ei->i_inode_flags &= ~inode_flag_extents;
    memset(ei->i_block_map, 0, sizeof ei->i_block_map);
    memcpy(ei->i_block_map, target, len);
    inode->i_op = &ext4_fast_symlink_inode_operations;
    inode->i_size = len;
  } else {
    inode->i_op = &ext4_symlink_inode_operations;
    ext4_set_aops(inode);
    err = page_symlink(inode, target, static_cast<int>(len + 1));
    if (err) {
      discard_new(inode);
      return err;
    }
  }
  ei->i_disk_size = inode->i_size;
  mark_inode_dirty(inode);
  return ext4_add_nondir(dir, d, inode);
}

// Link counts of hashed directories: a directory may hold more
// subdirectories than the 16-bit count can tell, so from 65000 links on the
// count stays at 1, which means "many, not counted", and the volume is
// marked as holding such counts. A count of 1 or 2 on a directory is never
// lowered: 1 is not a real count, 2 leaves only "." and the parent's entry.
void ext4_inc_count(inode* inode) {
  inc_nlink(inode);
  if (!ext4_is_dx_dir(inode) || (inode->i_nlink != 2 && inode->i_nlink < ext4_link_max)) return;
  set_nlink(inode, 1);
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  if (sbi->s_ro_compat & ro_compat_dir_nlink) return;
  sbi->s_ro_compat |= ro_compat_dir_nlink;
  u8* es = sbi->s_disk_super;
  ext4_put_le32(es + s_ro_compat_features, ext4_le32(es + s_ro_compat_features) | ro_compat_dir_nlink);
}

void ext4_dec_count(inode* inode) {
  if (!S_ISDIR(inode->i_mode) || inode->i_nlink > 2) drop_nlink(inode);
}

int ext4_link(dentry* old, inode* dir, dentry* d) {
  inode* inode = old->d_inode;
  if (inode->i_nlink >= ext4_link_max) return -EMLINK;
  ext4_handle_guard handle(dir->i_sb, 4, dir_op_credits(dir));
  if (handle.err) return handle.err;
  inode->i_ctime = current_fs_time(dir->i_sb);
  ext4_inc_count(inode);
  ihold(inode);
  int err = ext4_add_entry(dir, reinterpret_cast<const char*>(d->d_name.name), d->d_name.len, inode);
  if (err) {
    drop_nlink(inode);
    iput(inode);
    return err;
  }
  mark_inode_dirty(inode);
  d_instantiate(d, inode);
  return 0;
}

// A new directory's "." and "..": kept inside the inode on volumes with
// inline data while the inode has room for them, else in block 0.
int ext4_init_new_dir(inode* dir, inode* inode) {
  int err = ext4_try_create_inline_dir(dir, inode);
  if (err != -ENOSPC) return err;
  buffer_head* bh = ext4_append(inode, &err);
  if (!bh) return err;
  u32 size = inode->i_sb->s_blocksize;
  ext4_init_dot_dotdot(inode, bh->b_data, size, size - ext4_dir_leaf_end(inode, bh->b_data),
                       static_cast<u32>(dir->i_ino), false);
  dirty_leaf(inode, bh);
  brelse(bh);
  set_nlink(inode, 2);
  mark_inode_dirty(inode);
  return 0;
}

int ext4_mkdir(inode* dir, dentry* d, u16 mode) {
  if (!ext4_is_dx_dir(dir) && dir->i_nlink >= ext4_link_max) return -EMLINK;
  ext4_handle_guard handle;
  inode* inode = create_inode(handle, dir, static_cast<u16>(S_IFDIR | (mode & 07777)), &d->d_name, __LINE__);
  if (IS_ERR(inode)) return static_cast<int>(PTR_ERR(inode));
  set_ops(inode);
  int err = ext4_init_new_dir(dir, inode);
  if (err) {
    discard_new(inode);
    return err;
  }
  err = ext4_add_entry(dir, reinterpret_cast<const char*>(d->d_name.name), d->d_name.len, inode);
  if (err) {
    discard_new(inode);
    return err;
  }
  ext4_inc_count(dir);
  mark_inode_dirty(dir);
  instantiate_new(d, inode);
  return 0;
}

// True when the directory holds nothing but "." and "..".
bool empty_dir(inode* dir) {
  if (inline_dir(dir)) return empty_inline_dir(dir);
  u32 nblocks = static_cast<u32>(dir->i_size >> dir->i_blkbits);
  for (u32 index = 0; index < nblocks; ++index) {
    int err = 0;
    buffer_head* bh = ext4_bread(dir, index, &err);
    if (!bh) {
      if (err) return false;
      continue;
    }
    u8* block = reinterpret_cast<u8*>(bh->b_data);
    u32 end = ext4_dir_leaf_end(dir, block);
    for (u32 off = 0; off < end;) {
      if (ext4_check_dir_entry(dir, nullptr, block + off, block, end, off, bh->b_blocknr)) {
        brelse(bh);
        return false;
      }
      ext4_dir_entry e = ext4_dirent_at(block + off);
      bool dots = (e.name_len == 1 && e.name[0] == '.') || (e.name_len == 2 && e.name[0] == '.' && e.name[1] == '.');
      if (e.inode && !dots) {
        brelse(bh);
        return false;
      }
      off += e.rec_len;
    }
    brelse(bh);
  }
  return true;
}

int ext4_unlink(inode* dir, dentry* d) {
  ext4_handle_guard handle(dir->i_sb, 4, dir_op_credits(dir));
  if (handle.err) return handle.err;
  inode* inode = d->d_inode;
  int err = ext4_delete_entry(dir, reinterpret_cast<const char*>(d->d_name.name), d->d_name.len);
  if (err) return err;
  inode->i_ctime = dir->i_ctime;
  if (!inode->i_nlink) {
    ext4_warning(inode->i_sb, "Deleting nonexistent file (%lu), %d", static_cast<unsigned long>(inode->i_ino),
                 static_cast<int>(inode->i_nlink));
    set_nlink(inode, 1);
  }
  drop_nlink(inode);
  if (!inode->i_nlink) ext4_orphan_add(inode);
  mark_inode_dirty(inode);
  return 0;
}

int ext4_rmdir(inode* dir, dentry* d) {
  ext4_handle_guard handle(dir->i_sb, 4, dir_op_credits(dir));
  if (handle.err) return handle.err;
  inode* inode = d->d_inode;
  if (!empty_dir(inode)) return -ENOTEMPTY;
  int err = ext4_delete_entry(dir, reinterpret_cast<const char*>(d->d_name.name), d->d_name.len);
  if (err) return err;
  if (inode->i_nlink != 1 && inode->i_nlink != 2)
    ext4_warning(inode->i_sb, "empty directory has too many links (%d)", static_cast<int>(inode->i_nlink));
  clear_nlink(inode);
  ext4_orphan_add(inode);
  inode->i_size = 0;
  inode->i_ctime = dir->i_ctime;
  mark_inode_dirty(inode);
  ext4_dec_count(dir);
  mark_inode_dirty(dir);
  return 0;
}

// Points the ".." entry of a moved directory at its new parent.
int set_dotdot(inode* dir, inode* parent) {
  if (inline_dir(dir)) {
    u8* parent_de = nullptr;
    int err = 0;
    buffer_head* bh = ext4_get_first_inline_block(dir, &parent_de, &err);
    if (!bh) return err;
    down_write(&EXT4_I(dir)->i_data_sem);
    ext4_put_le32(parent_de, static_cast<u32>(parent->i_ino));
    up_write(&EXT4_I(dir)->i_data_sem);
    brelse(bh);
    dir->i_version++;
    mark_inode_dirty(dir);
    return 0;
  }
  int err = 0;
  buffer_head* bh = ext4_bread(dir, 0, &err);
  if (!bh) return err ? err : -EIO;
  u8* block = reinterpret_cast<u8*>(bh->b_data);
  ext4_dir_entry dot = ext4_dirent_at(block);
  if (dot.rec_len < 12 || dot.rec_len + 12u > dir->i_sb->s_blocksize) {
    brelse(bh);
    return -EIO;
  }
  err = ext4_journal_get_write_access(dir->i_sb, bh);
  if (err) {
    brelse(bh);
    return err;
  }
  ext4_put_le32(block + dot.rec_len, parent->i_ino);
  // Block 0 of a hashed directory is its index root: ".." is covered by
  // the index checksum, and the block has no leaf tail to write.
  if (EXT4_I(dir)->i_inode_flags & inode_flag_index) ext4_handle_dirty_dx_node(dir, bh);
  else dirty_leaf(dir, bh);
  brelse(bh);
  return 0;
}

// Moves the entry under the journal handle; *force_alloc tells that the
// moved file replaced another and its delayed blocks are to be allocated.
int rename_entries(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d, bool* force_alloc) {
  inode* old_inode = old_d->d_inode;
  inode* new_inode = new_d->d_inode;
  bool is_dir = S_ISDIR(old_inode->i_mode);
  ext4_handle_guard handle(old_dir->i_sb, 4, dir_op_credits(old_dir) + dir_op_credits(new_dir));
  if (handle.err) return handle.err;
  if (new_inode && is_dir && !empty_dir(new_inode)) return -ENOTEMPTY;
  if (is_dir && !new_inode && old_dir != new_dir && !ext4_is_dx_dir(new_dir) && new_dir->i_nlink >= ext4_link_max)
    return -EMLINK;
  const char* new_name = reinterpret_cast<const char*>(new_d->d_name.name);
  int err;
  if (new_inode) {
    err = ext4_delete_entry(new_dir, new_name, new_d->d_name.len);
    if (err) return err;
    new_inode->i_ctime = current_fs_time(new_dir->i_sb);
    if (is_dir) clear_nlink(new_inode);
    else ext4_dec_count(new_inode);
    if (!new_inode->i_nlink) ext4_orphan_add(new_inode);
    mark_inode_dirty(new_inode);
    if (is_dir) ext4_dec_count(new_dir);
    *force_alloc = S_ISREG(old_inode->i_mode) && !(EXT4_SB(old_dir->i_sb)->s_mount_opt & mount_opt_noauto_da_alloc);
  }
  err = ext4_add_entry(new_dir, new_name, new_d->d_name.len, old_inode);
  if (err) return err;
  err = ext4_delete_entry(old_dir, reinterpret_cast<const char*>(old_d->d_name.name), old_d->d_name.len);
  if (err) return err;
  old_inode->i_ctime = current_fs_time(old_dir->i_sb);
  mark_inode_dirty(old_inode);
  if (is_dir && old_dir != new_dir) {
    err = set_dotdot(old_inode, new_dir);
    ext4_dec_count(old_dir);
    ext4_inc_count(new_dir);
    mark_inode_dirty(old_dir);
    mark_inode_dirty(new_dir);
  }
  return err;
}

// A file written and renamed over another is most often a replacement of
// its contents: its blocks are given places now, after the handle, so that
// a crash soon after does not leave the name with an empty file.
int ext4_rename(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d) {
  inode* moved = old_d->d_inode;
  bool force_alloc = false;
  int err = rename_entries(old_dir, old_d, new_dir, new_d, &force_alloc);
  if (!err && force_alloc) err = ext4_alloc_da_blocks(moved);
  return err;
}

}  // namespace

const inode_operations ext4_dir_inode_operations = {
    .lookup = ext4_lookup,
    .create = ext4_create,
    .link = ext4_link,
    .unlink = ext4_unlink,
    .symlink = ext4_symlink,
    .mkdir = ext4_mkdir,
    .rmdir = ext4_rmdir,
    .mknod = ext4_mknod,
    .rename = ext4_rename,
    .setattr = ext4_setattr,
    .getattr = ext4_getattr,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = ext4_listxattr,
    .removexattr = generic_removexattr,
    .fiemap = ext4_fiemap,
};

}  // namespace zelvo
