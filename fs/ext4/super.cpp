// Mounting ext2, ext3 and ext4 volumes: the superblock and its checks, the
// volume's geometry and group descriptors, the root inode, remounting
// between read-only and read-write, statistics and unmounting.
#include "ext4.h"
#include "mballoc.h"
#include "options.h"
#include "resize.h"
#include "xattr.h"

#include <zelvo/bio.h>
#include <zelvo/bitmap.h>
#include <zelvo/block_dev.h>
#include <zelvo/crc32.h>
#include <zelvo/crypto_hash.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/rcupdate.h>
#include <zelvo/crc16.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/statfs.h>
#include <zelvo/string.h>
#include <zelvo/random.h>
#include <zelvo/timekeeping.h>
#include <zelvo/vmalloc.h>

namespace zelvo {

namespace {

kmem_cache* ext4_inode_cachep;

void update_super_fields(super_block* sb);
int write_super_buffer(super_block* sb, bool sync);

// Marks the volume, in memory and in its superblock, as needing journal
// replay or not.
void set_recover_flag(ext4_sb_info* sbi, bool on) {
  u8* es = sbi->s_disk_super;
  u32 incompat = ext4_le32(es + s_incompat_features);
  incompat = on ? incompat | incompat_recover : incompat & ~incompat_recover;
  sbi->s_incompat = on ? sbi->s_incompat | incompat_recover : sbi->s_incompat & ~incompat_recover;
  ext4_put_le32(es + s_incompat_features, incompat);
}

bool ext4_feature_set_ok(super_block* sb, bool readonly);
void ext4_setup_super(super_block* sb);

void inode_cache_ctor(void* obj) {
  auto* ei = static_cast<ext4_incore_inode*>(obj);
  inode_init_once(&ei->vfs_inode);
}

inode* ext4_alloc_inode(super_block*) {
  auto* ei = static_cast<ext4_incore_inode*>(kmem_cache_alloc(ext4_inode_cachep, GFP_NOFS));
  if (!ei) return nullptr;
  memset(ei, 0, __builtin_offsetof(ext4_incore_inode, vfs_inode));
  ei->i_alloc_group_hint = ~0u;
  init_rwsem(&ei->i_data_sem);
  init_rwsem(&ei->xattr_sem);
  INIT_LIST_HEAD(&ei->i_orphan_link);
  INIT_LIST_HEAD(&ei->i_preallocs);
  spin_lock_init(&ei->i_preallocs_lock);
  spin_lock_init(&ei->i_reservation_lock);
  ext4_es_init_tree(&ei->i_extent_status_tree);
  rwlock_init(&ei->i_extent_status_lock);
  INIT_LIST_HEAD(&ei->i_extent_status_lru_link);
  INIT_LIST_HEAD(&ei->i_completed_ios);
  spin_lock_init(&ei->i_completed_ios_lock);
  INIT_WORK(&ei->i_conversion_work, ext4_end_io_work);
  return &ei->vfs_inode;
}

void ext4_i_callback(rcu_head* head) {
  inode* i = container_of(head, inode, i_rcu);
  kmem_cache_free(ext4_inode_cachep, EXT4_I(i));
}

void ext4_destroy_inode(inode* i) { call_rcu(&i->i_rcu, ext4_i_callback); }

void ext4_free_sbi(ext4_sb_info* sbi) {
  if (!sbi) return;
  del_timer_sync(&sbi->s_error_report_timer);
  if (sbi->s_checksum_driver) crypto_free_shash(sbi->s_checksum_driver);
  if (sbi->s_desc_buffers) {
    for (u32 i = 0; i < sbi->s_desc_blocks; ++i) brelse(sbi->s_desc_buffers[i]);
    ext4_kvfree(sbi->s_desc_buffers);
  }
  brelse(sbi->s_sb_buffer);
  percpu_counter_destroy(&sbi->s_free_clusters_counter);
  percpu_counter_destroy(&sbi->s_dirty_clusters_counter);
  percpu_counter_destroy(&sbi->s_free_inodes_counter);
  percpu_counter_destroy(&sbi->s_dirs_counter);
  ext4_free_flex_groups(sbi);
  percpu_counter_destroy(&sbi->s_extent_status_count);
  kfree(sbi);
}

// /proc/fs/ext4, made at start-up, or at the first mount after /proc
// itself came up.
proc_dir_entry* ext4_proc_root;

void ext4_proc_dir_create(super_block* sb) {
  if (!ext4_proc_root) ext4_proc_root = proc_mkdir("fs/ext4", nullptr);
  if (ext4_proc_root) EXT4_SB(sb)->s_proc_dir = proc_mkdir(sb->s_id, ext4_proc_root);
}

void ext4_proc_dir_release(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (sbi->s_proc_dir) remove_proc_entry(sb->s_id, ext4_proc_root);
  sbi->s_proc_dir = nullptr;
}

void ext4_put_super(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  // Conversions still queued run while the journal is there.
  ext4_destroy_dio_wq(sb);
  ext4_es_unregister_shrinker(sb);
  ext4_unregister_li_request(sb);
  ext4_unregister_sysfs(sb);
  ext4_release_journal(sb);
  ext4_xattr_put_super(sb);
  ext4_mb_release(sb);
  ext4_ext_release(sb);
  ext4_options_proc_release(sb);
  ext4_proc_dir_release(sb);
  if (!(sb->s_flags & MS_RDONLY)) {
    // A clean unmount: the state the volume was mounted with goes back.
    ext4_put_le16(sbi->s_disk_super + s_fs_state, sbi->s_mount_state);
    if (!sbi->s_journal) {
      // Without a journal the bitmaps, descriptors and inodes written
      // back so far may still sit in the disk's cache: they reach the
      // media before the superblock that describes them.
      sync_blockdev(sb->s_bdev);
      blkdev_issue_flush(sb->s_bdev);
    }
    ext4_commit_super(sb, true);
  }
  ext4_stop_mmpd(sb);
  // The superblock and descriptor buffers go first: pages whose buffers
  // are still held would outlive the device's invalidation.
  ext4_release_system_zone(sb);
  ext4_free_sbi(sbi);
  sb->s_fs_info = nullptr;
  invalidate_bdev(sb->s_bdev);
}

// Free clusters (as blocks) and free inodes, summed over the descriptors.
void count_free(super_block* sb, u64* blocks, u32* inodes) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  *blocks = 0;
  *inodes = 0;
  for (u32 g = 0; g < sbi->s_groups_count; ++g) {
    const u8* gd = ext4_get_group_desc(sb, g, nullptr);
    if (!gd) continue;
    *blocks += static_cast<u64>(ext4_free_group_clusters(sb, gd)) << sbi->s_cluster_bits;
    *inodes += ext4_free_inodes_count(sb, gd);
  }
}

int ext4_statfs(dentry* d, kstatfs* buf) {
  super_block* sb = d->d_sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  const u8* es = sbi->s_disk_super;
  u64 free_blocks;
  u32 free_inodes;
  count_free(sb, &free_blocks, &free_inodes);
  // Free space is what is neither allocated nor promised to delayed
  // writes, in whole clusters.
  s64 free_clusters = percpu_counter_sum_positive(&sbi->s_free_clusters_counter) -
                      percpu_counter_sum_positive(&sbi->s_dirty_clusters_counter);
  free_blocks = static_cast<u64>(free_clusters < 0 ? 0 : free_clusters) << sbi->s_cluster_bits;
  u64 reserved = ext4_le32(es + s_reserved_block_count_lo);
  if (ext4_has_incompat(sb, incompat_64bit))
    reserved |= static_cast<u64>(ext4_le32(es + s_reserved_block_count_hi)) << 32;
  buf->f_type = ext4_super_magic;
  buf->f_bsize = static_cast<s32>(sb->s_blocksize);
  // minixdf counts the metadata as available space, as the oldest tools did.
  u64 overhead = (sbi->s_mount_opt & mount_opt_minixdf) ? 0 : sbi->s_overhead << sbi->s_cluster_bits;
  buf->f_blocks = ext4_blocks_count(sbi) - overhead;
  buf->f_bfree = free_blocks;
  buf->f_bavail = free_blocks > reserved ? free_blocks - reserved : 0;
  buf->f_files = sbi->s_inode_count;
  buf->f_ffree = free_inodes;
  buf->f_namelen = 255;
  const u8* uuid = es + s_volume_uuid;
  u64 fsid = static_cast<u64>(ext4_le32(uuid) ^ ext4_le32(uuid + 8)) |
             static_cast<u64>(ext4_le32(uuid + 4) ^ ext4_le32(uuid + 12)) << 32;
  buf->f_fsid[0] = static_cast<s32>(fsid & 0xFFFFFFFFu);
  buf->f_fsid[1] = static_cast<s32>(fsid >> 32);
  return 0;
}

// The type name the volume was mounted under.
ext4_type_kind kind_of(super_block* sb) {
  const char* name = sb->s_type->name;
  if (!strcmp(name, "ext2")) return ext4_type_kind::ext2;
  if (!strcmp(name, "ext3")) return ext4_type_kind::ext3;
  return ext4_type_kind::ext4;
}

// The options a remount may change, kept to be put back when it fails.
struct remount_saved {
  u32 sb_flags, mount_opt, mount_opt2, commit_interval, min_batch_time, max_batch_time, reserved_uid, reserved_gid,
      lazyinit_wait_mult, inode_readahead_blks, stripe, max_dir_size_kb, journal_ioprio;
  explicit remount_saved(const super_block* sb) {
    const ext4_sb_info* sbi = EXT4_SB(sb);
    sb_flags = static_cast<u32>(sb->s_flags);
    mount_opt = sbi->s_mount_opt;
    mount_opt2 = sbi->s_mount_opt2;
    commit_interval = sbi->s_commit_interval;
    min_batch_time = sbi->s_min_batch_time;
    max_batch_time = sbi->s_max_batch_time;
    reserved_uid = sbi->s_reserved_uid;
    reserved_gid = sbi->s_reserved_gid;
    lazyinit_wait_mult = sbi->s_lazyinit_wait_mult;
    inode_readahead_blks = sbi->s_inode_readahead_blks;
    stripe = sbi->s_stripe;
    max_dir_size_kb = sbi->s_max_dir_size_kb;
    journal_ioprio = sbi->s_journal_ioprio;
  }
  void restore(super_block* sb) const {
    ext4_sb_info* sbi = EXT4_SB(sb);
    sb->s_flags = (sb->s_flags & ~MS_I_VERSION) | (sb_flags & MS_I_VERSION);
    sbi->s_mount_opt = mount_opt;
    sbi->s_mount_opt2 = mount_opt2;
    sbi->s_commit_interval = commit_interval;
    sbi->s_min_batch_time = min_batch_time;
    sbi->s_max_batch_time = max_batch_time;
    sbi->s_reserved_uid = reserved_uid;
    sbi->s_reserved_gid = reserved_gid;
    sbi->s_lazyinit_wait_mult = lazyinit_wait_mult;
    sbi->s_inode_readahead_blks = inode_readahead_blks;
    sbi->s_stripe = stripe;
    sbi->s_max_dir_size_kb = max_dir_size_kb;
    sbi->s_journal_ioprio = journal_ioprio;
  }
};

// Read-write to read-only: what the journal holds goes home and the log
// is left empty (a read-only volume keeps no journal), and the volume is
// marked clean again when it was clean at mount.
void remount_read_only(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u8* es = sbi->s_disk_super;
  sb->s_flags |= MS_RDONLY;
  ext4_stop_mmpd(sb);
  if (!(ext4_le16(es + s_fs_state) & fs_state_valid) && (sbi->s_mount_state & fs_state_valid))
    ext4_put_le16(es + s_fs_state, sbi->s_mount_state);
  if (sbi->s_journal) {
    ext4_mark_recovery_complete(sb, es);
    ext4_release_journal(sb);
    return;
  }
  // Without a journal the blocks written so far may still sit in the
  // disk's cache: they reach the media before the superblock that calls
  // the volume clean.
  sync_blockdev(sb->s_bdev);
  blkdev_issue_flush(sb->s_bdev);
}

// Read-only to read-write, when the volume may be written: 0 or an error,
// with the volume left read-only.
int remount_read_write(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u8* es = sbi->s_disk_super;
  if (!ext4_feature_set_ok(sb, false)) return -EROFS;
  for (u32 g = 0; g < sbi->s_groups_count; ++g) {
    const u8* gd = ext4_get_group_desc(sb, g, nullptr);
    if (gd && !ext4_group_desc_csum_verify(sb, g, gd)) {
      ext4_msg(sb, KERN_ERR, "ext4_remount: Checksum for group %u failed (%u!=%u)", g,
               static_cast<u32>(ext4_group_desc_csum(sb, g, gd)), static_cast<u32>(ext4_le16(gd + bg_checksum)));
      return -EINVAL;
    }
  }
  // Inodes a crash left on the orphan chain are released only by a mount.
  if (ext4_le32(es + s_orphan_head)) {
    ext4_msg(sb, KERN_WARNING,
             "Couldn't remount RDWR because of unprocessed orphan inode list.  Please umount/remount instead");
    return -EINVAL;
  }
  if (sbi->s_compat & compat_has_journal) {
    // A volume mounted without its journal would be written without one.
    if (sbi->s_mount_opt & mount_opt_noload) {
      ext4_msg(sb, KERN_ERR, "write access unavailable without the journal (noload)");
      return -EROFS;
    }
    int err = ext4_load_journal(sb, false, 0);
    if (err) return err;
  }
  sbi->s_mount_state = ext4_le16(es + s_fs_state);
  if ((sbi->s_incompat & incompat_mmp) &&
      ext4_multi_mount_protect(sb, ext4_le32(es + s_mmp_block) | static_cast<u64>(ext4_le32(es + s_mmp_block + 4)) << 32)) {
    ext4_release_journal(sb);
    return -EROFS;
  }
  ext4_setup_super(sb);
  sb->s_flags &= ~MS_RDONLY;
  return 0;
}

int ext4_remount(super_block* sb, int* flags, char* data) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  remount_saved saved(sb);
  char* orig_data = data ? kstrdup(data, GFP_KERNEL) : nullptr;
  bool was_writable = !(sb->s_flags & MS_RDONLY);
  mount_request req{kind_of(sb)};
  req.remount = true;
  req.journal_ioprio = sbi->s_journal_ioprio;
  int err = 0;
  if (!parse_options(sb, data, &req)) {
    err = -EINVAL;
    goto restore;
  }
  sbi->s_journal_ioprio = req.journal_ioprio;
  if (sbi->s_stripe > sbi->s_blocks_per_group) sbi->s_stripe = 0;
  if (sbi->s_mount_flags & mount_flag_aborted) ext4_abort(sb, "Abort forced by user");
  // The system zone is walked without a lock by every mapping: it stays
  // as the mount built it.
  sbi->s_mount_opt = (sbi->s_mount_opt & ~mount_opt_block_validity) | (saved.mount_opt & mount_opt_block_validity);
  if (sbi->s_journal) ext4_init_journal_params(sb, sbi->s_journal);
  if ((*flags & MS_RDONLY) != (sb->s_flags & MS_RDONLY)) {
    if (sbi->s_mount_flags & mount_flag_aborted) {
      err = -EROFS;
      goto restore;
    }
    if (*flags & MS_RDONLY) {
      remount_read_only(sb);
    } else {
      err = remount_read_write(sb);
      if (err) goto restore;
    }
  }
  // A request that exists has its pace measured again; a shortage of
  // memory only leaves the tables as they are.
  if (!(sb->s_flags & MS_RDONLY) && (sbi->s_mount_opt & mount_opt_init_itable))
    ext4_register_li_request(sb, ext4_first_unzeroed_group(sb));
  else
    ext4_unregister_li_request(sb);
  if (!sbi->s_journal && was_writable) ext4_commit_super(sb, true);
  ext4_msg(sb, KERN_INFO, "re-mounted. Opts: %s", orig_data ? orig_data : "");
  kfree(orig_data);
  return 0;

restore:
  saved.restore(sb);
  // The journal goes back to the restored commit interval, batching
  // bounds and I/O priority.
  if (sbi->s_journal) ext4_init_journal_params(sb, sbi->s_journal);
  kfree(orig_data);
  return err;
}

// The record follows every change of the inode at once, as the journal
// would take it; write-back then only writes buffers. A change the record
// does not show (a file size that delayed blocks back) leaves it alone.
void ext4_dirty_inode(inode* inode, int) {
  if (inode->i_sb->s_flags & MS_RDONLY) return;
  ext4_try_expand_extra_isize(inode);
  ext4_refresh_inode_record(inode);
}

int ext4_sync_fs(super_block* sb, int wait) {
  if (sb->s_flags & MS_RDONLY) return 0;
  // Conversions of completed direct writes go into what is committed.
  if (EXT4_SB(sb)->s_dio_unwritten_wq) flush_workqueue(EXT4_SB(sb)->s_dio_unwritten_wq);
  if (EXT4_SB(sb)->s_journal) {
    int err = ext4_commit_super(sb, false);
    int err2 = wait ? ext4_force_commit(sb) : 0;
    return err ? err : err2;
  }
  return ext4_commit_super(sb, wait != 0);
}

// The virtual file system has stopped every writer; what the journal
// holds is committed and written home, so the frozen volume needs no
// recovery and a snapshot of its device is consistent as it stands.
int ext4_freeze(super_block* sb) {
  if (sb->s_flags & MS_RDONLY) return 0;
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (!sbi->s_journal) return ext4_commit_super(sb, true);
  // No handle may start between the flush and the superblock that calls
  // the log empty.
  jbd2_journal_lock_updates(sbi->s_journal);
  int err = jbd2_journal_flush(sbi->s_journal);
  if (!err) {
    set_recover_flag(sbi, false);
    update_super_fields(sb);
    err = write_super_buffer(sb, true);
    if (err == 1) err = -EIO;
  }
  jbd2_journal_unlock_updates(sbi->s_journal);
  return err;
}

// Writers come back: the log may again hold updates the home blocks lack,
// which the disk must say before the first of them is committed.
int ext4_unfreeze(super_block* sb) {
  if (sb->s_flags & MS_RDONLY) return 0;
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (!sbi->s_journal) return 0;
  set_recover_flag(sbi, true);
  update_super_fields(sb);
  write_super_buffer(sb, true);
  return 0;
}

// Unlinked inodes go at their last reference, and so do inodes taken out
// of the hash (their number is being reused or was never valid).
int ext4_drop_inode(inode* inode) { return !inode->i_nlink || inode_unhashed(inode); }

// Without a journal nothing is held back for a freeze: the sync before it
// (ext4_sync_fs) has written the superblock with everything else.
const super_operations ext4_nojournal_sops = {
    .alloc_inode = ext4_alloc_inode,
    .destroy_inode = ext4_destroy_inode,
    .dirty_inode = ext4_dirty_inode,
    .write_inode = ext4_write_inode,
    .drop_inode = ext4_drop_inode,
    .evict_inode = ext4_evict_inode,
    .put_super = ext4_put_super,
    .sync_fs = ext4_sync_fs,
    .statfs = ext4_statfs,
    .remount_fs = ext4_remount,
    .show_options = ext4_show_options,
};

}  // namespace

const super_operations ext4_sops = {
    .alloc_inode = ext4_alloc_inode,
    .destroy_inode = ext4_destroy_inode,
    .dirty_inode = ext4_dirty_inode,
    .write_inode = ext4_write_inode,
    .drop_inode = ext4_drop_inode,
    .evict_inode = ext4_evict_inode,
    .put_super = ext4_put_super,
    .sync_fs = ext4_sync_fs,
    .freeze_fs = ext4_freeze,
    .unfreeze_fs = ext4_unfreeze,
    .statfs = ext4_statfs,
    .remount_fs = ext4_remount,
    .show_options = ext4_show_options,
};

// ---- Checksums and descriptors ----

// The volume's checksums are the bare CRC-32C register, as the journal's
// are: both go through the same transform.
u32 ext4_chksum(const ext4_sb_info* sbi, u32 seed, const void* data, u32 len) {
  return jbd2_chksum(sbi ? sbi->s_checksum_driver : nullptr, seed, data, len);
}

// The superblock is checksummed on its own, from ~0 rather than from the
// volume's seed: the seed is derived from a field of the superblock.
u32 ext4_superblock_csum(super_block* sb, const u8* es) {
  return ext4_chksum(sb ? EXT4_SB(sb) : nullptr, ~0u, es, s_sb_checksum);
}

bool ext4_superblock_csum_verify(super_block* sb, const u8* es) {
  if (!ext4_has_metadata_csum(sb)) return true;
  return ext4_le32(es + s_sb_checksum) == ext4_superblock_csum(sb, es);
}

void ext4_superblock_csum_set(super_block* sb) {
  if (!ext4_has_metadata_csum(sb)) return;
  u8* es = EXT4_SB(sb)->s_disk_super;
  ext4_put_le32(es + s_sb_checksum, ext4_superblock_csum(sb, es));
}

// A revision-0 superblock has no feature words as far as older checkers
// know: setting a feature first makes it a revision-1 one with the sizes
// revision 0 implied.
void ext4_update_dynamic_rev(super_block* sb) {
  u8* es = EXT4_SB(sb)->s_disk_super;
  if (ext4_le32(es + s_revision) > 0) return;
  ext4_warning(sb, "updating to rev %d because of new feature flag, running e2fsck is recommended", 1);
  ext4_put_le32(es + s_first_inode, EXT4_GOOD_OLD_FIRST_INO);
  ext4_put_le16(es + s_inode_size, EXT4_GOOD_OLD_INODE_SIZE);
  ext4_put_le32(es + s_revision, 1);
}

void* ext4_kvmalloc(size_t size, gfp_t flags) {
  void* p = kmalloc(size, flags | __GFP_NOWARN);
  return p ? p : __vmalloc(static_cast<unsigned long>(size), flags, PAGE_KERNEL);
}

void* ext4_kvzalloc(size_t size, gfp_t flags) { return ext4_kvmalloc(size, flags | __GFP_ZERO); }

void ext4_kvfree(void* ptr) {
  if (is_vmalloc_or_module_addr(ptr)) vfree(ptr);
  else kfree(ptr);
}

u64 ext4_blocks_count(const ext4_sb_info* sbi) { return sbi->s_block_count; }

namespace {

u64 desc_block(super_block* sb, const u8* gd, u32 lo, u32 hi) {
  u64 v = ext4_le32(gd + lo);
  if (EXT4_SB(sb)->s_desc_size >= 64) v |= static_cast<u64>(ext4_le32(gd + hi)) << 32;
  return v;
}

u32 desc_count(super_block* sb, const u8* gd, u32 lo, u32 hi) {
  u32 v = ext4_le16(gd + lo);
  if (EXT4_SB(sb)->s_desc_size >= 64) v |= static_cast<u32>(ext4_le16(gd + hi)) << 16;
  return v;
}

void desc_block_set(super_block* sb, u8* gd, u32 lo, u32 hi, u64 block) {
  ext4_put_le32(gd + lo, static_cast<u32>(block));
  if (EXT4_SB(sb)->s_desc_size >= 64) ext4_put_le32(gd + hi, static_cast<u32>(block >> 32));
}

}  // namespace

u64 ext4_block_bitmap(super_block* sb, const u8* gd) { return desc_block(sb, gd, bg_block_bitmap_lo, bg_block_bitmap_hi); }
u64 ext4_inode_bitmap(super_block* sb, const u8* gd) { return desc_block(sb, gd, bg_inode_bitmap_lo, bg_inode_bitmap_hi); }
u64 ext4_inode_table(super_block* sb, const u8* gd) { return desc_block(sb, gd, bg_inode_table_lo, bg_inode_table_hi); }
void ext4_block_bitmap_set(super_block* sb, u8* gd, u64 block) {
  desc_block_set(sb, gd, bg_block_bitmap_lo, bg_block_bitmap_hi, block);
}
void ext4_inode_bitmap_set(super_block* sb, u8* gd, u64 block) {
  desc_block_set(sb, gd, bg_inode_bitmap_lo, bg_inode_bitmap_hi, block);
}
void ext4_inode_table_set(super_block* sb, u8* gd, u64 block) {
  desc_block_set(sb, gd, bg_inode_table_lo, bg_inode_table_hi, block);
}
u32 ext4_free_group_clusters(super_block* sb, const u8* gd) {
  return desc_count(sb, gd, bg_free_clusters_lo, bg_free_clusters_hi);
}
u32 ext4_free_inodes_count(super_block* sb, const u8* gd) { return desc_count(sb, gd, bg_free_inodes_lo, bg_free_inodes_hi); }
u32 ext4_used_dirs_count(super_block* sb, const u8* gd) { return desc_count(sb, gd, bg_used_dirs_lo, bg_used_dirs_hi); }
u32 ext4_itable_unused_count(super_block* sb, const u8* gd) {
  return desc_count(sb, gd, bg_itable_free_tail_lo, bg_itable_free_tail_hi);
}

u16 ext4_group_desc_csum(super_block* sb, u32 group, const u8* gd) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u8 le_group[4];
  ext4_put_le32(le_group, group);
  if (ext4_has_metadata_csum(sb)) {
    u8 copy[1024];
    memcpy(copy, gd, sbi->s_desc_size);
    ext4_put_le16(copy + bg_checksum, 0);
    u32 c = ext4_chksum(sbi, sbi->s_checksum_seed, le_group, 4);
    c = ext4_chksum(sbi, c, copy, sbi->s_desc_size);
    return static_cast<u16>(c & 0xFFFF);
  }
  u16 c = crc16(0xFFFF, sbi->s_disk_super + s_volume_uuid, 16);
  c = crc16(c, le_group, 4);
  c = crc16(c, gd, bg_checksum);
  u32 on_disk_size = ext4_le16(sbi->s_disk_super + s_desc_size);
  if (ext4_has_incompat(sb, incompat_64bit) && on_disk_size > 32)
    c = crc16(c, gd + 0x20, (on_disk_size < sbi->s_desc_size ? on_disk_size : sbi->s_desc_size) - 0x20);
  return c;
}

bool ext4_group_desc_csum_verify(super_block* sb, u32 group, const u8* gd) {
  if (!ext4_has_ro_compat(sb, ro_compat_gdt_csum | ro_compat_metadata_csum)) return true;
  return ext4_le16(gd + bg_checksum) == ext4_group_desc_csum(sb, group, gd);
}

const u8* ext4_get_group_desc(super_block* sb, u32 group, buffer_head** bh) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (group >= sbi->s_groups_count) {
    ext4_error(sb, "block_group >= groups_count - block_group = %u, groups_count = %u", group, sbi->s_groups_count);
    return nullptr;
  }
  u32 block = group >> sbi->s_desc_per_block_bits;
  u32 offset = group & (sbi->s_desc_per_block - 1);
  buffer_head* b = sbi->s_desc_buffers[block];
  if (bh) *bh = b;
  return b->b_data + offset * sbi->s_desc_size;
}

namespace {

// While the journal runs, the superblock travels with the metadata it
// describes: its fields change inside a handle.
int journal_super_fields(super_block* sb) {
  buffer_head* bh = EXT4_SB(sb)->s_sb_buffer;
  ext4_handle_guard handle(sb, 1, 1);
  if (handle.err) return handle.err;
  int err = ext4_journal_get_write_access(sb, bh);
  if (err) return err;
  update_super_fields(sb);
  ext4_dirty_metadata(sb, nullptr, bh);
  return 0;
}

}  // namespace

// Writes the in-memory superblock to its block: the free counts summed
// from the descriptors, the write time and the checksum.
int ext4_commit_super(super_block* sb, bool sync) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (sbi->s_journal && !(sb->s_flags & MS_RDONLY)) {
    int err = journal_super_fields(sb);
    if (err) return err;
    return sync ? ext4_force_commit(sb) : 0;
  }
  update_super_fields(sb);
  int err = write_super_buffer(sb, sync);
  return err == 1 ? -EIO : err;
}

int ext4_commit_super_home(super_block* sb, bool sync) {
  if (!EXT4_SB(sb)->s_sb_buffer) return 0;
  update_super_fields(sb);
  return write_super_buffer(sb, sync);
}

namespace {

// Fills the in-memory superblock with the free counts, the write time, the
// bytes written and the checksum.
void update_super_fields(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u8* es = sbi->s_disk_super;
  u64 free_blocks;
  u32 free_inodes;
  count_free(sb, &free_blocks, &free_inodes);
  ext4_put_le32(es + s_free_block_count_lo, static_cast<u32>(free_blocks));
  if (ext4_has_incompat(sb, incompat_64bit)) ext4_put_le32(es + s_free_block_count_hi, static_cast<u32>(free_blocks >> 32));
  ext4_put_le32(es + s_free_inode_count, free_inodes);
  if (!(sb->s_flags & MS_RDONLY)) ext4_put_le32(es + s_write_time, get_seconds());
  u64 kbytes = sbi->s_kbytes_written + ext4_session_sectors_written(sb) / 2;
  ext4_put_le32(es + s_lifetime_kbytes_written, static_cast<u32>(kbytes));
  ext4_put_le32(es + s_lifetime_kbytes_written + 4, static_cast<u32>(kbytes >> 32));
  ext4_superblock_csum_set(sb);
}

// Writes the superblock's buffer to its home block, past the journal: 0,
// the write's error, or 1 when the buffer came back marked with a write
// error. A mark left by an earlier attempt is only reported: the write
// is simply tried again.
int write_super_buffer(super_block* sb, bool sync) {
  buffer_head* bh = EXT4_SB(sb)->s_sb_buffer;
  if (buffer_write_io_error(bh)) {
    ext4_msg(sb, KERN_ERR, "previous I/O error to superblock detected");
    bh_clear(bh, BHF_WRITE_ERROR);
    set_buffer_uptodate(bh);
  }
  mark_buffer_dirty(bh);
  if (!sync) return 0;
  // Forced unit access: a volume marked clean (or as needing recovery)
  // must be so on the media, not in the disk's cache.
  int err = __sync_dirty_buffer(bh, WRITE_SYNC | IOF_FUA);
  if (!buffer_write_io_error(bh)) return err;
  // The contents in memory are still good: the next commit writes them.
  ext4_msg(sb, KERN_ERR, "I/O error while writing superblock");
  bh_clear(bh, BHF_WRITE_ERROR);
  set_buffer_uptodate(bh);
  return 1;
}

}  // namespace

// ---- Mount ----

namespace {

bool ext4_feature_set_ok(super_block* sb, bool readonly) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (sbi->s_incompat & ~incompat_supported) {
    ext4_msg(sb, KERN_ERR, "Couldn't mount because of unsupported optional features (%x)",
             sbi->s_incompat & ~incompat_supported);
    return false;
  }
  if (readonly) return true;
  if (sbi->s_ro_compat & ~ro_compat_supported) {
    ext4_msg(sb, KERN_ERR, "couldn't mount RDWR because of unsupported optional features (%x)",
             sbi->s_ro_compat & ~ro_compat_supported);
    return false;
  }
  if ((sbi->s_ro_compat & ro_compat_bigalloc) && !(sbi->s_incompat & incompat_extents)) {
    ext4_msg(sb, KERN_ERR, "Can't support bigalloc feature without extents feature\n");
    return false;
  }
  if (sbi->s_ro_compat & ro_compat_quota) {
    ext4_msg(sb, KERN_ERR, "Filesystem with quota feature cannot be mounted RDWR without CONFIG_QUOTA");
    return false;
  }
  return true;
}

// Largest file size reachable through the block map (indirect blocks).
s64 ext4_max_bitmap_size(u32 bits, bool huge_file) {
  const s64 max = (1ll << 43) - 1;
  s64 per = 1ll << (bits - 2);
  s64 reach = 12 + per + per * per + per * per * per;
  s64 meta = 3 + 2 * per + per * per;
  s64 upper = huge_file ? (1ll << 48) - 1 : static_cast<s64>(0xFFFFFFFFull >> (bits - 9));
  s64 res = reach << bits;
  if (res > max) res = max;
  s64 by_count = (upper - meta) << bits;
  if (by_count < res) res = by_count;
  return res;
}

s64 ext4_max_size(u32 bits, bool huge_file) {
  s64 limit = huge_file ? (1ll << 43) - 1 : static_cast<s64>((0xFFFFFFFFull >> (bits - 9)) << bits);
  s64 by_blocks = static_cast<s64>(0xFFFFFFFFull << bits);
  return by_blocks < limit ? by_blocks : limit;
}


}  // namespace

u64 descriptor_location(super_block* sb, u64 sb_block, u32 nr) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 first_meta_bg = ext4_le32(sbi->s_disk_super + s_first_meta_group);
  if (!(sbi->s_incompat & incompat_meta_bg) || nr < first_meta_bg) return sb_block + nr + 1;
  u32 group = nr * sbi->s_desc_per_block;
  u64 first = static_cast<u64>(group) * sbi->s_blocks_per_group + sbi->s_first_data_block;
  return first + (ext4_bg_has_super(sbi, group) ? 1 : 0);
}

namespace {

// Reads and checks the group descriptors (geometry already set).
int load_descriptors(super_block* sb, u64 sb_block, bool readonly) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  sbi->s_desc_buffers = static_cast<buffer_head**>(ext4_kvzalloc(sbi->s_desc_blocks * sizeof(buffer_head*), GFP_KERNEL));
  if (!sbi->s_desc_buffers) {
    ext4_msg(sb, KERN_ERR, "not enough memory");
    return -ENOMEM;
  }
  for (u32 i = 0; i < sbi->s_desc_blocks; ++i) {
    sbi->s_desc_buffers[i] = sb_bread(sb, descriptor_location(sb, sb_block, i));
    if (!sbi->s_desc_buffers[i]) {
      ext4_msg(sb, KERN_ERR, "can't read group descriptor %d", static_cast<int>(i));
      return -EINVAL;
    }
  }
  u64 block_count = ext4_blocks_count(sbi);
  bool flex = sbi->s_incompat & incompat_flex_bg;
  for (u32 g = 0; g < sbi->s_groups_count; ++g) {
    const u8* gd = ext4_get_group_desc(sb, g, nullptr);
    u64 first = sbi->s_first_data_block + (flex ? 0 : static_cast<u64>(g) * sbi->s_blocks_per_group);
    u64 last = (flex || g == sbi->s_groups_count - 1) ? block_count - 1 : first + sbi->s_blocks_per_group - 1;
    const char* bad = nullptr;
    u64 where = 0;
    if ((where = ext4_block_bitmap(sb, gd)) < first || where > last) {
      bad = "Block bitmap";
    } else if ((where = ext4_inode_bitmap(sb, gd)) < first || where > last) {
      bad = "Inode bitmap";
    } else if ((where = ext4_inode_table(sb, gd)) < first || where + sbi->s_itable_blocks_per_group - 1 > last) {
      bad = "Inode table";
    }
    if (bad) {
      ext4_msg(sb, KERN_ERR, "ext4_check_descriptors: %s for group %u not in group (block %llu)!", bad, g,
               static_cast<unsigned long long>(where));
      ext4_msg(sb, KERN_ERR, "group descriptors corrupted!");
      return -EINVAL;
    }
    if (!ext4_group_desc_csum_verify(sb, g, gd)) {
      ext4_msg(sb, KERN_ERR, "ext4_check_descriptors: Checksum for group %u failed (%u!=%u)", g,
               ext4_group_desc_csum(sb, g, gd), ext4_le16(gd + bg_checksum));
      if (!readonly) {
        ext4_msg(sb, KERN_ERR, "group descriptors corrupted!");
        return -EINVAL;
      }
    }
  }
  return 0;
}

// Reads the superblock at the block size now set; null when unreadable.
buffer_head* read_super_buffer(super_block* sb, u64* block, u32* offset) {
  u64 byte = EXT4_SB(sb)->s_sb_location * EXT4_MIN_BLOCK_SIZE;
  *block = byte / sb->s_blocksize;
  *offset = static_cast<u32>(byte % sb->s_blocksize);
  return sb_bread(sb, *block);
}

// A superblock copy asked for with "sb=<n>" (1 KiB units, any C base) at
// the start of the options, which then go on after it; 1 otherwise.
u64 get_sb_location(char** options) {
  char* text = *options;
  if (!text || strncmp(text, "sb=", 3)) return 1;
  char* end;
  u64 location = simple_strtoull(text + 3, &end, 0);
  if (*end == ',') {
    *options = end + 1;
  } else if (!*end) {
    *options = end;
  } else {
    printk(KERN_ERR "EXT4-fs: Invalid sb= value: %s\n", text);
    return 1;
  }
  return location;
}

}  // namespace

namespace {

// Marks in scratch the clusters of group g that [block, block + count)
// takes; whether it lies in the group at all.
bool mark_group_clusters(super_block* sb, u32 g, u64 block, u32 count, u8* scratch) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u64 first = ext4_group_first_block(sb, g);
  u64 last = first + sbi->s_blocks_per_group - 1;
  if (block < first || block + count - 1 > last) return false;
  auto* bits = reinterpret_cast<u32*>(scratch);
  for (u32 i = 0; i < count; ++i) __set_bit(static_cast<u32>((block + i - first) >> sbi->s_cluster_bits), bits);
  return true;
}

// Clusters of group g holding metadata. With bigalloc a cluster may mix
// metadata and data, and any group's bitmaps and table may lie in g, so
// the clusters are marked in scratch (left zeroed) and counted.
u32 group_overhead_clusters(super_block* sb, u32 g, u8* scratch) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 super_copy = ext4_bg_has_super(sbi, g) ? 1 : 0;
  if (!(sbi->s_ro_compat & ro_compat_bigalloc))
    return 2 + sbi->s_itable_blocks_per_group + ext4_bg_num_gdb(sb, g) + super_copy;
  bool marked = false;
  for (u32 j = 0; j < sbi->s_groups_count; ++j) {
    const u8* gd = ext4_get_group_desc(sb, j, nullptr);
    if (!gd) continue;
    marked |= mark_group_clusters(sb, g, ext4_block_bitmap(sb, gd), 1, scratch);
    marked |= mark_group_clusters(sb, g, ext4_inode_bitmap(sb, gd), 1, scratch);
    marked |= mark_group_clusters(sb, g, ext4_inode_table(sb, gd), sbi->s_itable_blocks_per_group, scratch);
  }
  u64 first = ext4_group_first_block(sb, g);
  u32 gdb = ext4_bg_num_gdb(sb, g);
  if (super_copy + gdb) marked |= mark_group_clusters(sb, g, first, super_copy + gdb, scratch);
  if (!marked) return 0;
  u32 used = static_cast<u32>(memweight(scratch, sbi->s_clusters_per_group / 8));
  memset(scratch, 0, sb->s_blocksize);
  return used;
}

// Blocks of a journal kept in an inode of the volume; one on a device of
// its own takes nothing here. Read from the inode, so that the count does
// not depend on whether this mount keeps the journal loaded.
u32 internal_journal_blocks(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 ino = ext4_le32(sbi->s_disk_super + s_journal_inode);
  if (!(sbi->s_compat & compat_has_journal) || !ino) return 0;
  if (sbi->s_journal_inode) return static_cast<u32>(i_size_read(sbi->s_journal_inode) >> sb->s_blocksize_bits);
  inode* ji = ext4_iget(sb, ino);
  if (IS_ERR(ji)) return 0;
  u32 blocks = static_cast<u32>(i_size_read(ji) >> sb->s_blocksize_bits);
  iput(ji);
  return blocks;
}

}  // namespace

int ext4_calculate_overhead(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  auto* scratch = static_cast<u8*>(kzalloc(sb->s_blocksize, GFP_NOFS));
  if (!scratch) return -ENOMEM;
  u64 overhead = sbi->s_first_data_block >> sbi->s_cluster_bits;
  for (u32 g = 0; g < sbi->s_groups_count; ++g) {
    overhead += group_overhead_clusters(sb, g, scratch);
    cond_resched();
  }
  overhead += (internal_journal_blocks(sb) + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits;
  kfree(scratch);
  // statfs reads it without a lock.
  smp_mb();
  sbi->s_overhead = overhead;
  smp_mb();
  // A count the superblock keeps (mkfs's) no longer describes a volume
  // that grew: the next mount takes this one (written with the next
  // commit of the superblock).
  u8* es = sbi->s_disk_super;
  if (ext4_le32(es + s_overhead_clusters)) ext4_put_le32(es + s_overhead_clusters, static_cast<u32>(overhead));
  return 0;
}

namespace {

// The first reason, if any, to have the volume checked before use.
const char* check_advice(ext4_sb_info* sbi) {
  const u8* es = sbi->s_disk_super;
  s16 max_count = static_cast<s16>(ext4_le16(es + s_max_mount_count));
  u32 interval = ext4_le32(es + s_check_interval);
  if (!(sbi->s_mount_state & fs_state_valid)) return "warning: mounting unchecked fs, running e2fsck is recommended";
  if (sbi->s_mount_state & fs_state_error) return "warning: mounting fs with errors, running e2fsck is recommended";
  if (max_count > 0 && ext4_le16(es + s_mount_count) >= static_cast<u16>(max_count))
    return "warning: maximal mount count reached, running e2fsck is recommended";
  if (interval && static_cast<u64>(ext4_le32(es + s_last_check_time)) + interval <= get_seconds())
    return "warning: checktime reached, running e2fsck is recommended";
  return nullptr;
}

// A read-write mount: counted, stamped, and marked not clean until the
// unmount puts the state back.
void ext4_setup_super(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u8* es = sbi->s_disk_super;
  const char* advice = check_advice(sbi);
  if (advice) ext4_msg(sb, KERN_WARNING, "%s", advice);
  ext4_put_le16(es + s_fs_state, static_cast<u16>(sbi->s_mount_state & ~fs_state_valid));
  s16 max_count = static_cast<s16>(ext4_le16(es + s_max_mount_count));
  if (!max_count) ext4_put_le16(es + s_max_mount_count, 20);
  ext4_put_le16(es + s_mount_count, static_cast<u16>(ext4_le16(es + s_mount_count) + 1));
  ext4_put_le32(es + s_mount_time, get_seconds());
  ext4_update_dynamic_rev(sb);
  ext4_commit_super(sb, true);
}

// The options every mount starts from: fixed ones, those the superblock
// asks for, and its error behaviour.
void set_default_options(super_block* sb, ext4_type_kind kind) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  const u8* es = sbi->s_disk_super;
  u32 defm = ext4_le32(es + s_default_mount_options);
  sbi->s_mount_opt |= mount_opt_user_xattr | mount_opt_init_itable;
  if (!(defm & defm_nobarrier)) sbi->s_mount_opt |= mount_opt_barrier;
  if (defm & defm_debug) sbi->s_mount_opt |= mount_opt_debug;
  if (defm & defm_bsdgroups) sbi->s_mount_opt |= mount_opt_grpid;
  if (defm & defm_uid16) sbi->s_mount_opt |= mount_opt_nouid32;
  if (defm & defm_block_validity) sbi->s_mount_opt |= mount_opt_block_validity;
  if (defm & defm_discard) sbi->s_mount_opt |= mount_opt_discard;
  switch (defm & defm_jmode) {
    case 0x20: sbi->s_mount_opt |= mount_opt_data_journal; break;
    case 0x40: sbi->s_mount_opt |= mount_opt_data_ordered; break;
    case 0x60: sbi->s_mount_opt |= mount_opt_data_writeback; break;
    default: break;
  }
  // Delayed allocation is the default of the "ext4" type, unless the
  // volume's default options turn it off.
  if (kind == ext4_type_kind::ext4 && !(defm & defm_nodelalloc)) sbi->s_mount_opt |= mount_opt_delalloc;
  switch (ext4_le16(es + s_error_behaviour)) {
    case errors_continue: sbi->s_mount_opt |= mount_opt_errors_continue; break;
    case errors_panic: sbi->s_mount_opt |= mount_opt_errors_panic; break;
    default: sbi->s_mount_opt |= mount_opt_errors_remount_ro; break;
  }
  sbi->s_reserved_uid = ext4_le16(es + s_default_reserved_uid);
  sbi->s_reserved_gid = ext4_le16(es + s_default_reserved_gid);
  sbi->s_commit_interval = 5 * HZ;
  sbi->s_min_batch_time = 0;
  sbi->s_max_batch_time = 15000;
  sbi->s_lazyinit_wait_mult = 10;
}

// The stripe the allocator aligns to: the "stripe=" value, else the RAID
// geometry mkfs recorded; one that is not set, or wider than a group (it
// cannot be aligned to), gives way to the next; a stripe of one block is
// none.
u32 choose_stripe(ext4_sb_info* sbi, u32 option) {
  const u8* es = sbi->s_disk_super;
  const u32 candidates[] = {option, ext4_le32(es + s_raid_stripe_width), ext4_le16(es + s_raid_stride)};
  for (u32 stripe : candidates) {
    if (stripe && stripe <= sbi->s_blocks_per_group) return stripe > 1 ? stripe : 0;
  }
  return 0;
}

// The extra inode bytes new inodes get: the fields this system keeps
// there, or more when the volume asks for it, as far as the inode has room.
void set_want_extra_isize(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  const u8* es = sbi->s_disk_super;
  const u16 fields = version_high + 4 - EXT4_GOOD_OLD_INODE_SIZE;
  if (sbi->s_inode_size <= EXT4_GOOD_OLD_INODE_SIZE) return;
  sbi->s_want_extra_isize = fields;
  if (sbi->s_ro_compat & ro_compat_extra_isize) {
    u16 want = ext4_le16(es + s_want_extra_inode_size);
    u16 min = ext4_le16(es + s_min_extra_inode_size);
    if (want > sbi->s_want_extra_isize) sbi->s_want_extra_isize = want;
    if (min > sbi->s_want_extra_isize) sbi->s_want_extra_isize = min;
  }
  if (EXT4_GOOD_OLD_INODE_SIZE + sbi->s_want_extra_isize > sbi->s_inode_size) {
    sbi->s_want_extra_isize = fields;
    ext4_msg(sb, KERN_INFO, "required extra inode space notavailable");
  }
}

// The geometry of the volume from its superblock; 0 or an error.
int ext4_geometry(super_block* sb, int silent) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  const u8* es = sbi->s_disk_super;
  u32 bits = sb->s_blocksize_bits;
  sbi->s_block_count = ext4_le32(es + s_block_count_lo);
  if (sbi->s_incompat & incompat_64bit) sbi->s_block_count |= static_cast<u64>(ext4_le32(es + s_block_count_hi)) << 32;
  bool huge = sbi->s_ro_compat & ro_compat_huge_file;
  sbi->s_bitmap_maxbytes = ext4_max_bitmap_size(bits, huge);
  sb->s_maxbytes = ext4_max_size(bits, huge);
  if (ext4_le32(es + s_revision) == 0) {
    sbi->s_inode_size = EXT4_GOOD_OLD_INODE_SIZE;
    sbi->s_first_inode = EXT4_GOOD_OLD_FIRST_INO;
  } else {
    sbi->s_inode_size = ext4_le16(es + s_inode_size);
    sbi->s_first_inode = ext4_le32(es + s_first_inode);
    u32 is = sbi->s_inode_size;
    if (is < EXT4_GOOD_OLD_INODE_SIZE || (is & (is - 1)) || is > sb->s_blocksize) {
      ext4_msg(sb, KERN_ERR, "unsupported inode size: %d", static_cast<int>(is));
      return -EINVAL;
    }
    if (is > EXT4_GOOD_OLD_INODE_SIZE) sb->s_time_gran = 1;
  }
  sbi->s_desc_size = 32;
  if (sbi->s_incompat & incompat_64bit) {
    u32 ds = ext4_le16(es + s_desc_size);
    if (ds < 64 || ds > 1024 || (ds & (ds - 1))) {
      ext4_msg(sb, KERN_ERR, "unsupported descriptor size %lu", static_cast<unsigned long>(ds));
      return -EINVAL;
    }
    sbi->s_desc_size = ds;
  }
  sbi->s_blocks_per_group = ext4_le32(es + s_blocks_per_group);
  sbi->s_inodes_per_group = ext4_le32(es + s_inodes_per_group);
  sbi->s_inodes_per_block = sb->s_blocksize / sbi->s_inode_size;
  if (!sbi->s_inodes_per_group || !sbi->s_inodes_per_block || !sbi->s_blocks_per_group) {
    if (!silent) ext4_msg(sb, KERN_ERR, "VFS: Can't find ext4 filesystem");
    return -EINVAL;
  }
  sbi->s_itable_blocks_per_group = sbi->s_inodes_per_group / sbi->s_inodes_per_block;
  sbi->s_desc_per_block = sb->s_blocksize / sbi->s_desc_size;
  sbi->s_desc_per_block_bits = static_cast<u32>(__builtin_ctz(sbi->s_desc_per_block));
  sbi->s_addr_per_block_bits = bits - 2;
  sbi->s_mount_state = ext4_le16(es + s_fs_state);
  for (int i = 0; i < 4; ++i) sbi->s_hash_seed[i] = ext4_le32(es + s_hash_seed + 4 * i);
  sbi->s_default_hash_version = es[s_default_hash_version];
  // A volume that does not say how its names were hashed takes this
  // machine's signed chars from now on (written at the next commit).
  u32 misc = ext4_le32(es + s_misc_flags);
  if (misc & sbflag_unsigned_hash) sbi->s_hash_unsigned = 3;
  else if (!(misc & sbflag_signed_hash)) ext4_put_le32(sbi->s_disk_super + s_misc_flags, misc | sbflag_signed_hash);

  u32 cluster_size = EXT4_MIN_BLOCK_SIZE << ext4_le32(es + s_cluster_size_log);
  if (sbi->s_ro_compat & ro_compat_bigalloc) {
    if (ext4_le32(es + s_cluster_size_log) > 16 || cluster_size < sb->s_blocksize) {
      ext4_msg(sb, KERN_ERR, "cluster size (%d) smaller than block size (%d)", static_cast<int>(cluster_size),
               static_cast<int>(sb->s_blocksize));
      return -EINVAL;
    }
    sbi->s_cluster_bits = ext4_le32(es + s_cluster_size_log) - ext4_le32(es + s_block_size_log);
    sbi->s_clusters_per_group = ext4_le32(es + s_clusters_per_group);
    if (sbi->s_clusters_per_group > sb->s_blocksize * 8) {
      ext4_msg(sb, KERN_ERR, "#clusters per group too big: %lu", static_cast<unsigned long>(sbi->s_clusters_per_group));
      return -EINVAL;
    }
    if (static_cast<u64>(sbi->s_blocks_per_group) !=
        static_cast<u64>(cluster_size / sb->s_blocksize) * sbi->s_clusters_per_group) {
      ext4_msg(sb, KERN_ERR, "blocks per group (%lu) and clusters per group (%lu) inconsistent",
               static_cast<unsigned long>(sbi->s_blocks_per_group),
               static_cast<unsigned long>(sbi->s_clusters_per_group));
      return -EINVAL;
    }
  } else {
    if (cluster_size != sb->s_blocksize)
      ext4_warning(sb, "fragment/cluster size (%d) != block size (%d)", static_cast<int>(cluster_size),
                   static_cast<int>(sb->s_blocksize));
    if (sbi->s_blocks_per_group > sb->s_blocksize * 8) {
      ext4_msg(sb, KERN_ERR, "#blocks per group too big: %lu", static_cast<unsigned long>(sbi->s_blocks_per_group));
      return -EINVAL;
    }
    sbi->s_clusters_per_group = sbi->s_blocks_per_group;
    sbi->s_cluster_bits = 0;
  }
  sbi->s_cluster_ratio = 1u << sbi->s_cluster_bits;
  if (sbi->s_inodes_per_group > sb->s_blocksize * 8) {
    ext4_msg(sb, KERN_ERR, "#inodes per group too big: %lu", static_cast<unsigned long>(sbi->s_inodes_per_group));
    return -EINVAL;
  }
  int err = generic_check_addressable(bits, sbi->s_block_count);
  if (err) {
    ext4_msg(sb, KERN_ERR, "filesystem too large to mount safely on this system");
    return err;
  }
  u64 dev_blocks = static_cast<u64>(i_size_read(sb->s_bdev->bd_inode)) >> bits;
  if (dev_blocks && sbi->s_block_count > dev_blocks) {
    ext4_msg(sb, KERN_WARNING, "bad geometry: block count %llu exceeds size of device (%llu blocks)",
             static_cast<unsigned long long>(sbi->s_block_count), static_cast<unsigned long long>(dev_blocks));
    return -EINVAL;
  }
  sbi->s_first_data_block = ext4_le32(es + s_first_data_block);
  if (sbi->s_block_count <= sbi->s_first_data_block) {
    ext4_msg(sb, KERN_WARNING, "bad geometry: first data block %u is beyond end of filesystem (%llu)",
             sbi->s_first_data_block, static_cast<unsigned long long>(sbi->s_block_count));
    return -EINVAL;
  }
  u64 groups = (sbi->s_block_count - sbi->s_first_data_block + sbi->s_blocks_per_group - 1) / sbi->s_blocks_per_group;
  if (groups > 0xFFFFFFFFull - sbi->s_desc_per_block) {
    ext4_msg(sb, KERN_WARNING, "groups count too large: %u (block count %llu, first data block %u, blocks per group %lu)",
             static_cast<u32>(groups), static_cast<unsigned long long>(sbi->s_block_count), sbi->s_first_data_block,
             static_cast<unsigned long>(sbi->s_blocks_per_group));
    return -EINVAL;
  }
  sbi->s_groups_count = static_cast<u32>(groups);
  u32 blockfile_limit = 0xFFFFFFFFu / sbi->s_blocks_per_group;
  sbi->s_blockfile_groups = sbi->s_groups_count < blockfile_limit ? sbi->s_groups_count : blockfile_limit;
  // Every inode number must lie in some group.
  sbi->s_inode_count = ext4_le32(es + s_inode_count);
  if (static_cast<u64>(sbi->s_groups_count) * sbi->s_inodes_per_group < sbi->s_inode_count ||
      sbi->s_inode_count < sbi->s_first_inode) {
    ext4_msg(sb, KERN_ERR, "inodes count not valid: %u vs %llu", sbi->s_inode_count,
             static_cast<unsigned long long>(static_cast<u64>(sbi->s_groups_count) * sbi->s_inodes_per_group));
    return -EINVAL;
  }
  sbi->s_desc_blocks = (sbi->s_groups_count + sbi->s_desc_per_block - 1) / sbi->s_desc_per_block;
  return 0;
}

int ext4_fill_super(super_block* sb, void* data, int silent, ext4_type_kind kind) {
  auto* sbi = static_cast<ext4_sb_info*>(kzalloc(sizeof(ext4_sb_info), GFP_KERNEL));
  if (!sbi) return -ENOMEM;
  sb->s_fs_info = sbi;
  sbi->s_sb = sb;
  setup_timer(&sbi->s_error_report_timer, print_daily_error_info, reinterpret_cast<unsigned long>(sb));
  sbi->s_inode_readahead_blks = 32;
  sbi->s_max_writeback_mb_bump = 128;
  sbi->s_extent_max_zeroout_kb = 32;
  char* options = static_cast<char*>(data);
  sbi->s_sb_location = get_sb_location(&options);
  mount_request req{kind};
  bool readonly = sb->s_flags & MS_RDONLY;
  int err = -EINVAL;
  u64 sb_block;
  u32 offset;
  u8* es;
  inode* root;

  int blocksize = sb_min_blocksize(sb, EXT4_MIN_BLOCK_SIZE);
  if (!blocksize) {
    ext4_msg(sb, KERN_ERR, "unable to set blocksize");
    goto failed;
  }
  sbi->s_sb_buffer = read_super_buffer(sb, &sb_block, &offset);
  if (!sbi->s_sb_buffer) {
    ext4_msg(sb, KERN_ERR, "unable to read superblock");
    goto failed;
  }
  es = sbi->s_sb_buffer->b_data + offset;
  sbi->s_disk_super = es;
  sb->s_magic = ext4_le16(es + s_magic);
  if (sb->s_magic != ext4_super_magic) {
    if (!silent) ext4_msg(sb, KERN_ERR, "VFS: Can't find ext4 filesystem");
    goto failed;
  }
  sbi->s_compat = ext4_le32(es + s_compat_features);
  sbi->s_incompat = ext4_le32(es + s_incompat_features);
  sbi->s_ro_compat = ext4_le32(es + s_ro_compat_features);
  if ((sbi->s_ro_compat & ro_compat_gdt_csum) && (sbi->s_ro_compat & ro_compat_metadata_csum))
    ext4_warning(sb, KERN_INFO "metadata_csum and uninit_bg are redundant flags; please run fsck.");
  if (sbi->s_ro_compat & ro_compat_metadata_csum) {
    if (es[s_checksum_algorithm] != 1) {
      ext4_msg(sb, KERN_ERR, "VFS: Found ext4 filesystem with unknown checksum algorithm.");
      goto failed;
    }
    crypto_shash* tfm = crypto_alloc_shash("crc32c", 0, 0);
    if (IS_ERR(tfm)) {
      ext4_msg(sb, KERN_ERR, "Cannot load crc32c driver.");
      err = static_cast<int>(PTR_ERR(tfm));
      goto failed;
    }
    sbi->s_checksum_driver = tfm;
    if (!ext4_superblock_csum_verify(sb, es)) {
      ext4_msg(sb, KERN_ERR, "VFS: Found ext4 filesystem with invalid superblock checksum.  Run e2fsck?");
      goto failed;
    }
    sbi->s_checksum_seed = ext4_chksum(sbi, ~0u, es + s_volume_uuid, 16);
  }
  set_default_options(sb, kind);
  sbi->s_creator_os = ext4_le32(es + s_creator_os);
  {
    // The volume's own options come first; a fault in them only warns.
    char stored[65];
    memcpy(stored, es + s_mount_options, 64);
    stored[64] = 0;
    if (!parse_options(sb, stored, &req))
      ext4_msg(sb, KERN_WARNING, "failed to parse options in superblock: %s", stored);
  }
  sbi->s_default_mount_opt = sbi->s_mount_opt;
  if (!parse_options(sb, options, &req)) goto failed;
  sbi->s_journal_ioprio = req.journal_ioprio;
  if ((sbi->s_mount_opt & mount_opt_data_flags) == mount_opt_data_journal) {
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_WARNING "EXT4-fs: Warning: mounting with data=journal disables delayed allocation and O_DIRECT support!\n");
    }
    if (sbi->s_mount_opt2 & mount_opt2_explicit_delalloc) {
      ext4_msg(sb, KERN_ERR, "can't mount with both data=journal and delalloc");
      goto failed;
    }
    sbi->s_mount_opt &= ~mount_opt_delalloc;
  }

  if (kind == ext4_type_kind::ext2) {
    if ((sbi->s_incompat & ~(incompat_filetype | incompat_meta_bg)) ||
        (!readonly && (sbi->s_ro_compat & ~(ro_compat_sparse_super | ro_compat_large_file | ro_compat_btree_dir)))) {
      ext4_msg(sb, KERN_ERR, "couldn't mount as ext2 due to feature incompatibilities");
      goto failed;
    }
    ext4_msg(sb, KERN_INFO, "mounting ext2 file system using the ext4 subsystem");
  } else if (kind == ext4_type_kind::ext3) {
    if ((sbi->s_incompat & ~(incompat_filetype | incompat_recover | incompat_meta_bg)) ||
        !(sbi->s_compat & compat_has_journal) ||
        (!readonly && (sbi->s_ro_compat & ~(ro_compat_sparse_super | ro_compat_large_file | ro_compat_btree_dir)))) {
      ext4_msg(sb, KERN_ERR, "couldn't mount as ext3 due to feature incompatibilities");
      goto failed;
    }
    ext4_msg(sb, KERN_INFO, "mounting ext3 file system using the ext4 subsystem");
  }
  if (!ext4_feature_set_ok(sb, readonly)) goto failed;

  blocksize = static_cast<int>(EXT4_MIN_BLOCK_SIZE << (ext4_le32(es + s_block_size_log) & 31));
  if (ext4_le32(es + s_block_size_log) > 6) {
    ext4_msg(sb, KERN_ERR, "Unsupported filesystem blocksize %d", blocksize);
    goto failed;
  }
  if (static_cast<u32>(blocksize) != sb->s_blocksize) {
    // The buffer of the first read goes before the device's cache is
    // dropped for the new size: a page whose buffer is still held cannot
    // be freed then, and would be lost once the buffer is released.
    brelse(sbi->s_sb_buffer);
    sbi->s_sb_buffer = nullptr;
    sbi->s_disk_super = nullptr;
    if (!sb_set_blocksize(sb, blocksize)) {
      ext4_msg(sb, KERN_ERR, "bad block size %d", blocksize);
      goto failed;
    }
    sbi->s_sb_buffer = read_super_buffer(sb, &sb_block, &offset);
    if (!sbi->s_sb_buffer) {
      ext4_msg(sb, KERN_ERR, "Can't read superblock on 2nd try");
      goto failed;
    }
    es = sbi->s_sb_buffer->b_data + offset;
    sbi->s_disk_super = es;
    if (ext4_le16(es + s_magic) != ext4_super_magic) {
      ext4_msg(sb, KERN_ERR, "Magic mismatch, very weird!");
      goto failed;
    }
  }
  err = ext4_geometry(sb, silent);
  if (err) goto failed;
  sbi->s_stripe = choose_stripe(sbi, sbi->s_stripe);
  if (sbi->s_mount_opt & mount_opt_debug)
    printk(KERN_INFO "[EXT4 FS bs=%lu, gc=%u, bpg=%lu, ipg=%lu, mo=%04x, mo2=%04x]\n",
           static_cast<unsigned long>(sb->s_blocksize), sbi->s_groups_count,
           static_cast<unsigned long>(sbi->s_blocks_per_group), static_cast<unsigned long>(sbi->s_inodes_per_group),
           sbi->s_mount_opt, sbi->s_mount_opt2);
  ext4_start_write_statistics(sb);
  err = load_descriptors(sb, sb_block, readonly);
  if (err) goto failed;
  err = -EINVAL;

  if ((sbi->s_compat & compat_has_journal) && (sbi->s_mount_opt & mount_opt_noload) && !readonly) {
    ext4_msg(sb, KERN_ERR, "write access unavailable, skipping orphan cleanup");
    goto failed;
  }
  {
    u64 free_blocks;
    u32 free_inodes;
    count_free(sb, &free_blocks, &free_inodes);
    if (percpu_counter_init(&sbi->s_free_clusters_counter, static_cast<s64>(free_blocks >> sbi->s_cluster_bits)) ||
        percpu_counter_init(&sbi->s_dirty_clusters_counter, 0) ||
        percpu_counter_init(&sbi->s_free_inodes_counter, free_inodes) ||
        percpu_counter_init(&sbi->s_dirs_counter, ext4_count_dirs(sb)) ||
        percpu_counter_init(&sbi->s_extent_status_count, 0)) {
      ext4_msg(sb, KERN_ERR, "insufficient memory");
      err = -ENOMEM;
      goto failed;
    }
  }
  err = ext4_fill_flex_info(sb);
  if (err) goto failed;
  err = -EINVAL;
  // After its counter is set up, which the shrinker reads at any time, and
  // before the first inode is read, which joins the LRU list.
  ext4_es_register_shrinker(sb);
  spin_lock_init(&sbi->s_next_gen_lock);
  get_random_bytes(&sbi->s_next_generation, sizeof sbi->s_next_generation);
  set_want_extra_isize(sb);

  sb->s_op = (sbi->s_compat & compat_has_journal) && !(sbi->s_mount_opt & mount_opt_noload) ? &ext4_sops
                                                                                            : &ext4_nojournal_sops;
  sb->s_export_op = &ext4_export_ops;
  sb->s_xattr = ext4_xattr_handlers;
  memcpy(sb->s_uuid, es + s_volume_uuid, 16);
  INIT_LIST_HEAD(&sbi->s_orphan_list);
  mutex_init(&sbi->s_orphan_lock);
  if (!(sbi->s_mount_opt & mount_opt_data_flags)) sbi->s_mount_opt |= mount_opt_data_ordered;
  if (!readonly && (sbi->s_incompat & incompat_mmp) &&
      ext4_multi_mount_protect(sb, ext4_le32(es + s_mmp_block) | static_cast<u64>(ext4_le32(es + s_mmp_block + 4)) << 32))
    goto failed;
  if ((sbi->s_compat & compat_has_journal) && !(sbi->s_mount_opt & mount_opt_noload)) {
    err = ext4_load_journal(sb, readonly, req.journal_devnum);
    if (err) goto failed;
    err = -EINVAL;
  }
  // A count mkfs or resize stored saves scanning every group.
  sbi->s_overhead = ext4_le32(es + s_overhead_clusters);
  if (!sbi->s_overhead) {
    err = ext4_calculate_overhead(sb);
    if (err) goto failed;
    err = -EINVAL;
  }
  err = ext4_create_dio_wq(sb);
  if (err) goto failed;
  ext4_proc_dir_create(sb);
  ext4_options_proc_init(sb);
  ext4_ext_init(sb);
  err = ext4_mb_init(sb);
  if (err) goto failed;
  err = -EINVAL;
  err = ext4_setup_system_zone(sb);
  if (err) {
    ext4_msg(sb, KERN_ERR, "failed to initialize system zone (%d)", err);
    goto failed;
  }
  err = ext4_register_li_request(sb, ext4_first_unzeroed_group(sb));
  if (err) goto failed;
  err = ext4_register_sysfs(sb);
  if (err) goto failed;
  err = -EINVAL;
  root = ext4_iget(sb, EXT4_ROOT_INO);
  if (IS_ERR(root)) {
    ext4_msg(sb, KERN_ERR, "get root inode failed");
    err = static_cast<int>(PTR_ERR(root));
    goto failed;
  }
  if (!S_ISDIR(root->i_mode) || !root->i_blocks || !root->i_size) {
    ext4_msg(sb, KERN_ERR, "corrupt root inode, run e2fsck");
    iput(root);
    goto failed;
  }
  sb->s_root = d_make_root(root);
  if (!sb->s_root) {
    ext4_msg(sb, KERN_ERR, "get root dentry failed");
    err = -ENOMEM;
    goto failed;
  }
  if (ext4_le32(es + s_revision) > 1) {
    ext4_msg(sb, KERN_ERR, "revision level too high, forcing read-only mode");
    sb->s_flags |= MS_RDONLY;
  }
  if (!(sb->s_flags & MS_RDONLY)) {
    ext4_setup_super(sb);
    ext4_orphan_cleanup(sb);
  }
  if (sbi->s_mount_opt & mount_opt_discard) {
    blkdev_queue* q = bdev_get_queue(sb->s_bdev);
    if (!q || !blk_queue_flag(q, QF_DISCARD))
      ext4_msg(sb, KERN_WARNING, "mounting with \"discard\" option, but the device does not support discard");
  }
  ext4_msg(sb, KERN_INFO, "mounted filesystem with%s. Opts: %s%s%s",
           !sbi->s_journal                                                           ? "out journal"
           : (sbi->s_mount_opt & mount_opt_data_flags) == mount_opt_data_writeback ? " writeback data mode"
           : (sbi->s_mount_opt & mount_opt_data_flags) == mount_opt_data_journal   ? " journalled data mode"
                                                                                    : " ordered data mode",
           "", "",
           data ? static_cast<char*>(data) : "");
  // Errors recorded by earlier mounts are recalled soon after this one.
  if (ext4_le32(es + s_error_count)) mod_timer(&sbi->s_error_report_timer, jiffies + 300 * HZ);
  return 0;

failed:
  ext4_msg(sb, KERN_ERR, "mount failed");
  ext4_destroy_dio_wq(sb);
  ext4_es_unregister_shrinker(sb);
  ext4_unregister_li_request(sb);
  ext4_unregister_sysfs(sb);
  ext4_release_journal(sb);
  ext4_mb_release(sb);
  ext4_ext_release(sb);
  ext4_options_proc_release(sb);
  ext4_proc_dir_release(sb);
  ext4_release_system_zone(sb);
  ext4_stop_mmpd(sb);
  ext4_free_sbi(sbi);
  sb->s_fs_info = nullptr;
  return err;
}

int fill_ext4(super_block* sb, void* data, int silent) { return ext4_fill_super(sb, data, silent, ext4_type_kind::ext4); }
int fill_ext3(super_block* sb, void* data, int silent) { return ext4_fill_super(sb, data, silent, ext4_type_kind::ext3); }
int fill_ext2(super_block* sb, void* data, int silent) { return ext4_fill_super(sb, data, silent, ext4_type_kind::ext2); }

dentry* ext4_mount(fs_type* type, int flags, const char* dev_name, void* data) {
  return mount_bdev(type, flags, dev_name, data, fill_ext4);
}
dentry* ext3_mount(fs_type* type, int flags, const char* dev_name, void* data) {
  return mount_bdev(type, flags, dev_name, data, fill_ext3);
}
dentry* ext2_mount(fs_type* type, int flags, const char* dev_name, void* data) {
  return mount_bdev(type, flags, dev_name, data, fill_ext2);
}

fs_type ext4_fs_type = {.name = "ext4", .fs_flags = FS_REQUIRES_DEV, .mount = ext4_mount, .kill_sb = kill_block_super};
fs_type ext3_fs_type = {.name = "ext3", .fs_flags = FS_REQUIRES_DEV, .mount = ext3_mount, .kill_sb = kill_block_super};
fs_type ext2_fs_type = {.name = "ext2", .fs_flags = FS_REQUIRES_DEV, .mount = ext2_mount, .kill_sb = kill_block_super};

}  // namespace

bool ext4_bg_has_super(ext4_sb_info* sbi, u32 group) {
  if (group == 0 || !(sbi->s_ro_compat & ro_compat_sparse_super)) return true;
  if (group <= 1) return true;
  if (!(group & 1)) return false;
  static const u32 bases[] = {3, 5, 7};
  for (u32 base : bases) {
    u32 n = group;
    while (n % base == 0) n /= base;
    if (n == 1) return true;
  }
  return false;
}

int ext4_init_fs() {
  if (ext4_inode_cachep) return 0;
  ext4_inode_cachep = kmem_cache_create("ext4_inode_cache", sizeof(ext4_incore_inode), 0,
                                        SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD, inode_cache_ctor);
  if (!ext4_inode_cachep) return -ENOMEM;
  if (ext4_init_system_zone() || ext4_init_xattr() || ext4_init_es() || ext4_init_pageio() || ext4_init_mballoc())
    return -ENOMEM;
  ext4_proc_root = proc_mkdir("fs/ext4", nullptr);
  int err = ext4_init_sysfs();
  if (!err) err = register_filesystem(&ext4_fs_type);
  if (!err) err = register_filesystem(&ext3_fs_type);
  if (!err) err = register_filesystem(&ext2_fs_type);
  return err;
}

fs_initcall(ext4_init_fs);

void ext4_clear_inode(inode* inode) {
  invalidate_inode_buffers(inode);
  clear_inode(inode);
  ext4_discard_preallocations(inode);
  // The whole cache goes, delayed entries too: their pages are gone.
  ext4_es_remove_extent(inode, 0, 0xFFFFFFFFu);
  ext4_es_lru_del(inode);
  ext4_inode_release_jinode(inode);
}

// Shut-down, with no volume mounted: the lazy-init thread ends by itself
// once the last volume left its list. Undoes start-up in reverse.
void ext4_exit_fs() {
  unregister_filesystem(&ext2_fs_type);
  unregister_filesystem(&ext3_fs_type);
  unregister_filesystem(&ext4_fs_type);
  // Inodes freed through RCU still go back to the cache.
  rcu_barrier();
  if (ext4_inode_cachep) kmem_cache_destroy(ext4_inode_cachep);
  ext4_inode_cachep = nullptr;
  ext4_exit_xattr();
  ext4_exit_mballoc();
  ext4_exit_sysfs();
  if (ext4_proc_root) remove_proc_entry("fs/ext4", nullptr);
  ext4_proc_root = nullptr;
  ext4_exit_system_zone();
  ext4_exit_pageio();
  ext4_exit_es();
}

}  // namespace zelvo
