// ext4 inodes: finding and loading the on-disk record with its checks and
// checksum, the in-memory inode built from it, block mapping through the
// extent tree or the block map, and the page and file operations of
// regular files and symbolic links.
#include "../jbd2/jbd2.h"
#include "ext4.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/mpage.h>
#include <zelvo/namei.h>
#include <zelvo/pagemap.h>
#include <zelvo/read_write.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/uidgid.h>
#include <zelvo/user_namespace.h>
#include <zelvo/dcache.h>

namespace zelvo {

namespace {

// Whether the inode bitmap in the cache shows no inode in use in the table
// block of inode index (other than that one): then nothing on the disk is
// worth reading. A bitmap not in the cache says nothing.
bool table_block_unused(super_block* sb, const u8* gd, u32 index) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  buffer_head* bitmap = sb_find_get_block(sb, ext4_inode_bitmap(sb, gd));
  if (!bitmap) return false;
  bool unused = buffer_uptodate(bitmap);
  u32 first = index - index % sbi->s_inodes_per_block;
  for (u32 i = first; unused && i < first + sbi->s_inodes_per_block; ++i)
    if (i != index && ((bitmap->b_data[i >> 3] >> (i & 7)) & 1)) unused = false;
  brelse(bitmap);
  return unused;
}

}  // namespace

int ext4_get_inode_loc(inode* inode, ext4_inode_loc* loc) {
  return __ext4_get_inode_loc(inode, loc, !ext4_test_inode_state(inode, inode_state_xattr));
}

int __ext4_get_inode_loc(inode* inode, ext4_inode_loc* loc, bool in_mem) {
  super_block* sb = inode->i_sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 ino = inode->i_ino;
  // The reserved inodes ext4 itself keeps (root, quotas, the descriptor
  // reserve that online resize updates, the journal) and the ordinary ones.
  bool journal = ino && ino == ext4_le32(sbi->s_disk_super + s_journal_inode);
  bool reserved = ino == EXT4_ROOT_INO || ino == 3 || ino == 4 || ino == 7 || ino == 8;
  if (!reserved && !journal && (ino < sbi->s_first_inode || ino > sbi->s_inode_count)) {
    ext4_error(sb, "inode #%u: bad inode number", ino);
    return -EIO;
  }
  u32 group = (ino - 1) / sbi->s_inodes_per_group;
  const u8* gd = ext4_get_group_desc(sb, group, nullptr);
  if (!gd) return -EIO;
  u32 index = (ino - 1) % sbi->s_inodes_per_group;
  u64 block = ext4_inode_table(sb, gd) + index / sbi->s_inodes_per_block;
  loc->block_group = group;
  loc->offset = (index % sbi->s_inodes_per_block) * sbi->s_inode_size;
  if (in_mem) {
    buffer_head* bh = sb_getblk(sb, block);
    if (!bh) return -ENOMEM;
    if (!buffer_uptodate(bh)) {
      lock_buffer(bh);
      if (!buffer_uptodate(bh) && table_block_unused(sb, gd, index)) {
        memset(bh->b_data, 0, bh->b_size);
        set_buffer_uptodate(bh);
      }
      unlock_buffer(bh);
    }
    if (buffer_uptodate(bh)) {
      loc->bh = bh;
      return 0;
    }
    brelse(bh);
  }
  ext4_inode_table_readahead(sb, gd, block);
  loc->bh = sb_bread(sb, block);
  if (!loc->bh) {
    ext4_error_inode(inode, block, "unable to read itable block");
    return -EIO;
  }
  return 0;
}

namespace {

// The inode checksum: the record with both checksum halves taken as zero.
u32 ext4_inode_csum(inode* inode, const u8* raw, u16 extra_isize) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  static const u8 zero[2] = {0, 0};
  u32 seed = EXT4_I(inode)->i_checksum_seed;
  u32 c = ext4_chksum(sbi, seed, raw, checksum_low);
  c = ext4_chksum(sbi, c, zero, 2);
  c = ext4_chksum(sbi, c, raw + checksum_low + 2, EXT4_GOOD_OLD_INODE_SIZE - checksum_low - 2);
  if (sbi->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE) {
    c = ext4_chksum(sbi, c, raw + extra_isize_off, 2);
    u32 rest = checksum_high + 2;
    if (extra_isize >= 4) {
      c = ext4_chksum(sbi, c, zero, 2);
    } else {
      rest = checksum_high;
    }
    c = ext4_chksum(sbi, c, raw + rest, sbi->s_inode_size - rest);
  }
  return c;
}

bool ext4_inode_csum_verify(inode* inode, const u8* raw, u16 extra_isize) {
  const ext4_disk_inode* di = ext4_disk_inode_at(raw);
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  if (!ext4_has_metadata_csum(inode->i_sb) || sbi->s_creator_os != 0) return true;
  u32 stored = ext4_le16(di->checksum_low);
  u32 calc = ext4_inode_csum(inode, raw, extra_isize);
  bool has_hi = sbi->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE && extra_isize >= 4;
  if (has_hi) stored |= static_cast<u32>(ext4_le16(di->checksum_high)) << 16;
  else calc &= 0xFFFF;
  return stored == calc;
}

// An extra time word fits when the extra fields reach past it.
bool extra_fits(u16 extra_isize, u32 field) { return EXT4_GOOD_OLD_INODE_SIZE + extra_isize >= field + 4; }

void decode_time(timespec* t, const u8* raw, u32 seconds_field, u32 extra_field, u16 extra_isize) {
  s64 sec = static_cast<s32>(ext4_le32(raw + seconds_field));
  t->tv_nsec = 0;
  if (extra_fits(extra_isize, extra_field)) {
    u32 extra = ext4_le32(raw + extra_field);
    sec += static_cast<s64>(extra & 3) << 32;
    t->tv_nsec = static_cast<decltype(t->tv_nsec)>(extra >> 2);
  }
  t->tv_sec = static_cast<decltype(t->tv_sec)>(sec);
}

u32 decode_device(const u32* map) {
  if (map[0]) return MKDEV((map[0] >> 8) & 0xFF, map[0] & 0xFF);
  u32 w = map[1];
  return MKDEV((w & 0xFFF00) >> 8, (w & 0xFF) | ((w >> 12) & 0xFFF00));
}

bool fast_symlink(inode* inode) {
  ext4_incore_inode* ei = EXT4_I(inode);
  if (ei->i_inode_flags & inode_flag_inline_data) return false;
  // A fast link has no blocks of its own (an extended-attribute block aside).
  u64 ea_blocks = ei->i_xattr_block ? (inode->i_sb->s_blocksize >> 9) : 0;
  return inode->i_blocks - ea_blocks == 0 && inode->i_size < 60;
}

int load_inode(inode* inode) {
  super_block* sb = inode->i_sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  ext4_incore_inode* ei = EXT4_I(inode);
  ext4_inode_loc loc{};
  int err = __ext4_get_inode_loc(inode, &loc, false);
  if (err) return err;
  const u8* raw = ext4_raw_inode(&loc);
  const ext4_disk_inode* di = ext4_disk_inode_at(raw);
  u16 extra_isize = 0;
  if (sbi->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE) {
    extra_isize = ext4_le16(di->extra_isize);
    if (EXT4_GOOD_OLD_INODE_SIZE + extra_isize > sbi->s_inode_size) {
      ext4_error_inode(inode, 0, "bad extra_isize (%u != %u)", EXT4_GOOD_OLD_INODE_SIZE + extra_isize,
                       sbi->s_inode_size);
      err = -EIO;
      goto out;
    }
  }
  if (ext4_has_metadata_csum(sb)) {
    u8 le[4];
    ext4_put_le32(le, inode->i_ino);
    u32 c = ext4_chksum(sbi, sbi->s_checksum_seed, le, 4);
    ext4_put_le32(le, ext4_le32(di->generation));
    ei->i_checksum_seed = ext4_chksum(sbi, c, le, 4);
    if (!ext4_inode_csum_verify(inode, raw, extra_isize)) {
      ext4_error_inode(inode, 0, "checksum invalid");
      err = -EIO;
      goto out;
    }
  }
  inode->i_mode = ext4_le16(di->i_mode);
  {
    // Under nouid32 the high halves are not ours to read.
    bool high = !(sbi->s_mount_opt & mount_opt_nouid32);
    u32 uid_hi = high ? ext4_le16(di->uid_high) : 0;
    u32 gid_hi = high ? ext4_le16(di->gid_high) : 0;
    inode->i_uid = make_kuid(&init_user_ns, ext4_le16(di->uid_low) | uid_hi << 16);
    inode->i_gid = make_kgid(&init_user_ns, ext4_le16(di->gid_low) | gid_hi << 16);
  }
  set_nlink(inode, ext4_le16(di->links_count));
  ei->i_delete_time = ext4_le32(di->delete_time);
  if (!inode->i_nlink && !(sbi->s_mount_state & fs_state_orphans)) {
    err = -ESTALE;
    goto out;
  }
  ei->i_inode_flags = ext4_le32(di->flags);
  {
    u64 blocks = ext4_le32(di->blocks_low);
    if (ext4_has_ro_compat(sb, ro_compat_huge_file)) {
      blocks |= static_cast<u64>(ext4_le16(di->blocks_high)) << 32;
      if (ei->i_inode_flags & inode_flag_huge_file) blocks <<= sb->s_blocksize_bits - 9;
    }
    inode->i_blocks = blocks;
  }
  ei->i_xattr_block = ext4_le32(di->xattr_block_low) | static_cast<u64>(ext4_le16(di->xattr_block_high)) << 32;
  {
    u64 size = ext4_le32(di->size_low);
    if (S_ISREG(inode->i_mode)) size |= static_cast<u64>(ext4_le32(di->size_high)) << 32;
    if (size > static_cast<u64>(sb->s_maxbytes) && S_ISREG(inode->i_mode)) {
      ext4_error_inode(inode, 0, "bad i_size value: %llu", static_cast<unsigned long long>(size));
      err = -EIO;
      goto out;
    }
    inode->i_size = static_cast<s64>(size);
    ei->i_disk_size = inode->i_size;
  }
  inode->i_generation = ext4_le32(di->generation);
  ei->i_group = loc.block_group;
  // What the record holds may still be in an uncommitted transaction.
  ei->i_sync_transaction = ei->i_datasync_transaction = ext4_latest_transaction_id(sb);
  for (u32 i = 0; i < EXT4_N_BLOCKS; ++i) ei->i_block_map[i] = ext4_le32(di->block_map + 4 * i);
  ei->extra_isize = extra_isize;
  ext4_xattr_load_state(inode, raw);
  if (ei->i_inode_flags & inode_flag_inline_data) ext4_find_inline_data_nolock(inode, raw);
  decode_time(&inode->i_ctime, raw, change_time, change_time_extra, extra_isize);
  decode_time(&inode->i_mtime, raw, modify_time, modify_time_extra, extra_isize);
  decode_time(&inode->i_atime, raw, access_time, access_time_extra, extra_isize);
  if (extra_fits(extra_isize, create_time)) decode_time(&ei->i_create_time, raw, create_time, create_time_extra, extra_isize);
  inode->i_version = ext4_le32(di->version_low);
  if (extra_fits(extra_isize, version_high)) inode->i_version |= static_cast<u64>(ext4_le32(di->version_high)) << 32;

  if (ei->i_xattr_block && !ext4_data_block_valid(sbi, ei->i_xattr_block, 1)) {
    ext4_error_inode(inode, 0, "bad extended attribute block %llu", static_cast<unsigned long long>(ei->i_xattr_block));
    err = -EIO;
    goto out;
  }
  if (!(ei->i_inode_flags & inode_flag_inline_data) &&
      (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode) || (S_ISLNK(inode->i_mode) && !fast_symlink(inode)))) {
    if (ei->i_inode_flags & inode_flag_extents) err = ext4_ext_check_inode(inode);
    else err = ext4_check_blockref(__func__, __LINE__, inode, di->block_map, EXT4_NDIR_BLOCKS);
    if (err) goto out;
  }

  if (S_ISREG(inode->i_mode)) {
    inode->i_op = &ext4_file_inode_operations;
    inode->i_fop = &ext4_file_operations;
    ext4_set_aops(inode);
  } else if (S_ISDIR(inode->i_mode)) {
    inode->i_op = &ext4_dir_inode_operations;
    inode->i_fop = &ext4_dir_operations;
    ext4_set_aops(inode);
  } else if (S_ISLNK(inode->i_mode)) {
    if (fast_symlink(inode)) {
      inode->i_op = &ext4_fast_symlink_inode_operations;
      u32 at = inode->i_size < 59 ? static_cast<u32>(inode->i_size) : 59;
      reinterpret_cast<char*>(ei->i_block_map)[at] = 0;
    } else {
      inode->i_op = &ext4_symlink_inode_operations;
      ext4_set_aops(inode);
    }
  } else if (S_ISCHR(inode->i_mode) || S_ISBLK(inode->i_mode) || S_ISFIFO(inode->i_mode) || S_ISSOCK(inode->i_mode)) {
    inode->i_op = &ext4_special_inode_operations;
    init_special_inode(inode, inode->i_mode, decode_device(ei->i_block_map));
  } else {
    ext4_error_inode(inode, 0, "bogus i_mode (%o)", inode->i_mode);
    err = -EIO;
    goto out;
  }
  ext4_set_inode_flags(inode);
out:
  brelse(loc.bh);
  return err;
}

}  // namespace

void ext4_set_inode_flags(inode* inode) {
  u32 flags = EXT4_I(inode)->i_inode_flags;
  inode->i_flags &= ~(S_SYNC | S_APPEND | S_IMMUTABLE | S_NOATIME | S_DIRSYNC);
  if (flags & inode_flag_sync) inode->i_flags |= S_SYNC;
  if (flags & inode_flag_append) inode->i_flags |= S_APPEND;
  if (flags & inode_flag_immutable) inode->i_flags |= S_IMMUTABLE;
  if (flags & inode_flag_noatime) inode->i_flags |= S_NOATIME;
  if (flags & inode_flag_dirsync) inode->i_flags |= S_DIRSYNC;
}

void ext4_get_inode_flags(ext4_incore_inode* ei) {
  constexpr u32 mirrored =
      inode_flag_sync | inode_flag_append | inode_flag_immutable | inode_flag_noatime | inode_flag_dirsync;
  // The generic flags may change under us (another task's chattr): the
  // word is installed only if nobody changed it meanwhile.
  u32 old = __atomic_load_n(&ei->i_inode_flags, __ATOMIC_RELAXED);
  u32 wanted;
  do {
    u32 vfs = __atomic_load_n(&ei->vfs_inode.i_flags, __ATOMIC_RELAXED);
    wanted = old & ~mirrored;
    if (vfs & S_SYNC) wanted |= inode_flag_sync;
    if (vfs & S_APPEND) wanted |= inode_flag_append;
    if (vfs & S_IMMUTABLE) wanted |= inode_flag_immutable;
    if (vfs & S_NOATIME) wanted |= inode_flag_noatime;
    if (vfs & S_DIRSYNC) wanted |= inode_flag_dirsync;
  } while (!__atomic_compare_exchange_n(&ei->i_inode_flags, &old, wanted, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED));
}

inode* ext4_iget(super_block* sb, u32 ino) {
  inode* inode = iget_locked(sb, ino);
  if (!inode) return static_cast<struct inode*>(ERR_PTR(-ENOMEM));
  if (!(inode->i_state & I_NEW)) return inode;
  int err = load_inode(inode);
  if (err) {
    // Discard the half-built inode: with no links it is evicted at once.
    remove_inode_hash(inode);
    clear_nlink(inode);
    unlock_new_inode(inode);
    iput(inode);
    return static_cast<struct inode*>(ERR_PTR(err));
  }
  unlock_new_inode(inode);
  return inode;
}

// ---- Block mapping ----

int ext4_map_reserved_run(inode* inode, u32 lblk, u32 count, bool delayed, u64* pblk, u32* result_flags) {
  // Unwritten space under the run is split off and converted once the
  // pages are on the disk; with "dioread_nolock" holes become unwritten
  // extents the same way.
  u32 flags = get_blocks_create | get_blocks_pre_io;
  if (delayed) flags |= get_blocks_delalloc_reserve;
  if (ext4_should_dioread_nolock(inode)) flags |= get_blocks_uninit_ext;
  ext4_map_request map = {0, lblk, count, 0};
  int ret = ext4_map_blocks(ext4_current_handle(inode), inode, &map, flags);
  if (ret <= 0) return ret ? ret : -EIO;
  *pblk = map.physical_block;
  *result_flags = map.result_flags;
  // A cached metadata buffer of a block freed earlier must never be
  // written over the new data.
  if (map.result_flags & map_new)
    for (int i = 0; i < ret; ++i) unmap_underlying_metadata(inode->i_sb->s_bdev, *pblk + static_cast<u32>(i));
  return ret;
}

int ext4_readpage(file*, page* pg) {
  inode* inode = page_mapping_cache(pg)->host;
  if (EXT4_I(inode)->i_inode_flags & inode_flag_inline_data) {
    int err = ext4_readpage_inline(inode, pg);
    if (err != -EAGAIN) return err;
  }
  return mpage_readpage(pg, ext4_get_block);
}

// Read-ahead leaves files with inline data to readpage.
int ext4_readpages(file*, address_space* mapping, list_head* pages, u32 nr_pages) {
  if (EXT4_I(mapping->host)->i_inode_flags & inode_flag_inline_data) return 0;
  return mpage_readpages(mapping, pages, nr_pages, ext4_get_block);
}

u32 ext4_bmap(address_space* mapping, u32 block) {
  // Delayed blocks get their numbers first.
  if (mapping->a_ops == &ext4_da_aops && mapping_tagged(mapping, PAGECACHE_TAG_DIRTY)) filemap_write_and_wait(mapping);
  // Journalled data reach their home blocks only at the checkpoint.
  inode* inode = mapping->host;
  if (ext4_test_inode_state(inode, inode_state_journalled_data)) {
    filemap_write_and_wait(mapping);
    ext4_clear_inode_state(inode, inode_state_journalled_data);
    jbd2_journal* j = EXT4_SB(inode->i_sb)->s_journal;
    jbd2_journal_lock_updates(j);
    jbd2_journal_flush(j);
    jbd2_journal_unlock_updates(j);
  }
  return static_cast<u32>(generic_block_bmap(mapping, block, ext4_get_block));
}

namespace {

void* ext4_follow_link(dentry* d, nameidata* nd) {
  nd_set_link(nd, reinterpret_cast<char*>(EXT4_I(d->d_inode)->i_block_map));
  return nullptr;
}

}  // namespace

// The blocks the inode owns on disk (data, maps, attribute block) as
// counted in its record, not the pages it has cached.
int ext4_getattr(vfsmount*, dentry* d, kstat* stat) {
  inode* inode = d->d_inode;
  generic_fillattr(inode, stat);
  // Delayed blocks are the file's before writeback allocates them.
  ext4_incore_inode* ei = EXT4_I(inode);
  spin_lock(&ei->i_reservation_lock);
  u64 delayed = ei->i_reserved_data_blocks;
  spin_unlock(&ei->i_reservation_lock);
  stat->blocks += (delayed << EXT4_SB(inode->i_sb)->s_cluster_bits) << (inode->i_blkbits - 9);
  return 0;
}

const inode_operations ext4_symlink_inode_operations = {
    .follow_link = page_follow_link_light,
    .readlink = generic_readlink,
    .put_link = page_put_link,
    .setattr = ext4_setattr,
    .getattr = ext4_getattr,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = ext4_listxattr,
    .removexattr = generic_removexattr,
};

const inode_operations ext4_fast_symlink_inode_operations = {
    .follow_link = ext4_follow_link,
    .readlink = generic_readlink,
    .setattr = ext4_setattr,
    .getattr = ext4_getattr,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = ext4_listxattr,
    .removexattr = generic_removexattr,
};

const inode_operations ext4_special_inode_operations = {
    .setattr = ext4_setattr,
    .getattr = ext4_getattr,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = ext4_listxattr,
    .removexattr = generic_removexattr,
};

}  // namespace zelvo
