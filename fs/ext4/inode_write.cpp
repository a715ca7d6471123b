// The write side of ext4 inodes on volumes without a journal: storing the
// in-memory inode into its record (with its checksum), creating inodes,
// deleting them at their last reference, attribute changes and truncation,
// block allocation through get_block, and the page and file operations of
// writable regular files.
#include "ext4.h"
#include "xattr.h"
#include "../jbd2/jbd2.h"

#include <zelvo/aio.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/dcache.h>
#include <zelvo/sched.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/block_dev.h>
#include <zelvo/cred.h>
#include <zelvo/sys_identity.h>
#include <zelvo/uidgid.h>
#include <zelvo/user_namespace.h>
#include <zelvo/writeback.h>

namespace zelvo {

// From read_write.h, whose READ and WRITE collide with the bio flags.
ssize_t do_sync_read(file* f, u32 buf, size_t len, s64* ppos);
ssize_t do_sync_write(file* f, u32 buf, size_t len, s64* ppos);

namespace {

u32 encode_extra(const timespec& t) {
  s64 sec = t.tv_sec;
  return static_cast<u32>((sec >> 32) & 3) | static_cast<u32>(t.tv_nsec) << 2;
}

bool fits(u16 extra_isize, u32 field) { return EXT4_GOOD_OLD_INODE_SIZE + extra_isize >= field + 4; }

void put_time(u8* raw, u32 field, u32 extra_field, u16 extra_isize, const timespec& t) {
  ext4_put_le32(raw + field, static_cast<u32>(t.tv_sec));
  if (fits(extra_isize, extra_field)) ext4_put_le32(raw + extra_field, encode_extra(t));
}

u32 inode_csum(inode* inode, const u8* raw, u16 extra_isize) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  static const u8 zero[2] = {0, 0};
  u32 c = ext4_chksum(sbi, EXT4_I(inode)->i_checksum_seed, raw, checksum_low);
  c = ext4_chksum(sbi, c, zero, 2);
  c = ext4_chksum(sbi, c, raw + checksum_low + 2, EXT4_GOOD_OLD_INODE_SIZE - checksum_low - 2);
  if (sbi->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE) {
    c = ext4_chksum(sbi, c, raw + extra_isize_off, 2);
    u32 rest = checksum_high;
    if (extra_isize >= 4) {
      c = ext4_chksum(sbi, c, zero, 2);
      rest = checksum_high + 2;
    }
    c = ext4_chksum(sbi, c, raw + rest, sbi->s_inode_size - rest);
  }
  return c;
}

// The size the record takes: the file size, unless a delayed-allocation
// write set it and delayed blocks are still outstanding; then the size the
// allocated data backs, which writeback raises as it allocates.
s64 record_size(inode* inode) {
  ext4_incore_inode* ei = EXT4_I(inode);
  if (ei->i_delayed_size == inode->i_size && ei->i_disk_size < inode->i_size && ei->i_reserved_data_blocks)
    return ei->i_disk_size;
  ei->i_delayed_size = 0;
  ei->i_disk_size = inode->i_size;
  return inode->i_size;
}

// Writes the inode's fields into its record at raw, all but the checksum;
// -EFBIG (with the record half written) when its block count cannot be
// stored.
int fill_fields(inode* inode, u8* raw) {
  ext4_disk_inode* di = ext4_disk_inode_at(raw);
  super_block* sb = inode->i_sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  ext4_incore_inode* ei = EXT4_I(inode);
  if (ext4_test_inode_state(inode, inode_state_new)) memset(raw, 0, sbi->s_inode_size);
  u16 extra = ei->extra_isize;
  ext4_put_le16(di->i_mode, inode->i_mode);
  u32 uid = from_kuid(&init_user_ns, inode->i_uid);
  u32 gid = from_kgid(&init_user_ns, inode->i_gid);
  if (sbi->s_mount_opt & mount_opt_nouid32) {
    // Only the low halves are kept: an id they cannot hold is stored as
    // the overflow id rather than cut to its low bits.
    if (uid > 0xFFFF) uid = static_cast<u32>(fs_overflowuid);
    if (gid > 0xFFFF) gid = static_cast<u32>(fs_overflowgid);
  }
  ext4_put_le16(di->uid_low, static_cast<u16>(uid));
  ext4_put_le16(di->uid_high, static_cast<u16>(uid >> 16));
  ext4_put_le16(di->gid_low, static_cast<u16>(gid));
  ext4_put_le16(di->gid_high, static_cast<u16>(gid >> 16));
  ext4_put_le16(di->links_count, static_cast<u16>(inode->i_nlink));
  put_time(raw, change_time, change_time_extra, extra, inode->i_ctime);
  put_time(raw, modify_time, modify_time_extra, extra, inode->i_mtime);
  put_time(raw, access_time, access_time_extra, extra, inode->i_atime);
  if (fits(extra, create_time)) put_time(raw, create_time, create_time_extra, extra, ei->i_create_time);
  u64 blocks = inode->i_blocks;
  // The count cannot be stored: refuse rather than keep half of it.
  if (blocks > 0xFFFFFFFFull && !ext4_has_ro_compat(sb, ro_compat_huge_file)) return -EFBIG;
  ext4_put_le32(di->blocks_low, static_cast<u32>(blocks));
  ext4_put_le16(di->blocks_high, static_cast<u16>(blocks >> 32));
  ei->i_inode_flags &= ~inode_flag_huge_file;
  ext4_put_le32(di->delete_time, ei->i_delete_time);
  ext4_get_inode_flags(ei);
  ext4_put_le32(di->flags, ei->i_inode_flags);
  ext4_put_le32(di->xattr_block_low, static_cast<u32>(ei->i_xattr_block));
  ext4_put_le16(di->xattr_block_high, static_cast<u16>(ei->i_xattr_block >> 32));
  s64 size = record_size(inode);
  ext4_put_le32(di->size_low, static_cast<u32>(size));
  ext4_put_le32(di->size_high, static_cast<u32>(static_cast<u64>(size) >> 32));
  ext4_put_le32(di->generation, inode->i_generation);
  if (S_ISCHR(inode->i_mode) || S_ISBLK(inode->i_mode)) {
    memset(di->block_map, 0, 60);
    u32 dev = inode->i_rdev;
    u32 major = dev >> MINORBITS, minor = dev & ((1u << MINORBITS) - 1);
    if (major < 256 && minor < 256) ext4_put_le32(di->block_map, major << 8 | minor);
    else ext4_put_le32(di->block_map + 4, (minor & 0xFF) | (major << 8) | ((minor & ~0xFFu) << 12));
  } else {
    for (u32 i = 0; i < EXT4_N_BLOCKS; ++i) ext4_put_le32(di->block_map + 4 * i, ei->i_block_map[i]);
  }
  ext4_put_le32(di->version_low, static_cast<u32>(inode->i_version));
  if (sbi->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE) {
    ext4_put_le16(di->extra_isize, extra);
    if (fits(extra, version_high)) ext4_put_le32(di->version_high, static_cast<u32>(inode->i_version >> 32));
  }
  return 0;
}

// Stores the checksum of the record at raw, on volumes that keep one.
void store_checksum(inode* inode, u8* raw) {
  ext4_disk_inode* di = ext4_disk_inode_at(raw);
  super_block* sb = inode->i_sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (!ext4_has_metadata_csum(sb) || sbi->s_creator_os != 0) return;
  u16 extra = EXT4_I(inode)->extra_isize;
  u32 c = inode_csum(inode, raw, extra);
  ext4_put_le16(di->checksum_low, static_cast<u16>(c));
  if (sbi->s_inode_size > EXT4_GOOD_OLD_INODE_SIZE && extra >= 4)
    ext4_put_le16(di->checksum_high, static_cast<u16>(c >> 16));
}

// Writes the inode into its record at raw, checksum included; -EFBIG as
// fill_fields gives it.
int fill_record(inode* inode, u8* raw) {
  int err = fill_fields(inode, raw);
  if (!err) store_checksum(inode, raw);
  return err;
}

// The inode's table block, read, with the record's place in it.
buffer_head* read_record_block(inode* inode, u64* block, u8** raw) {
  super_block* sb = inode->i_sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 group = (inode->i_ino - 1) / sbi->s_inodes_per_group;
  const u8* gd = ext4_get_group_desc(sb, group, nullptr);
  if (!gd) return nullptr;
  u32 index = (inode->i_ino - 1) % sbi->s_inodes_per_group;
  *block = ext4_inode_table(sb, gd) + index / sbi->s_inodes_per_block;
  buffer_head* bh = sb_bread(sb, *block);
  if (bh) *raw = bh->b_data + (index % sbi->s_inodes_per_block) * sbi->s_inode_size;
  return bh;
}

// What of a record a data-only sync must persist: the size and the block
// count (blocks freed from inside the file change what reads return).
struct data_reach {
  u64 size, blocks;
  explicit data_reach(const ext4_disk_inode* di)
      : size(ext4_le32(di->size_low) | static_cast<u64>(ext4_le32(di->size_high)) << 32),
        blocks(ext4_le32(di->blocks_low) | static_cast<u64>(ext4_le16(di->blocks_high)) << 32) {}
  bool operator!=(const data_reach& o) const { return size != o.size || blocks != o.blocks; }
};

// Records up to this size are compared on the stack before a store.
constexpr u32 compared_record_max = 256;

}  // namespace

int ext4_reserve_inode_write(jbd2_journal_handle*, inode* inode, ext4_inode_loc* loc) {
  int err = ext4_get_inode_loc(inode, loc);
  if (!err) {
    err = ext4_journal_get_write_access(inode->i_sb, loc->bh);
    if (err) {
      brelse(loc->bh);
      loc->bh = nullptr;
    }
  }
  if (err) ext4_std_error(inode->i_sb, err);
  return err;
}

int ext4_mark_iloc_dirty(jbd2_journal_handle* handle, inode* inode, ext4_inode_loc* loc) {
  // A block count the volume cannot store leaves the record as it was:
  // -EFBIG, for the caller to refuse the change that led there.
  u8* raw = ext4_raw_inode(loc);
  data_reach old_reach(ext4_disk_inode_at(raw));
  bool was_new = ext4_test_inode_state(inode, inode_state_new);
  int err = fill_record(inode, raw);
  if (!err) {
    err = ext4_handle_dirty_metadata(handle, nullptr, loc->bh);
    if (err) {
      ext4_std_error(inode->i_sb, err);
    } else {
      ext4_clear_inode_state(inode, inode_state_new);
      ext4_update_inode_fsync_trans(handle, inode, was_new || data_reach(ext4_disk_inode_at(raw)) != old_reach);
    }
  }
  brelse(loc->bh);
  loc->bh = nullptr;
  return err;
}

int ext4_mark_inode_dirty(jbd2_journal_handle* handle, inode* inode) {
  ext4_inode_loc loc{};
  int err = ext4_reserve_inode_write(handle, inode, &loc);
  return err ? err : ext4_mark_iloc_dirty(handle, inode, &loc);
}

int ext4_write_inode_record(inode* inode, bool sync) {
  super_block* sb = inode->i_sb;
  // The record's table block is the one buffer this dirties.
  ext4_handle_guard handle(sb, 1, 1);
  if (handle.err) return handle.err;
  int err = ext4_mark_inode_dirty(handle.h, inode);
  if (err || !sync) return err;
  if (EXT4_SB(sb)->s_journal) {
    // The record is in the running transaction: committing it is what
    // makes it durable.
    ext4_journal_stop(handle.h);
    handle.h = nullptr;
    return ext4_force_commit(sb);
  }
  ext4_inode_loc loc{};
  err = __ext4_get_inode_loc(inode, &loc, false);
  if (err) return err;
  err = sync_dirty_buffer(loc.bh);
  if (!err && !buffer_uptodate(loc.bh)) {
    ext4_error_inode(inode, loc.bh->b_blocknr, "IO error syncing inode");
    err = -EIO;
  }
  brelse(loc.bh);
  return err;
}

void ext4_refresh_inode_record(inode* inode) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  if (!ext4_test_inode_state(inode, inode_state_new) && sbi->s_inode_size <= compared_record_max) {
    u64 block = 0;
    u8* raw = nullptr;
    buffer_head* bh = read_record_block(inode, &block, &raw);
    if (bh) {
      // The fields are compared without computing the checksum: the stored
      // one was verified when the inode was loaded, and every store into
      // the record since (here or by the attribute code) set it anew, so
      // equal fields mean an equal record.
      u8 record[compared_record_max];
      memcpy(record, raw, sbi->s_inode_size);
      bool same = fill_fields(inode, record) == 0 && memcmp(record, raw, sbi->s_inode_size) == 0;
      brelse(bh);
      if (same) {
        // The inode was dirtied for a change its record does not show (a
        // directory entry, an attribute block, times within one second):
        // fsync still waits for the transaction that holds it.
        jbd2_journal_handle* h = ext4_current_handle(inode);
        if (ext4_handle_valid(h)) ext4_update_inode_fsync_trans(h, inode, false);
        else EXT4_I(inode)->i_sync_transaction = ext4_latest_transaction_id(inode->i_sb);
        return;
      }
    }
  }
  ext4_write_inode_record(inode, false);
}

void ext4_try_expand_extra_isize(inode* inode) {
  super_block* sb = inode->i_sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  ext4_incore_inode* ei = EXT4_I(inode);
  u16 want = sbi->s_want_extra_isize;
  if (ei->extra_isize >= want || ext4_test_inode_state(inode, inode_state_new) ||
      ext4_test_inode_state(inode, inode_state_no_expand))
    return;
  // Inside the journal only: the moved attributes and the record must
  // reach the volume together.
  ext4_handle_guard handle(sb, 1, ext4_has_incompat(sb, incompat_extents) ? 31 : 12);
  if (!ext4_handle_valid(handle.h)) return;
  ext4_inode_loc loc{};
  if (ext4_get_inode_loc(inode, &loc)) return;
  if (ext4_journal_get_write_access(sb, loc.bh)) {
    brelse(loc.bh);
    return;
  }
  u8* raw = ext4_raw_inode(&loc);
  // Under xattr_sem, so that no attribute area appears meanwhile.
  down_write(&ei->xattr_sem);
  bool has_area = (ei->i_state_bits & inode_state_xattr) &&
                  EXT4_GOOD_OLD_INODE_SIZE + ei->extra_isize + 8u <= sbi->s_inode_size &&
                  ext4_le32(raw + EXT4_GOOD_OLD_INODE_SIZE + ei->extra_isize) == ext4_xattr_fmt::xattr_magic;
  if (!has_area && ei->extra_isize < want) {
    // Nothing lives behind the fields: they grow into zeros.
    memset(raw + EXT4_GOOD_OLD_INODE_SIZE, 0, want);
    ei->extra_isize = want;
  }
  up_write(&ei->xattr_sem);
  brelse(loc.bh);
  if (!has_area || !ext4_expand_extra_isize_ea(inode, want)) return;
  ext4_set_inode_state(inode, inode_state_no_expand);
  // Once per mount, as the mount count tells.
  static u32 warned_at_mount = ~0u;
  u32 mount_count = ext4_le16(sbi->s_disk_super + s_mount_count);
  if (warned_at_mount != mount_count) {
    warned_at_mount = mount_count;
    ext4_warning(sb, "Unable to expand inode %u. Delete some EAs or run e2fsck.", inode->i_ino);
  }
}

int ext4_write_inode(inode* inode, writeback_control* wbc) {
  return ext4_write_inode_record(inode, wbc->sync_mode == WB_SYNC_ALL);
}

void ext4_add_blocks(inode* inode, s64 blocks) {
  spin_lock(&inode->i_lock);
  inode->i_blocks = static_cast<u64>(static_cast<s64>(inode->i_blocks) + blocks);
  spin_unlock(&inode->i_lock);
}

// A fresh block for metadata of the inode, zeroed and uptodate in the
// device cache; the cluster it takes is counted in the inode's blocks.
buffer_head* ext4_getblk_new(inode* inode, u64 goal, int* err) {
  u32 count = 1;
  u64 block = ext4_new_meta_blocks(inode, goal, &count, err);
  if (!block) return nullptr;
  buffer_head* bh = sb_getblk(inode->i_sb, block);
  if (!bh) {
    ext4_free_blocks(inode, block, 1);
    *err = -ENOMEM;
    return nullptr;
  }
  *err = ext4_journal_get_create_access(inode->i_sb, bh);
  if (*err) {
    brelse(bh);
    ext4_free_blocks(inode, block, 1);
    return nullptr;
  }
  lock_buffer(bh);
  memset(bh->b_data, 0, bh->b_size);
  set_buffer_uptodate(bh);
  unlock_buffer(bh);
  ext4_add_blocks(inode, ext4_cluster_sectors(inode->i_sb));
  return bh;
}

int ext4_truncate_restart_trans(jbd2_journal_handle* handle, inode* inode, int nblocks) {
  if (!ext4_handle_valid(handle)) return 0;
  ext4_incore_inode* ei = EXT4_I(inode);
  up_write(&ei->i_data_sem);
  int err = jbd2_journal_restart(handle, nblocks);
  down_write(&ei->i_data_sem);
  // Space preallocated meanwhile would be taken for blocks being freed.
  ext4_discard_preallocations(inode);
  return err;
}

void ext4_truncate_blocks(inode* inode, u32 first) {
  ext4_incore_inode* ei = EXT4_I(inode);
  // Preallocated space goes first: blocks freed below are then never
  // mistaken for preallocated ones not handed out yet.
  ext4_discard_preallocations(inode);
  ext4_handle_guard handle(inode->i_sb, 5, ext4_truncate_credits(inode));
  down_write(&ei->i_data_sem);
  if (ei->i_inode_flags & inode_flag_extents) ext4_ext_truncate(inode, first);
  else ext4_ind_truncate(inode, first);
  up_write(&ei->i_data_sem);
}

bool ext4_can_truncate(inode* inode) {
  if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode)) return true;
  // A fast symbolic link keeps its target where a block map would be.
  return S_ISLNK(inode->i_mode) && inode->i_op != &ext4_fast_symlink_inode_operations;
}

namespace {

// The rest of the page holding the new end of the file reads as zeros,
// on the disk too (a later extension must not show the old bytes), and
// its blocks past the end lose their buffers before they are freed. A
// failure here leaves some old bytes past the end in the last block; the
// blocks past it are freed all the same.
void discard_tail_page(inode* inode) {
  s64 size = inode->i_size;
  // Only regular files keep their data in the page cache.
  if (!S_ISREG(inode->i_mode) || !(size & (PAGE_SIZE - 1))) return;
  ext4_handle_guard handle(inode->i_sb, 5, ext4_writepage_trans_blocks(inode));
  if (!handle.err) ext4_discard_partial_page_buffers(handle.h, inode->i_mapping, size, -1, 0);
}

}  // namespace

void ext4_truncate(inode* inode) {
  if (!ext4_can_truncate(inode)) return;
  ext4_incore_inode* ei = EXT4_I(inode);
  ei->i_inode_flags &= ~inode_flag_eofblocks;
  if (!inode->i_size && !(EXT4_SB(inode->i_sb)->s_mount_opt & mount_opt_noauto_da_alloc))
    ext4_set_inode_state(inode, inode_state_da_alloc_close);
  // An inline file's block map holds its data, cut by the inline code.
  if (ei->i_inode_flags & inode_flag_inline_data) return;
  discard_tail_page(inode);
  u32 bits = inode->i_blkbits;
  ext4_truncate_blocks(inode, static_cast<u32>((static_cast<u64>(inode->i_size) + (1u << bits) - 1) >> bits));
}

void ext4_evict_inode(inode* inode) {
  bool remove = !inode->i_nlink && !(inode->i_sb->s_flags & MS_RDONLY) && !inode_unhashed(inode);
  ext4_ioend_shutdown(inode);
  ext4_journalled_evict(inode);
  // Pages the committing transaction still needs on disk go out before
  // the cache drops them.
  if (!inode->i_nlink) ext4_begin_ordered_truncate(inode, 0);
  truncate_inode_pages(&inode->i_data, 0);
  ext4_discard_preallocations(inode);
  // A removal frees the blocks (the truncation extends or restarts this
  // handle as it goes) and then files the inode record, the orphan list
  // (superblock and a neighbour's record), the attribute block with its
  // block bitmap and descriptor, and the inode bitmap with its descriptor.
  constexpr int release_credits = 9;
  ext4_handle_guard handle(inode->i_sb, 5,
                           remove ? ext4_credits_within_journal(inode->i_sb, ext4_truncate_credits(inode) + release_credits)
                                  : 0);
  if (remove && handle.err) remove = false;
  if (remove) {
    ext4_incore_inode* ei = EXT4_I(inode);
    // An inline inode's block map holds data, not blocks to free.
    bool has_blocks = !(ei->i_inode_flags & inode_flag_inline_data) && ext4_can_truncate(inode);
    if (has_blocks) ext4_truncate_blocks(inode, 0);
    inode->i_size = 0;
    // The delete time doubles as the orphan-chain link: one that could be
    // an inode number (a clock still near the epoch) would read as a link.
    u32 now = get_seconds();
    u32 inodes = EXT4_SB(inode->i_sb)->s_inode_count;
    ext4_orphan_del(inode);
    ext4_xattr_delete_inode(inode);
    ei->i_delete_time = now > inodes ? now : inodes + 1;
    // A record that could not be stored keeps its number in use, as the
    // record on disk still has it.
    if (!ext4_mark_inode_dirty(handle.h, inode)) ext4_free_inode(handle.h, inode);
  }
  ext4_clear_inode(inode);
}

namespace {

// Journalled data: the buffers of the page that will hold the new end of
// file may still be logged by the committing transaction, and cutting
// part of a page from such a buffer must wait for that commit. It waits
// here, before any handle of the caller holds the next commit up.
void wait_for_tail_page_commit(inode* inode, s64 new_size) {
  u32 offset = static_cast<u32>(new_size & (PAGE_SIZE - 1));
  if (offset > PAGE_SIZE - (1u << inode->i_blkbits)) return;
  jbd2_journal* j = EXT4_SB(inode->i_sb)->s_journal;
  for (;;) {
    page* pg = find_lock_page(inode->i_mapping, static_cast<u32>(new_size >> PAGE_SHIFT));
    if (!pg) return;
    int ret = __ext4_journalled_invalidatepage(pg, offset);
    unlock_page(pg);
    page_cache_release(pg);
    if (ret != -EBUSY) return;
    read_lock(&j->j_state_rwlock);
    jbd2_transaction* c = j->j_committing_transaction;
    u32 tid = c ? c->t_id : 0;
    read_unlock(&j->j_state_rwlock);
    if (c) jbd2_log_wait_commit(j, tid);
  }
}

}  // namespace

int ext4_setattr(dentry* d, iattr* attr) {
  inode* inode = d->d_inode;
  int err = inode_change_ok(inode, attr);
  if (err) return err;
  if ((attr->ia_valid & ATTR_SIZE) && S_ISREG(inode->i_mode) && attr->ia_size < inode->i_size &&
      EXT4_SB(inode->i_sb)->s_journal && ext4_should_journal_data(inode) &&
      !(EXT4_I(inode)->i_inode_flags & inode_flag_inline_data))
    wait_for_tail_page_commit(inode, attr->ia_size);
  // Direct writes still converting their range finish first: what they
  // wrote is then written space that the truncation frees like any other.
  if ((attr->ia_valid & ATTR_SIZE) && S_ISREG(inode->i_mode)) {
    inode_dio_wait(inode);
    err = ext4_flush_unwritten_io(inode);
    if (err) return err;
  }
  // The record, the orphan list (superblock and a record) and a zeroed
  // journalled tail block; a truncation extends the handle as it goes.
  ext4_handle_guard handle(inode->i_sb, 6, 4);
  if (handle.err) return handle.err;
  if ((attr->ia_valid & ATTR_SIZE) && attr->ia_size != inode->i_size) {
    if (!S_ISREG(inode->i_mode)) return -EINVAL;
    // A file truncated to 0 is most often being rewritten: what is written
    // next gets its blocks at close.
    if (!attr->ia_size && !(EXT4_SB(inode->i_sb)->s_mount_opt & mount_opt_noauto_da_alloc))
      ext4_set_inode_state(inode, inode_state_da_alloc_close);
    err = inode_newsize_ok(inode, attr->ia_size);
    if (err) return err;
    s64 old = inode->i_size;
    bool shrink = attr->ia_size < old;
    if (EXT4_I(inode)->i_inode_flags & inode_flag_inline_data) {
      // An inline file shrinks in place; one growing moves into a block.
      if (shrink) {
        err = ext4_inline_data_truncate(inode, attr->ia_size);
        if (err) return err;
        truncate_setsize(inode, attr->ia_size);
        shrink = false;
      } else {
        err = ext4_convert_inline_data(inode);
        if (err) return err;
      }
    }
    // A shrink may commit part way (a long truncation restarts its
    // handle): on the orphan list, the next mount finishes it after a crash.
    if (shrink) {
      ext4_orphan_add(inode);
      err = ext4_begin_ordered_truncate(inode, attr->ia_size);
      if (err) {
        ext4_orphan_del(inode);
        return err;
      }
    }
    if (attr->ia_size != inode->i_size) truncate_setsize(inode, attr->ia_size);
    if (shrink) {
      ext4_truncate(inode);
      if (inode->i_nlink) ext4_orphan_del(inode);
    }
    inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
  }
  setattr_copy(inode, attr);
  mark_inode_dirty(inode);
  return 0;
}

// ---- Page and file operations of writable files ----

int ext4_get_block_prepare(inode* inode, u64 iblock, buffer_head* bh, int create) {
  if (!create || !ext4_should_dioread_nolock(inode)) return ext4_get_block(inode, iblock, bh, create);
  int err = _ext4_get_block(inode, iblock, bh, get_blocks_io_create_ext);
  if (err || !buffer_unwritten(bh)) return err;
  // Reads as zeros until its writeback converts it: the parts of the block
  // this write leaves are zeroed in the page. Writeback writes the buffer
  // and converts it once written (BHF_UNINIT); it holds back buffers still
  // marked unwritten.
  set_buffer_new(bh);
  bh_clear(bh, BHF_UNWRITTEN);
  return 0;
}

// The handle is opened before the page is locked: a commit waiting for
// handles may itself be writing the file's pages.
int ext4_write_begin(file*, address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep, void** fsdata) {
  inode* inode = mapping->host;
  // An inline file takes the write into the inode while it fits.
  int err = ext4_try_to_write_inline_data(mapping, inode, pos, len, flags, pagep);
  if (err < 0) return err;
  if (err == 1) {
    *fsdata = reinterpret_cast<void*>(ext4_inline_write_mark);
    return 0;
  }
  {
    ext4_handle_guard handle(inode->i_sb, 2, ext4_writepage_trans_blocks(inode));
    if (handle.err) return handle.err;
    ext4_file_ordered_inode(inode);
    err = block_write_begin(mapping, pos, len, flags, pagep, ext4_get_block_prepare);
  }
  if (err && pos + len > i_size_read(inode)) ext4_truncate_failed_write(inode, pos + len);
  return err;
}

int ext4_generic_write_end(file* f, address_space* mapping, s64 pos, u32 len, u32 copied, page* pg, void* fsdata) {
  if (reinterpret_cast<unsigned long>(fsdata) == ext4_inline_write_mark) {
    int accepted = ext4_write_inline_data_end(mapping->host, pos, len, copied, pg);
    return ext4_inline_write_done(mapping->host, pos, static_cast<u32>(accepted), pg);
  }
  return generic_write_end(f, mapping, pos, len, copied, pg, fsdata);
}

namespace {

// A copy shorter than what write_begin prepared may leave blocks beyond
// the new size: they go again.
int end_block_write(file* f, address_space* mapping, s64 pos, u32 len, u32 copied, page* pg, void* fsdata) {
  bool in_inode = reinterpret_cast<unsigned long>(fsdata) == ext4_inline_write_mark;
  int ret = ext4_generic_write_end(f, mapping, pos, len, copied, pg, fsdata);
  inode* inode = mapping->host;
  if (!in_inode && pos + len > i_size_read(inode)) ext4_truncate_failed_write(inode, pos + len);
  return ret;
}

}  // namespace

// In ordered mode the inode went on the ordered-data list of the
// transaction that gave the write its blocks, in write_begin: the commit
// that makes them reachable writes the data first.
int ext4_ordered_write_end(file* f, address_space* mapping, s64 pos, u32 len, u32 copied, page* pg, void* fsdata) {
  return end_block_write(f, mapping, pos, len, copied, pg, fsdata);
}

int ext4_writeback_write_end(file* f, address_space* mapping, s64 pos, u32 len, u32 copied, page* pg,
                             void* fsdata) {
  return end_block_write(f, mapping, pos, len, copied, pg, fsdata);
}

// Data buffers of these modes never belong to the journal: dropping them
// is the generic matter.
void ext4_invalidatepage(page* pg, unsigned long offset) { block_invalidatepage(pg, offset); }

// A write that failed part way (no space, say) leaves nothing beyond the
// size: neither cached buffers nor blocks they were given.
void ext4_truncate_failed_write(inode* inode, s64 end) {
  s64 size = i_size_read(inode);
  truncate_pagecache(inode, end, size);
  ext4_handle_guard handle(inode->i_sb, 6, ext4_truncate_credits(inode));
  ext4_truncate(inode);
}

// A dirty buffer inside the file without a block (or a page without
// buffers, written through a mapping) makes writeback allocate.
bool ext4_page_needs_blocks(inode* inode, page* pg) {
  if (!page_has_buffers(pg)) return true;
  u32 bits = inode->i_blkbits;
  u64 block = static_cast<u64>(pg->index) << (PAGE_SHIFT - bits);
  u64 end = (static_cast<u64>(i_size_read(inode)) + (1u << bits) - 1) >> bits;
  buffer_head* head = page_buffers(pg);
  buffer_head* bh = head;
  do {
    if (block < end && buffer_dirty(bh) && !buffer_mapped(bh)) return true;
    bh = bh->b_next_in_page;
    block++;
  } while (bh != head);
  return false;
}

namespace {

// Writes a locked page whose dirty buffers are not all mapped, in a file
// whose buffered writes keep unwritten space unwritten until their I/O
// completes: the missing blocks are mapped as a buffered write prepares
// them, and the page goes to the disk through an io_end, whose completion
// converts exactly the blocks written. Converting while mapping could zero
// a neighbouring block whose completed write still waits for its own
// conversion. A block that cannot be mapped loses its data, as with any
// writepage: the page is marked in error and not written again.
int write_prepared_page(inode* inode, page* pg, writeback_control* wbc) {
  u32 len = ext4_page_len(inode, pg);
  // Wholly beyond the end of the file (a truncation is under way):
  // dropped without mapping anything.
  if (!len) return block_write_full_page(pg, ext4_get_block, wbc);
  u32 bits = inode->i_blkbits;
  if (!page_has_buffers(pg)) create_empty_buffers(pg, 1u << bits, (1u << BHF_DIRTY) | (1u << BHF_UPTODATE));
  u64 block = static_cast<u64>(pg->index) << (PAGE_SHIFT - bits);
  buffer_head* head = page_buffers(pg);
  buffer_head* bh = head;
  u32 start = 0;
  int err = 0;
  do {
    if (start < len && buffer_dirty(bh) && (!buffer_mapped(bh) || buffer_delay(bh))) {
      if (!err) err = ext4_get_block_prepare(inode, block, bh, 1);
      if (err) clear_buffer_dirty(bh);
      else bh_clear(bh, BHF_DELAYED);
    }
    start += bh->b_size;
    block++;
    bh = bh->b_next_in_page;
  } while (bh != head);
  if (err) {
    SetPageError(pg);
    mapping_set_error(page_mapping_cache(pg), err);
  }
  // The buffers mapped before a failure are written all the same, so that
  // blocks given to the file never keep stale contents.
  ext4_io_submit_state io{};
  int ret = ext4_bio_write_page(&io, pg, len, wbc);
  ext4_io_submit(&io);
  return err ? err : ret;
}

}  // namespace

// Writeback maps blocks still unmapped (pages written through a mapping)
// inside a handle of its own. A page whose blocks are all there needs no
// handle, and takes none: writepages holds its handle while it locks
// pages, so a handle started under a page lock could wait for a commit
// that waits for such a writeback.
int ext4_writepage(page* pg, writeback_control* wbc) {
  inode* inode = page_mapping_cache(pg)->host;
  bool needs_blocks = ext4_page_needs_blocks(inode, pg);
  if (!needs_blocks && !ext4_should_journal_data(inode)) return ext4_write_mapped_page(pg, wbc);
  bool prepared = needs_blocks && ext4_should_dioread_nolock(inode);
  auto write = [&] {
    return prepared ? write_prepared_page(inode, pg, wbc) : block_write_full_page(pg, ext4_get_block, wbc);
  };
  if (!EXT4_SB(inode->i_sb)->s_journal || (inode->i_sb->s_flags & MS_RDONLY) || !needs_blocks) return write();
  ext4_handle_guard handle(inode->i_sb, 2, ext4_writepage_trans_blocks(inode));
  return write();
}

namespace {

// Direct writes tell direct_IO through the control block's private word
// whether they only overwrite written blocks (checked here, under the
// inode's mutex, before the generic write runs).
// An asynchronous one covering part of a block writes zeros over the rest
// of an unwritten block it maps, and returns before its data are on the
// disk: two such writes into one block would each zero the other's bytes.
// It waits, without the inode's mutex, until the conversions of earlier
// writes are done (their blocks are written then, and not zeroed again),
// and holds the inode's aio mutex over its whole write so that the next
// one waits for its conversion in turn.
ssize_t ext4_file_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, s64 pos) {
  file* f = iocb->ki_filp;
  inode* inode = f->f_mapping->host;
  if (!(f->f_flags & O_DIRECT)) return generic_file_aio_write(iocb, iov, nr_segs, pos);
  BUG_ON(iocb->ki_pos != pos);
  size_t count = 0;
  for (unsigned long i = 0; i < nr_segs; ++i) count += iov[i].iov_len;
  mutex* aio_mutex = ext4_unaligned_aio(iocb, inode, pos, count) ? ext4_aio_mutex(inode) : nullptr;
  if (aio_mutex) {
    mutex_lock(aio_mutex);
    ext4_unwritten_wait(inode);
  }
  sb_start_write(inode->i_sb);
  mutex_lock(&inode->i_mutex);
  int overwrite = 1;
  if (ext4_dio_write_is_overwrite(iocb, inode, pos, count)) iocb->private_ = &overwrite;
  ssize_t ret = __generic_file_aio_write(iocb, iov, nr_segs, &iocb->ki_pos);
  // direct_IO takes the word over before anything is queued; a write the
  // generic checks refused never got there, and the word must not outlive
  // the flag. (A queued request's control block is not touched again.)
  if (ret < 0 && ret != -EIOCBQUEUED && iocb->private_ == &overwrite) iocb->private_ = nullptr;
  mutex_unlock(&inode->i_mutex);
  if (ret > 0 || ret == -EIOCBQUEUED) {
    int err = generic_write_sync(f, pos, ret);
    if (err < 0 && ret > 0) ret = err;
  }
  sb_end_write(inode->i_sb);
  if (aio_mutex) mutex_unlock(aio_mutex);
  return ret;
}

}  // namespace

const address_space_operations ext4_ordered_aops = {
    .writepage = ext4_writepage,
    .readpage = ext4_readpage,
    .writepages = generic_writepages,
    .readpages = ext4_readpages,
    .write_begin = ext4_write_begin,
    .write_end = ext4_ordered_write_end,
    .bmap = ext4_bmap,
    .invalidatepage = ext4_invalidatepage,
    .releasepage = ext4_releasepage,
    .direct_IO = ext4_direct_IO,
    .is_partially_uptodate = block_is_partially_uptodate,
};

const address_space_operations ext4_writeback_aops = {
    .writepage = ext4_writepage,
    .readpage = ext4_readpage,
    .writepages = generic_writepages,
    .readpages = ext4_readpages,
    .write_begin = ext4_write_begin,
    .write_end = ext4_writeback_write_end,
    .bmap = ext4_bmap,
    .invalidatepage = ext4_invalidatepage,
    .releasepage = ext4_releasepage,
    .direct_IO = ext4_direct_IO,
    .is_partially_uptodate = block_is_partially_uptodate,
};

namespace {

// A writer's close returns the space kept for further writes (writers are
// not counted per inode, so every writer's close does); a file truncated
// to 0 has its delayed blocks allocated here.
int ext4_release_file(inode* inode, file* f) {
  if (ext4_test_inode_state(inode, inode_state_da_alloc_close)) {
    ext4_alloc_da_blocks(inode);
    ext4_clear_inode_state(inode, inode_state_da_alloc_close);
  }
  if (f->f_mode & FM_WRITE) ext4_discard_preallocations(inode);
  return 0;
}

}  // namespace

const file_operations ext4_file_operations = {
    .llseek = ext4_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .aio_read = generic_file_aio_read,
    .aio_write = ext4_file_write,
    .unlocked_ioctl = ext4_ioctl,
    .mmap = ext4_file_mmap,
    .open = ext4_file_open,
    .release = ext4_release_file,
    .fsync = ext4_sync_file,
    .fallocate = ext4_fallocate,
};

const inode_operations ext4_file_inode_operations = {
    .setattr = ext4_setattr,
    .getattr = ext4_getattr,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = ext4_listxattr,
    .removexattr = generic_removexattr,
    .fiemap = ext4_fiemap,
};

}  // namespace zelvo
