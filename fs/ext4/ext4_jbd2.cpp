// ext4's side of the journal: handles (placeholders on volumes without a
// journal), metadata dirtied through the journal, revokes and the blocks
// they keep from reuse until committed, and loading the journal at mount.
#include <zelvo/block_dev.h>
#include <zelvo/errno.h>
#include <zelvo/ioprio.h>
#include <zelvo/mm.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/rwsem.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>

#include "../jbd2/jbd2.h"
#include "ext4.h"

namespace zelvo {

namespace {

jbd2_journal_handle* const placeholder_handle = reinterpret_cast<jbd2_journal_handle*>(1);

}  // namespace

jbd2_journal_handle* __ext4_journal_start_sb(super_block* sb, u32, int, int credits) {
  if (sb->s_flags & MS_RDONLY) return static_cast<jbd2_journal_handle*>(ERR_PTR(-EROFS));
  // A frozen volume must not change: a handle now is a caller's defect,
  // but the start goes on so that the change is not lost.
  WARN_ON(sb->s_writers.frozen == SB_FREEZE_COMPLETE);
  jbd2_journal* j = EXT4_SB(sb)->s_journal;
  if (!j) return placeholder_handle;
  if (is_journal_aborted(j)) {
    ext4_abort(sb, "Detected aborted journal");
    return static_cast<jbd2_journal_handle*>(ERR_PTR(-EROFS));
  }
  // An estimate beyond what one transaction holds is cut down to it: the
  // handle starts, and what it really uses is charged to its transaction.
  return jbd2_journal_start(j, ext4_credits_within_journal(sb, credits));
}

int __ext4_journal_stop(const char* function, u32 line, jbd2_journal_handle* h) {
  if (!ext4_handle_valid(h)) return 0;
  super_block* sb = static_cast<super_block*>(h->h_transaction->t_owner_journal->j_fs_private);
  // Nested stops leave the handle to its outermost owner, which reports.
  bool outermost = h->h_nesting == 1;
  int err = h->h_fs_error;
  int rc = jbd2_journal_stop(h);
  if (!err) err = rc;
  if (err && outermost && sb) __ext4_std_error(sb, function, line, err);
  return err;
}

int __ext4_handle_dirty_metadata(const char* function, u32 line, jbd2_journal_handle* handle, inode* inode,
                                 buffer_head* bh) {
  if (ext4_handle_valid(handle)) {
    int err = jbd2_journal_dirty_metadata(handle, bh);
    // Only a defect makes the journal refuse a buffer the handle has
    // write access to; the handle is aborted, its owner stops it.
    if (err) ext4_journal_abort_handle(function, line, "__ext4_handle_dirty_metadata", bh, handle, err);
    return err;
  }
  if (!inode) {
    mark_buffer_dirty(bh);
    return 0;
  }
  mark_buffer_dirty_inode(bh, inode);
  if (!inode_needs_sync(inode)) return 0;
  sync_dirty_buffer(bh);
  if (buffer_req(bh) && !buffer_uptodate(bh)) {
    __ext4_error_inode(inode, function, line, bh->b_blocknr, "IO error syncing itable block");
    return -EIO;
  }
  return 0;
}

namespace {

// A change already made outside a handle still goes through the journal,
// in a handle of its own, rather than being lost.
void journal_late_change(const char* function, u32 line, super_block* sb, inode* owner, buffer_head* bh) {
  ext4_handle_guard g(sb, 0, 1);
  int err = g.err;
  if (!err) err = __ext4_journal_get_write_access(function, line, sb, bh);
  if (!err) err = __ext4_handle_dirty_metadata(function, line, g.h, owner, bh);
  if (err) ext4_error(sb, "journal refused block %llu: error %d", static_cast<unsigned long long>(bh->b_blocknr), err);
}

}  // namespace

int __ext4_handle_dirty_super(const char* function, u32 line, jbd2_journal_handle* handle, super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  buffer_head* bh = sbi->s_sb_buffer;
  ext4_superblock_csum_set(sb);
  if (!ext4_handle_valid(handle)) {
    mark_buffer_dirty(bh);
    return 0;
  }
  int err = jbd2_journal_dirty_metadata(handle, bh);
  if (err) ext4_journal_abort_handle(function, line, "__ext4_handle_dirty_super", bh, handle, err);
  return err;
}

void __ext4_dirty_metadata(const char* function, u32 line, super_block* sb, inode* owner, buffer_head* bh) {
  // Without a journal there is no handle to look for, even on a volume
  // that is read-only by now: the buffer is written back as it is.
  jbd2_journal* j = EXT4_SB(sb)->s_journal;
  if (!j) {
    __ext4_handle_dirty_metadata(function, line, placeholder_handle, owner, bh);
    return;
  }
  jbd2_journal_handle* h = jbd2_journal_current_handle(j);
  if (WARN(!h, "EXT4-fs: %s:%u: block %llu changed outside a handle\n", function, line,
           static_cast<unsigned long long>(bh->b_blocknr))) {
    journal_late_change(function, line, sb, owner, bh);
    return;
  }
  int err = __ext4_handle_dirty_metadata(function, line, h, owner, bh);
  if (err) ext4_error(sb, "journal refused block %llu: error %d", static_cast<unsigned long long>(bh->b_blocknr), err);
}

void ext4_journal_abort_handle(const char* function, u32 line, const char* operation, buffer_head*,
                               jbd2_journal_handle* h, int err) {
  if (!h->h_fs_error) h->h_fs_error = err;
  if (h->h_aborted || is_journal_aborted(h->h_transaction->t_owner_journal)) return;
  char nbuf[16];
  const char* words = ext4_decode_error(nullptr, err, nbuf);
  printk(KERN_ERR "EXT4-fs: %s:%d: aborting transaction: %s in %s\n", function, static_cast<int>(line),
         words ? words : "", operation);
  jbd2_journal_abort_handle(h);
}

namespace {

using access_fn = int (*)(jbd2_journal_handle*, buffer_head*);

// The access step of a change to bh, on the task's handle. A task that
// changes journalled metadata with no handle open is a defect: a commit
// could freeze the buffer in the middle of the change.
int journal_access(const char* function, u32 line, super_block* sb, buffer_head* bh, access_fn access,
                   const char* operation) {
  jbd2_journal* j = EXT4_SB(sb)->s_journal;
  if (!j) return 0;
  jbd2_journal_handle* h = jbd2_journal_current_handle(j);
  if (WARN(!h, "EXT4-fs: %s:%u: block %llu changed outside a handle\n", function, line,
           static_cast<unsigned long long>(bh->b_blocknr)))
    return 0;
  int err = access(h, bh);
  if (err) ext4_journal_abort_handle(function, line, operation, bh, h, err);
  return err;
}

}  // namespace

int __ext4_journal_get_write_access(const char* function, u32 line, super_block* sb, buffer_head* bh) {
  return journal_access(function, line, sb, bh, jbd2_journal_get_write_access, "__ext4_journal_get_write_access");
}

int __ext4_journal_get_create_access(const char* function, u32 line, super_block* sb, buffer_head* bh) {
  return journal_access(function, line, sb, bh, jbd2_journal_get_create_access, "__ext4_journal_get_create_access");
}

namespace {

// Whether the inode's data blocks go through the journal. Only a volume
// with a journal logs data; a regular file follows the data mode, or its
// own journal-data flag when delayed allocation is off.
bool inode_data_journalled(inode* inode) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  if (!sbi->s_journal) return false;
  if (!S_ISREG(inode->i_mode)) return true;
  u32 mode = sbi->s_mount_opt & mount_opt_data_flags;
  if (mode == mount_opt_data_journal) return true;
  return (EXT4_I(inode)->i_inode_flags & inode_flag_journal_data) && !(sbi->s_mount_opt & mount_opt_delalloc);
}

}  // namespace

// Data blocks of a file whose data is never logged have no copy in the
// journal: forgetting the buffer is enough. Anything that may have been
// logged is revoked, so that replay never writes an older copy over the
// block's next contents; that holds in every data mode.
int __ext4_forget(const char* function, u32 line, jbd2_journal_handle* handle, bool is_metadata, inode* inode,
                  buffer_head* bh, u64 block) {
  if (!ext4_handle_valid(handle)) {
    bforget(bh);
    return 0;
  }
  if (!is_metadata && !inode_data_journalled(inode)) {
    if (!bh) return 0;
    int err = jbd2_journal_forget(handle, bh);
    if (err) ext4_journal_abort_handle(function, line, "__ext4_forget", bh, handle, err);
    return err;
  }
  int err = jbd2_journal_revoke(handle, block, bh);
  if (err) {
    ext4_journal_abort_handle(function, line, "__ext4_forget", bh, handle, err);
    __ext4_abort(inode->i_sb, function, line, "error %d when attempting revoke", err);
  }
  return err;
}

void ext4_forget_blocks(inode* inode, buffer_head* bh, u64 block, u32 count, bool is_metadata) {
  super_block* sb = inode->i_sb;
  ext4_handle_guard g(sb, 5);
  if (!g.h) {
    brelse(bh);
    return;
  }
  if (bh) {
    ext4_forget(g.h, is_metadata, inode, bh, block);
    return;
  }
  // A block without a cached buffer may still have logged copies: a
  // journalled one is revoked all the same.
  for (u32 i = 0; i < count; ++i)
    if (ext4_forget(g.h, is_metadata, inode, sb_find_get_block(sb, block + i), block + i)) return;
}

void ext4_file_ordered_inode(inode* inode) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  if (!sbi->s_journal || (sbi->s_mount_opt & mount_opt_data_flags) != mount_opt_data_ordered) return;
  jbd2_journal_handle* h = jbd2_journal_current_handle(sbi->s_journal);
  if (!h) return;
  // Writers inside the kernel may reach a file never opened for writing.
  if (!EXT4_I(inode)->i_journal_inode && ext4_inode_attach_jinode(inode)) return;
  jbd2_journal_file_inode(h, EXT4_I(inode)->i_journal_inode);
}

int ext4_inode_attach_jinode(inode* inode) {
  ext4_incore_inode* ei = EXT4_I(inode);
  if (!EXT4_SB(inode->i_sb)->s_journal || __atomic_load_n(&ei->i_journal_inode, __ATOMIC_ACQUIRE)) return 0;
  // Allocated before the lock, as it may sleep; the first attach wins.
  auto* jinode = static_cast<jbd2_inode*>(kmem_cache_alloc(jbd2_inode_cache, GFP_NOFS));
  spin_lock(&inode->i_lock);
  if (!ei->i_journal_inode) {
    if (!jinode) {
      spin_unlock(&inode->i_lock);
      return -ENOMEM;
    }
    jbd2_journal_init_jbd_inode(jinode, inode);
    __atomic_store_n(&ei->i_journal_inode, jinode, __ATOMIC_RELEASE);
    jinode = nullptr;
  }
  spin_unlock(&inode->i_lock);
  if (jinode) kmem_cache_free(jbd2_inode_cache, jinode);
  return 0;
}

void ext4_inode_release_jinode(inode* inode) {
  ext4_incore_inode* ei = EXT4_I(inode);
  if (!ei->i_journal_inode) return;
  jbd2_journal_release_jbd_inode(EXT4_SB(inode->i_sb)->s_journal, ei->i_journal_inode);
  kmem_cache_free(jbd2_inode_cache, ei->i_journal_inode);
  ei->i_journal_inode = nullptr;
}

int ext4_begin_ordered_truncate(inode* inode, s64 new_size) {
  jbd2_inode* jinode = EXT4_I(inode)->i_journal_inode;
  if (!jinode || inode_data_mode(inode) != mount_opt_data_ordered) return 0;
  return jbd2_journal_begin_ordered_truncate(EXT4_SB(inode->i_sb)->s_journal, jinode, new_size);
}

int ext4_meta_trans_blocks(inode* inode, u32 n, bool chunk) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  int index = EXT4_I(inode)->i_inode_flags & inode_flag_extents ? ext4_ext_index_trans_blocks(inode, n, chunk)
                                                                   : ext4_ind_trans_blocks(inode, n, chunk);
  // A bitmap and a descriptor per group the blocks may come from.
  u32 groups = static_cast<u32>(index) + (chunk ? 1 : n);
  u32 g = groups < sbi->s_groups_count ? groups : sbi->s_groups_count;
  u32 descriptors = g > sbi->s_desc_blocks ? sbi->s_desc_blocks : groups;
  // The superblock, the inode and its attribute block, and room to spare.
  return index + static_cast<int>(g + descriptors) + 6;
}

int ext4_chunk_trans_blocks(inode* inode, u32 n) { return ext4_meta_trans_blocks(inode, n, true); }

int ext4_ext_calc_credits_for_single_extent(inode* inode, u32 n) { return ext4_chunk_trans_blocks(inode, n); }

int ext4_ext_ensure_credits(inode* inode) {
  jbd2_journal* j = EXT4_SB(inode->i_sb)->s_journal;
  jbd2_journal_handle* h = j ? jbd2_journal_current_handle(j) : nullptr;
  if (!h) return 0;
  int needed = ext4_ext_calc_credits_for_single_extent(inode, 1);
  if (h->h_credits_left >= needed) return 0;
  return jbd2_journal_extend(h, needed - h->h_credits_left);
}

int ext4_writepage_trans_blocks(inode* inode) {
  u32 per_page = EXT4_SB(inode->i_sb)->s_journal ? PAGE_SIZE >> inode->i_blkbits : 0;
  int credits = ext4_meta_trans_blocks(inode, per_page, false);
  // Journalled data logs the page's blocks themselves.
  if (ext4_should_journal_data(inode)) credits += static_cast<int>(per_page);
  return credits;
}

int ext4_credits_within_journal(super_block* sb, int credits) {
  jbd2_journal* j = EXT4_SB(sb)->s_journal;
  if (j && static_cast<u32>(credits) > j->j_max_credits) return static_cast<int>(j->j_max_credits);
  return credits;
}

int ext4_truncate_credits(inode* inode) {
  int base = ext4_has_incompat(inode->i_sb, incompat_extents) ? 31 : 12;
  u64 blocks = inode->i_blocks >> (inode->i_blkbits - 9);
  // A small journal may allow a transaction less than that.
  return ext4_credits_within_journal(inode->i_sb, base + static_cast<int>(blocks < 2 ? 2 : blocks > 64 ? 64 : blocks));
}

int ext4_truncate_extend_or_restart(inode* inode, int needed) {
  jbd2_journal* j = EXT4_SB(inode->i_sb)->s_journal;
  jbd2_journal_handle* h = j ? jbd2_journal_current_handle(j) : nullptr;
  if (!h || h->h_credits_left >= needed) return 0;
  int credits = ext4_truncate_credits(inode);
  if (credits < needed) credits = needed;
  int err = jbd2_journal_extend(h, credits);
  if (err <= 0) return err;
  // The transaction is full: what was removed so far commits on its own.
  // A commit may write the file's ordered pages, which maps their blocks
  // under i_data_sem.
  ext4_incore_inode* ei = EXT4_I(inode);
  up_write(&ei->i_data_sem);
  err = jbd2_journal_restart(h, credits);
  down_write(&ei->i_data_sem);
  ext4_discard_preallocations(inode);
  return err ? err : -EAGAIN;
}

void ext4_journal_callback_add(jbd2_journal_handle* h, void (*func)(super_block*, ext4_journal_cb_entry*, int),
                               ext4_journal_cb_entry* jce) {
  super_block* sb = static_cast<super_block*>(h->h_transaction->t_owner_journal->j_fs_private);
  ext4_sb_info* sbi = EXT4_SB(sb);
  jce->jce_func = func;
  spin_lock(&sbi->sb_misc_lock);
  list_add_tail(&jce->jce_list, &h->h_transaction->t_fs_private_list);
  spin_unlock(&sbi->sb_misc_lock);
}

// The lock is dropped around each callback: callbacks may sleep, and an
// entry one of them queues on this transaction still runs in this pass.
void ext4_journal_commit_callback(jbd2_journal* j, jbd2_transaction* t) {
  super_block* sb = static_cast<super_block*>(j->j_fs_private);
  ext4_sb_info* sbi = EXT4_SB(sb);
  int error = is_journal_aborted(j);
  BUG_ON(t->t_phase == phase_finished);
  spin_lock(&sbi->sb_misc_lock);
  while (!list_empty(&t->t_fs_private_list)) {
    auto* jce = list_first_entry(&t->t_fs_private_list, ext4_journal_cb_entry, jce_list);
    list_del_init(&jce->jce_list);
    spin_unlock(&sbi->sb_misc_lock);
    jce->jce_func(sb, jce, error);
    spin_lock(&sbi->sb_misc_lock);
  }
  spin_unlock(&sbi->sb_misc_lock);
}

int ext4_force_commit(super_block* sb) {
  if (sb->s_flags & MS_RDONLY) return 0;
  jbd2_journal* j = EXT4_SB(sb)->s_journal;
  return j ? jbd2_journal_force_commit(j) : 0;
}

namespace {

// The journal kept in a file of the volume; its inode, referenced, in *ji.
jbd2_journal* journal_on_inode(super_block* sb, u32 ino, inode** out) {
  inode* ji = ext4_iget(sb, ino);
  if (IS_ERR(ji)) {
    ext4_msg(sb, KERN_ERR, "no journal found");
    return nullptr;
  }
  if (!ji->i_nlink) {
    make_bad_inode(ji);
    iput(ji);
    ext4_msg(sb, KERN_ERR, "journal inode is deleted");
    return nullptr;
  }
  if (!S_ISREG(ji->i_mode)) {
    iput(ji);
    ext4_msg(sb, KERN_ERR, "invalid journal inode");
    return nullptr;
  }
  jbd2_journal* j = jbd2_journal_init_inode(ji, sb->s_bdev);
  if (!j) {
    iput(ji);
    ext4_msg(sb, KERN_ERR, "Could not load journal inode");
    return nullptr;
  }
  *out = ji;
  return j;
}

// Transactions carry checksums as the mount asks ("journal_checksum";
// "journal_async_commit" implies it): over the commit block alone, or per
// block on a volume with metadata checksums. Without either option the
// journal drops its checksum features. False when the journal refuses.
bool set_journal_csum_features(super_block* sb, jbd2_journal* j) {
  u32 opt = EXT4_SB(sb)->s_mount_opt;
  bool per_block = ext4_has_metadata_csum(sb);
  u32 compat = per_block ? 0 : jbd2_feature_checksum;
  u32 incompat = per_block ? jbd2_feature_csum_v2 : 0;
  if (opt & mount_opt_journal_async_commit)
    return jbd2_journal_set_features(j, compat, 0, incompat | jbd2_feature_async_commit);
  if (opt & mount_opt_journal_checksum) {
    if (!jbd2_journal_set_features(j, compat, 0, incompat)) return false;
    jbd2_journal_clear_features(j, 0, 0, jbd2_feature_async_commit);
    return true;
  }
  jbd2_journal_clear_features(j, jbd2_feature_checksum, 0, jbd2_feature_async_commit | jbd2_feature_csum_v2);
  return true;
}

// An error an earlier mount recorded in the journal is carried into the
// volume's state, for the checker to see, and the journal's record is
// cleared on disk: the next mount must not report it again.
void ext4_clear_journal_err(super_block* sb, jbd2_journal* j) {
  int err = jbd2_journal_errno(j);
  if (!err) return;
  char nbuf[16];
  const char* words = ext4_decode_error(sb, err, nbuf);
  ext4_warning(sb, "Filesystem error recorded from previous mount: %s", words ? words : "");
  ext4_warning(sb, "Marking fs in need of filesystem check.");
  ext4_sb_info* sbi = EXT4_SB(sb);
  u8* es = sbi->s_disk_super;
  sbi->s_mount_state |= fs_state_error;
  ext4_put_le16(es + s_fs_state, static_cast<u16>(ext4_le16(es + s_fs_state) | fs_state_error));
  ext4_commit_super(sb, true);
  jbd2_journal_clear_err(j);
  jbd2_journal_update_sb_errno(j);
}

}  // namespace

// Finds, checks and loads (replaying it) the journal of the volume, in a
// file of it or on a device of its own (journal_devnum, when not 0,
// overrides the device the superblock names). A read-only mount keeps no
// journal once the log is replayed.
int ext4_load_journal(super_block* sb, bool readonly, u32 journal_devnum) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u8* es = sbi->s_disk_super;
  u32 ino = ext4_le32(es + s_journal_inode);
  u32 dev = ext4_le32(es + s_journal_device);
  if (journal_devnum && journal_devnum != dev) {
    ext4_msg(sb, KERN_INFO, "external journal device major/minor numbers have changed");
    dev = journal_devnum;
  }
  bool recover = sbi->s_incompat & incompat_recover;
  if (recover && readonly) {
    ext4_msg(sb, KERN_INFO, "INFO: recovery required on readonly filesystem");
    if (bdev_read_only(sb->s_bdev)) {
      ext4_msg(sb, KERN_ERR, "write access unavailable, cannot proceed");
      return -EROFS;
    }
    ext4_msg(sb, KERN_INFO, "write access will be enabled during recovery");
  }
  if (ino && dev) {
    ext4_msg(sb, KERN_ERR, "filesystem has both journal and inode journals!");
    return -EINVAL;
  }
  if (readonly && !recover) return 0;
  inode* ji = nullptr;
  jbd2_journal* j = ino ? journal_on_inode(sb, ino, &ji) : ext4_get_dev_journal(sb, new_decode_dev(dev));
  if (!j) return -EINVAL;
  j->j_fs_private = sb;
  j->j_commit_hook = ext4_journal_commit_callback;
  // Cache flushes and forced unit access keep the log's order on the
  // media, unless the mount turned them off ("nobarrier").
  if (sbi->s_mount_opt & mount_opt_barrier) j->j_status |= jflag_barrier;
  int err = jbd2_journal_load(j);
  if (err) {
    ext4_msg(sb, KERN_ERR, "error loading journal");
    jbd2_journal_destroy(j);
    iput(ji);
    ext4_put_dev_journal(sb);
    return -EINVAL;
  }
  ext4_clear_journal_err(sb, j);
  sbi->s_journal_inode = ji;
  // The device named at mount is remembered (written with the superblock
  // below) for the mounts to come.
  if (!ino && dev != ext4_le32(es + s_journal_device) && !bdev_read_only(sb->s_bdev))
    ext4_put_le32(es + s_journal_device, dev);
  if (readonly) {
    // Replayed: the log is empty and the volume consistent again.
    sbi->s_journal = j;
    ext4_mark_recovery_complete(sb, es);
    ext4_release_journal(sb);
    return 0;
  }
  u32 incompat = jbd2_feature_revoke;
  if (sbi->s_incompat & incompat_64bit) incompat |= jbd2_feature_64bit;
  jbd2_journal_set_features(j, 0, 0, incompat);
  if (!set_journal_csum_features(sb, j)) {
    ext4_msg(sb, KERN_ERR, "Failed to set journal checksum feature set");
    jbd2_journal_destroy(j);
    iput(ji);
    ext4_put_dev_journal(sb);
    return -EINVAL;
  }
  // Written straight to its block before any transaction: checkers and
  // the next mount must know the log may hold updates.
  sbi->s_incompat |= incompat_recover;
  ext4_put_le32(es + s_incompat_features, ext4_le32(es + s_incompat_features) | incompat_recover);
  err = ext4_commit_super(sb, true);
  sbi->s_journal = j;
  ext4_init_journal_params(sb, j);
  return err;
}

void ext4_init_journal_params(super_block* sb, jbd2_journal* j) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  jbd2_journal_set_commit_interval(j, sbi->s_commit_interval);
  jbd2_journal_set_ioprio(j, static_cast<u16>(IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, static_cast<int>(sbi->s_journal_ioprio))));
  write_lock(&j->j_state_rwlock);
  j->j_min_batch_us = sbi->s_min_batch_time;
  j->j_max_batch_us = sbi->s_max_batch_time;
  if (EXT4_SB(sb)->s_mount_opt & mount_opt_barrier) j->j_status |= jflag_barrier;
  else j->j_status &= ~jflag_barrier;
  if (EXT4_SB(sb)->s_mount_opt & mount_opt_data_err_abort) j->j_status |= jflag_abort_on_syncdata_err;
  else j->j_status &= ~jflag_abort_on_syncdata_err;
  write_unlock(&j->j_state_rwlock);
}

void ext4_mark_recovery_complete(super_block* sb, u8* es) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  jbd2_journal* j = sbi->s_journal;
  if (!(sbi->s_compat & compat_has_journal)) {
    BUG_ON(j);
    return;
  }
  // Mounted without its journal ("noload"): there is nothing to flush.
  if (!j) return;
  // No handle may start between the flush and the superblock that calls
  // the log empty.
  jbd2_journal_lock_updates(j);
  int err = jbd2_journal_flush(j);
  if (!err && (sbi->s_incompat & incompat_recover) && (sb->s_flags & MS_RDONLY)) {
    sbi->s_incompat &= ~incompat_recover;
    ext4_put_le32(es + s_incompat_features, ext4_le32(es + s_incompat_features) & ~incompat_recover);
    ext4_commit_super(sb, true);
  }
  jbd2_journal_unlock_updates(j);
}

// Commits and checkpoints everything, leaves the log empty and marks the
// volume as needing no recovery (unless that is done already).
void ext4_release_journal(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  jbd2_journal* j = sbi->s_journal;
  if (!j) return;
  int err = jbd2_journal_destroy(j);
  sbi->s_journal = nullptr;
  iput(sbi->s_journal_inode);
  sbi->s_journal_inode = nullptr;
  ext4_put_dev_journal(sb);
  if (err) {
    ext4_msg(sb, KERN_ERR, "error %d when releasing the journal", err);
    return;
  }
  if (!(sbi->s_incompat & incompat_recover)) return;
  sbi->s_incompat &= ~incompat_recover;
  u8* es = sbi->s_disk_super;
  ext4_put_le32(es + s_incompat_features, ext4_le32(es + s_incompat_features) & ~incompat_recover);
  ext4_commit_super(sb, true);
}

// ---- Orphan list ----

namespace {

// Orphan list changes dirty the superblock and one inode record.
constexpr int orphan_credits = 2;

int super_access(super_block* sb) {
  int err = ext4_journal_get_write_access(sb, EXT4_SB(sb)->s_sb_buffer);
  if (err) ext4_std_error(sb, err);
  return err;
}

// The superblock's orphan head changed: filed with the task's handle.
// A handle that failed to start leaves it to a later superblock write.
void dirty_super(super_block* sb, jbd2_journal_handle* h) {
  if (h) ext4_handle_dirty_super(h, sb);
}

}  // namespace

// An inode without links that may still be open is chained from the
// superblock, in the transaction that took its last link: a crash before
// its release leaves it for the next mount to free.
void ext4_orphan_add(inode* inode) {
  super_block* sb = inode->i_sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  ext4_incore_inode* ei = EXT4_I(inode);
  if (!sbi->s_journal || !list_empty(&ei->i_orphan_link)) return;
  ext4_handle_guard handle(sb, 4, orphan_credits);
  if (handle.err || super_access(sb)) return;
  mutex_lock(&sbi->s_orphan_lock);
  u8* es = sbi->s_disk_super;
  ei->i_delete_time = ext4_le32(es + s_orphan_head);
  ext4_put_le32(es + s_orphan_head, inode->i_ino);
  list_add(&ei->i_orphan_link, &sbi->s_orphan_list);
  dirty_super(sb, handle.h);
  mutex_unlock(&sbi->s_orphan_lock);
  ext4_mark_inode_dirty(handle.h, inode);
}

void ext4_orphan_del(inode* inode) {
  super_block* sb = inode->i_sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  ext4_incore_inode* ei = EXT4_I(inode);
  if (list_empty(&ei->i_orphan_link)) return;
  ext4_handle_guard handle(sb, 4, orphan_credits);
  // The list head in the superblock may change; a failed access leaves
  // the journal aborted, and the in-memory list is unchained all the same.
  if (!handle.err) super_access(sb);
  mutex_lock(&sbi->s_orphan_lock);
  u32 next = ei->i_delete_time;
  list_head* prev = ei->i_orphan_link.prev;
  list_del_init(&ei->i_orphan_link);
  ei->i_delete_time = 0;
  struct inode* prev_inode = nullptr;
  if (prev == &sbi->s_orphan_list) {
    ext4_put_le32(sbi->s_disk_super + s_orphan_head, next);
    dirty_super(sb, handle.h);
  } else {
    ext4_incore_inode* pei = list_entry(prev, ext4_incore_inode, i_orphan_link);
    pei->i_delete_time = next;
    prev_inode = &pei->vfs_inode;
  }
  mutex_unlock(&sbi->s_orphan_lock);
  // The predecessor's record now links past the inode; a handle that
  // failed to start has left the journal aborted and nothing to store.
  if (prev_inode && handle.h) ext4_mark_inode_dirty(handle.h, prev_inode);
}

// Frees the inodes a crash left on the orphan list and cuts the ones still
// linked back to their size. A chain entry that is not a usable orphan
// drops the rest of the chain.
void ext4_orphan_cleanup(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u8* es = sbi->s_disk_super;
  if (!sbi->s_journal || !ext4_le32(es + s_orphan_head)) return;
  sbi->s_mount_state |= fs_state_orphans;
  u32 deleted = 0;
  u32 truncated = 0;
  // Each release unchains the inode at the head, so the head moves on; a
  // chain that loops back on itself stops after as many steps as inodes.
  for (u32 guard = 0; guard < sbi->s_inode_count; ++guard) {
    u32 ino = ext4_le32(es + s_orphan_head);
    if (!ino) break;
    inode* inode = ext4_orphan_get(sb, ino);
    if (IS_ERR(inode)) {
      ext4_handle_guard handle(sb, 4, orphan_credits);
      if (handle.err || super_access(sb)) break;
      ext4_put_le32(es + s_orphan_head, 0);
      dirty_super(sb, handle.h);
      break;
    }
    ext4_incore_inode* ei = EXT4_I(inode);
    if (list_empty(&ei->i_orphan_link)) list_add(&ei->i_orphan_link, &sbi->s_orphan_list);
    if (inode->i_nlink) {
      // Still linked (a truncation or an extending direct write was cut
      // short): blocks beyond the size go, then it leaves the list.
      ext4_msg(sb, KERN_DEBUG, "%s: truncating inode %u to %lld bytes", "ext4_orphan_cleanup", ino,
               static_cast<long long>(inode->i_size));
      truncated++;
      mutex_lock(&inode->i_mutex);
      ext4_truncate_blocks(inode, static_cast<u32>((inode->i_size + sb->s_blocksize - 1) >> sb->s_blocksize_bits));
      mutex_unlock(&inode->i_mutex);
      ext4_orphan_del(inode);
      mark_inode_dirty(inode);
    } else {
      ext4_msg(sb, KERN_DEBUG, "%s: deleting unreferenced inode %u", "ext4_orphan_cleanup", ino);
      deleted++;
    }
    iput(inode);
  }
  sbi->s_mount_state &= static_cast<u16>(~fs_state_orphans);
  if (deleted) ext4_msg(sb, KERN_INFO, "%u orphan inode%s deleted", deleted, deleted == 1 ? "" : "s");
  if (truncated) ext4_msg(sb, KERN_INFO, "%u truncate%s cleaned up", truncated, truncated == 1 ? "" : "s");
}

}  // namespace zelvo
