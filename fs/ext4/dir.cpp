// Directories: the entry format and the check every entry passes, the leaf
// checksum tail, reading a directory block by block for readdir (hashed
// directories are read in hash order, dx_readdir.cpp, unless their index
// is unusable), and name lookup (through the hash index of an indexed
// directory). Hashed directories keep their index in blocks whose entries
// are empty records, so a linear walk sees every name of them too.
#include "ext4.h"

#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/read_write.h>

namespace zelvo {

ext4_dir_entry ext4_dirent_at(const u8* p) {
  return {ext4_le32(p), ext4_le16(p + 4), p[6], p[7], reinterpret_cast<const char*>(p + 8)};
}

int __ext4_check_dir_entry(const char* function, u32 line, inode* dir, file*, const u8* de, const u8* buf, u32 size,
                           u32 offset, u64 block) {
  ext4_dir_entry e = ext4_dirent_at(de);
  const char* problem = nullptr;
  if (e.rec_len < dir_rec_len(1)) problem = "rec_len is smaller than minimal";
  else if (e.rec_len % 4) problem = "rec_len % 4 != 0";
  else if (e.rec_len < dir_rec_len(e.name_len)) problem = "rec_len is too small for name_len";
  else if (static_cast<u32>(de - buf) + e.rec_len > size) problem = "directory entry across range";
  else if (e.inode > EXT4_SB(dir->i_sb)->s_inode_count) problem = "inode out of bounds";
  if (!problem) return 0;
  __ext4_error_inode(dir, function, line, block,
                     "bad entry in directory: %s - offset=%u(%u), inode=%u, rec_len=%d, name_len=%d", problem,
                     offset % size, offset, e.inode, e.rec_len, e.name_len);
  return 1;
}

namespace {

// Entry codes by the top four bits of an inode's mode.
const u8 ext4_type_by_mode[15] = {
    ft_unknown, ft_fifo, ft_chrdev, ft_unknown, ft_dir,     ft_unknown, ft_blkdev, ft_unknown,
    ft_reg_file, ft_unknown, ft_symlink, ft_unknown, ft_sock, ft_unknown, ft_unknown,
};

// Readdir types by entry code.
const u8 ext4_filetype_table[ft_max] = {0, 8, 4, 2, 6, 1, 12, 10};

// A tail is told from a last entry by its first eight bytes: an unused
// record of 12 bytes with no name and the checksum marker as file type.
bool has_tail(const u8* block, u32 size) {
  const auto* t = ext4_dirent_tail(block, size);
  return t->det_reserved_zero1 == 0 && t->det_rec_len == sizeof(ext4_dir_entry_tail) && t->det_reserved_zero2 == 0 &&
         t->det_reserved_ft == ft_dir_csum;
}

u32 leaf_csum(inode* dir, const u8* block, u32 size) {
  return ext4_chksum(EXT4_SB(dir->i_sb), EXT4_I(dir)->i_checksum_seed, block,
                     size - sizeof(ext4_dir_entry_tail));
}

}  // namespace

u8 ext4_dirent_type_of(super_block* sb, u16 mode) {
  if (!ext4_has_incompat(sb, incompat_filetype)) return ft_unknown;
  u32 index = (mode & S_IFMT) >> 12;
  return index < sizeof ext4_type_by_mode ? ext4_type_by_mode[index] : ft_unknown;
}

u8 ext4_readdir_type(super_block* sb, u8 file_type) {
  if (!ext4_has_incompat(sb, incompat_filetype) || file_type >= ft_max) return 0;
  return ext4_filetype_table[file_type];
}

void initialize_dirent_tail(u8* block, u32 blocksize) {
  ext4_dir_entry_tail* t = ext4_dirent_tail(block, blocksize);
  memset(t, 0, sizeof *t);
  t->det_rec_len = static_cast<u16>(sizeof *t);
  t->det_reserved_ft = ft_dir_csum;
}

void warn_no_space_for_csum(inode* dir) {
  ext4_warning(dir->i_sb, "no space in directory inode %lu leaf for checksum.  Please run e2fsck -D.",
               static_cast<unsigned long>(dir->i_ino));
}

// Where the entry chain of a leaf block ends: before the tail, if any.
u32 ext4_dir_leaf_end(inode* dir, const u8* block) {
  u32 size = dir->i_sb->s_blocksize;
  if (ext4_has_metadata_csum(dir->i_sb) && has_tail(block, size)) return size - 12;
  return size;
}

bool ext4_dirent_csum_verify(inode* dir, const u8* block) {
  if (!ext4_has_metadata_csum(dir->i_sb)) return true;
  u32 size = dir->i_sb->s_blocksize;
  if (!has_tail(block, size)) {
    warn_no_space_for_csum(dir);
    return false;
  }
  return ext4_dirent_tail(block, size)->det_checksum == leaf_csum(dir, block, size);
}

int search_dir(inode* dir, buffer_head* bh, const char* name, u32 len, u32* offset, u32* prev) {
  const u8* block = reinterpret_cast<const u8*>(bh->b_data);
  u32 end = ext4_dir_leaf_end(dir, block);
  u32 last = ~0u;
  for (u32 off = 0; off < end;) {
    const u8* de = block + off;
    if (ext4_check_dir_entry(dir, nullptr, de, block, end, off, bh->b_blocknr)) return -1;
    ext4_dir_entry e = ext4_dirent_at(de);
    if (e.inode && e.name_len == len && !memcmp(e.name, name, len)) {
      *offset = off;
      *prev = last;
      return 1;
    }
    last = off;
    off += e.rec_len;
  }
  return 0;
}

namespace {

// Index blocks of a hashed directory carry no tail and are no leaves; a
// block whose first entry is an empty record spanning the block (or the
// root with "." and "..") is one of them.
bool is_dx_block(inode* dir, const u8* block, u32 index) {
  if (!(EXT4_I(dir)->i_inode_flags & inode_flag_index)) return false;
  u32 size = dir->i_sb->s_blocksize;
  if (index == 0) return true;
  ext4_dir_entry e = ext4_dirent_at(block);
  return e.inode == 0 && e.rec_len == size;
}

// After a change of the directory since the position was handed out, the
// entry there may have been merged into the one before it: the position
// moves on to the first entry that starts at or after it, so that no
// stale record is read from inside another.
u32 revalidate_offset(file* filp, inode* dir, const u8* block, u32 offset) {
  if (filp->f_version == dir->i_version) return offset;
  u32 bs = dir->i_sb->s_blocksize;
  u32 at = 0;
  while (at < bs && at < offset) {
    u32 rec_len = ext4_dirent_at(block + at).rec_len;
    if (rec_len < 12) break;
    at += rec_len;
  }
  filp->f_pos = (filp->f_pos & ~static_cast<s64>(bs - 1)) + at;
  filp->f_version = dir->i_version;
  return at;
}

int ext4_readdir(file* filp, void* dirent, filldir_t filldir) {
  inode* dir = file_inode(filp);
  if (EXT4_I(dir)->i_inode_flags & inode_flag_inline_data) return ext4_read_inline_dir(filp, dirent, filldir);
  if (is_dx_dir(dir)) {
    int err = ext4_dx_readdir(filp, dirent, filldir);
    if (err != err_bad_dx_dir) return err;
    // The index is unusable: read the blocks in order (the flag stays on
    // disk for e2fsck to see).
    __atomic_and_fetch(&EXT4_I(dir)->i_inode_flags, ~inode_flag_index, __ATOMIC_RELAXED);
  }
  super_block* sb = dir->i_sb;
  u32 bs = sb->s_blocksize;
  bool hole_reported = false;
  while (filp->f_pos < dir->i_size) {
    u32 index = static_cast<u32>(filp->f_pos >> sb->s_blocksize_bits);
    u32 offset = static_cast<u32>(filp->f_pos & (bs - 1));
    int err = 0;
    buffer_head* bh = ext4_bread(dir, index, &err);
    if (!bh) {
      if (!hole_reported) {
        ext4_error_inode(dir, 0, "directory contains a hole at offset %llu",
                         static_cast<unsigned long long>(filp->f_pos));
        hole_reported = true;
      }
      if (err == -ENOMEM) return err;
      if (filp->f_pos > static_cast<s64>(dir->i_blocks << 9)) break;
      filp->f_pos = static_cast<s64>(index + 1) << sb->s_blocksize_bits;
      continue;
    }
    const u8* block = bh->b_data;
    bool index_block = is_dx_block(dir, block, index);
    if (!index_block && !ext4_dirent_csum_verify(dir, block)) {
      ext4_error_inode(dir, 0, "directory fails checksum at offset %llu", static_cast<unsigned long long>(filp->f_pos));
      filp->f_pos = static_cast<s64>(index + 1) << sb->s_blocksize_bits;
      brelse(bh);
      continue;
    }
    // The index root holds "." and ".." ("..", spanning the rest of the
    // block, hides the index); other index blocks hold no names.
    u32 end = index_block ? (index == 0 ? bs : 0) : ext4_dir_leaf_end(dir, block);
    offset = revalidate_offset(filp, dir, block, offset);
    while (filp->f_pos < dir->i_size && offset < end) {
      const u8* de = block + offset;
      if (ext4_check_dir_entry(dir, filp, de, block, end, offset, bh->b_blocknr)) {
        filp->f_pos = static_cast<s64>(index + 1) << sb->s_blocksize_bits;
        brelse(bh);
        return 0;
      }
      ext4_dir_entry e = ext4_dirent_at(de);
      if (e.inode) {
        if (filldir(dirent, e.name, e.name_len, filp->f_pos, e.inode, ext4_readdir_type(sb, e.file_type))) {
          brelse(bh);
          return 0;
        }
      }
      offset += e.rec_len;
      filp->f_pos += e.rec_len;
    }
    filp->f_pos = static_cast<s64>(index + 1) << sb->s_blocksize_bits;
    brelse(bh);
  }
  return 0;
}

}  // namespace

u32 ext4_dir_lookup_first(inode* dir, const char* name, u32 len, u32 nblocks) {
  bool dots = len >= 1 && len <= 2 && name[0] == '.' && (len == 1 || name[1] == '.');
  u32 start = EXT4_I(dir)->i_dir_lookup_start;
  return !dots && start < nblocks ? start : 0;
}

// The inode number of name in dir, 0 when absent, or a negative error.
s64 ext4_find_entry(inode* dir, const char* name, u32 len) {
  if (EXT4_I(dir)->i_inode_flags & inode_flag_inline_data) return ext4_find_inline_entry(dir, name, len);
  super_block* sb = dir->i_sb;
  if (ext4_is_dx_dir(dir)) {
    buffer_head* bh = nullptr;
    u32 offset, prev;
    int err = ext4_dx_find_entry(dir, name, len, &bh, &offset, &prev);
    if (!err) {
      u32 ino = ext4_le32(reinterpret_cast<const u8*>(bh->b_data) + offset);
      brelse(bh);
      return ino;
    }
    if (err == -ENOENT) return 0;
    if (err != err_bad_dx_dir) return err;
  }
  u32 nblocks = static_cast<u32>((dir->i_size + sb->s_blocksize - 1) >> sb->s_blocksize_bits);
  u32 first = ext4_dir_lookup_first(dir, name, len, nblocks);
  for (u32 i = 0; i < nblocks; ++i) {
    u32 index = first + i < nblocks ? first + i : first + i - nblocks;
    int err = 0;
    buffer_head* bh = ext4_bread(dir, index, &err);
    if (!bh) {
      if (err) return err;
      continue;
    }
    const u8* block = bh->b_data;
    bool index_block = is_dx_block(dir, block, index);
    if (index_block && index != 0) {
      brelse(bh);
      continue;
    }
    if (!index_block && !ext4_dirent_csum_verify(dir, block)) {
      ext4_error_inode(dir, bh->b_blocknr, "checksumming directory block %u", index);
      brelse(bh);
      continue;
    }
    u32 end = index_block ? sb->s_blocksize : ext4_dir_leaf_end(dir, block);
    u32 offset = 0;
    while (offset < end) {
      const u8* de = block + offset;
      if (ext4_check_dir_entry(dir, nullptr, de, block, end, index * sb->s_blocksize + offset, bh->b_blocknr)) break;
      ext4_dir_entry e = ext4_dirent_at(de);
      if (e.inode && e.name_len == len && !memcmp(e.name, name, len)) {
        EXT4_I(dir)->i_dir_lookup_start = index;
        brelse(bh);
        return e.inode;
      }
      offset += e.rec_len;
    }
    brelse(bh);
  }
  return 0;
}

dentry* ext4_lookup(inode* dir, dentry* d, u32) {
  if (d->d_name.len > 255) return static_cast<dentry*>(ERR_PTR(-ENAMETOOLONG));
  s64 ino = ext4_find_entry(dir, reinterpret_cast<const char*>(d->d_name.name), d->d_name.len);
  if (ino < 0) return static_cast<dentry*>(ERR_PTR(static_cast<long>(ino)));
  inode* found = nullptr;
  if (ino) {
    ext4_sb_info* sbi = EXT4_SB(dir->i_sb);
    if (ino != EXT4_ROOT_INO && (ino < sbi->s_first_inode || ino > sbi->s_inode_count)) {
      ext4_error_inode(dir, 0, "bad inode number: %u", static_cast<u32>(ino));
      return static_cast<dentry*>(ERR_PTR(-EIO));
    }
    // A name for the directory itself would make it its own child: path
    // walks and the parent-child locking of renames could loop on it.
    if (ino == dir->i_ino) {
      ext4_error_inode(dir, 0, "'%.*s' linked to parent dir", static_cast<int>(d->d_name.len),
                       reinterpret_cast<const char*>(d->d_name.name));
      return static_cast<dentry*>(ERR_PTR(-EIO));
    }
    found = ext4_iget(dir->i_sb, static_cast<u32>(ino));
    if (IS_ERR(found)) {
      if (PTR_ERR(found) == -ESTALE) {
        ext4_error_inode(dir, 0, "deleted inode referenced: %u", static_cast<u32>(ino));
        return static_cast<dentry*>(ERR_PTR(-EIO));
      }
      return static_cast<dentry*>(static_cast<void*>(found));
    }
  }
  return d_splice_alias(found, d);
}

const file_operations ext4_dir_operations = {
    .llseek = ext4_dir_llseek,
    .read = generic_read_dir,
    .readdir = ext4_readdir,
    .unlocked_ioctl = ext4_ioctl,
    .release = ext4_release_dir,
    .fsync = ext4_sync_file,
};

}  // namespace zelvo
