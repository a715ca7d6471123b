// fsync and fdatasync of ext4 files and directories, and the transaction
// ids they wait for.
//
// Every store of an inode's record inside a handle notes the handle's
// transaction in i_sync_transaction; a store that changed the size or the
// block count, and every allocation or conversion of the file's blocks,
// also in i_datasync_transaction. With a journal, a sync then only waits for the
// commit of the transaction it names: a file whose last change is already
// committed costs nothing, and fdatasync ignores a change of times alone.
#include <zelvo/block_dev.h>
#include <zelvo/dcache.h>
#include <zelvo/pagemap.h>
#include <zelvo/writeback.h>

#include "../jbd2/jbd2.h"
#include "ext4.h"

namespace zelvo {

void ext4_update_inode_fsync_trans(jbd2_journal_handle* handle, inode* inode, bool datasync) {
  if (!ext4_handle_valid(handle) || !handle->h_transaction) return;
  ext4_incore_inode* ei = EXT4_I(inode);
  u32 tid = handle->h_transaction->t_id;
  __atomic_store_n(&ei->i_sync_transaction, tid, __ATOMIC_RELAXED);
  if (datasync) __atomic_store_n(&ei->i_datasync_transaction, tid, __ATOMIC_RELAXED);
}

u32 ext4_latest_transaction_id(super_block* sb) {
  jbd2_journal* j = EXT4_SB(sb)->s_journal;
  if (!j) return 0;
  read_lock(&j->j_state_rwlock);
  u32 tid = j->j_running_transaction     ? j->j_running_transaction->t_id
            : j->j_committing_transaction ? j->j_committing_transaction->t_id
                                          : j->j_committed_tid;
  read_unlock(&j->j_state_rwlock);
  return tid;
}

void ext4_inode_changed_in_latest_transaction(inode* inode) {
  ext4_incore_inode* ei = EXT4_I(inode);
  u32 tid = ext4_latest_transaction_id(inode->i_sb);
  __atomic_store_n(&ei->i_sync_transaction, tid, __ATOMIC_RELAXED);
  __atomic_store_n(&ei->i_datasync_transaction, tid, __ATOMIC_RELAXED);
}

namespace {

// Without a journal nothing orders a new name before its inode: the
// directories that gained a block for it are written with it, up the
// chain of names made in new blocks.
int sync_parents(inode* inode) {
  struct inode* child = igrab(inode);
  int err = 0;
  while (child && ext4_test_inode_state(child, inode_state_newentry)) {
    ext4_clear_inode_state(child, inode_state_newentry);
    dentry* d = d_find_any_alias(child);
    if (!d) break;
    dentry* parent = dget_parent(d);
    dput(d);
    struct inode* dir = parent ? igrab(parent->d_inode) : nullptr;
    dput(parent);
    if (!dir) break;
    iput(child);
    child = dir;
    err = sync_mapping_buffers(dir->i_mapping);
    if (!err) err = ext4_write_inode_record(dir, true);
    if (err) break;
  }
  if (child) iput(child);
  return err;
}

// No journal: the record, the metadata buffers tied to the file, the
// directories that grew for it, then everything else it took (bitmaps,
// descriptors) and the disk's write cache, so that the file survives a
// power cut.
int sync_without_journal(inode* inode) {
  int err = ext4_write_inode_record(inode, true);
  int err2 = sync_mapping_buffers(inode->i_mapping);
  if (!err) err = err2;
  if (!err) err = sync_parents(inode);
  err2 = sync_blockdev(inode->i_sb->s_bdev);
  if (!err) err = err2;
  err2 = blkdev_issue_flush(inode->i_sb->s_bdev);
  if (!err && err2 != -EOPNOTSUPP) err = err2;
  return err;
}

// With a journal: waits for the commit of the last transaction that
// changed what the sync must persist. A commit that will still write its
// commit block flushes the disk's cache itself; one that is already done
// did so before the data written back above, which need a flush of their
// own.
int sync_with_journal(inode* inode, bool datasync) {
  jbd2_journal* j = EXT4_SB(inode->i_sb)->s_journal;
  // A file whose data go through the journal has them in the running
  // transaction.
  if (inode_data_mode(inode) == mount_opt_data_journal) return ext4_force_commit(inode->i_sb);
  ext4_incore_inode* ei = EXT4_I(inode);
  u32 tid = __atomic_load_n(datasync ? &ei->i_datasync_transaction : &ei->i_sync_transaction, __ATOMIC_RELAXED);
  bool needs_flush = (j->j_status & jflag_barrier) && !jbd2_trans_will_send_data_barrier(j, tid);
  int err = jbd2_complete_transaction(j, tid);
  if (needs_flush) {
    int err2 = blkdev_issue_flush(inode->i_sb->s_bdev);
    if (!err && err2 != -EOPNOTSUPP) err = err2;
  }
  return err;
}

}  // namespace

int ext4_sync_file(file* f, s64 start, s64 end, int datasync) {
  inode* inode = f->f_mapping->host;
  BUG_ON(ext4_current_handle(inode) != nullptr);
  int err = filemap_write_and_wait_range(inode->i_mapping, start, end);
  if (err) return err;
  mutex_lock(&inode->i_mutex);
  if (!(inode->i_sb->s_flags & MS_RDONLY)) {
    // Completed direct writes get their extents converted inside the
    // transaction waited for below.
    err = ext4_flush_unwritten_io(inode);
    if (!err)
      err = EXT4_SB(inode->i_sb)->s_journal ? sync_with_journal(inode, datasync) : sync_without_journal(inode);
  }
  mutex_unlock(&inode->i_mutex);
  return err;
}

}  // namespace zelvo
