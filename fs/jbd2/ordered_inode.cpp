// Ordered data: a file whose new blocks a transaction's metadata points
// at has its record filed on that transaction, and the commit writes and
// waits for the file's pages before the commit record goes out. A record
// belongs to one transaction at a time; one filed again by the next
// running transaction while the committing one holds it waits in
// i_next_transaction and moves there once that commit is done.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/pagemap.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/wait.h>
#include <zelvo/writeback.h>

#include "jbd2.h"

namespace zelvo {

namespace {

constexpr u32 commit_running_mask = 1u << jbd2_inode_commit_running;

bool filed_on(const jbd2_inode* jinode, const jbd2_transaction* t) {
  return jinode->i_transaction == t || jinode->i_next_transaction == t;
}

// Marks the record busy for the commit; the caller holds j_list_spinlock.
void start_commit_io(jbd2_inode* jinode) { __atomic_fetch_or(&jinode->i_flags, commit_running_mask, __ATOMIC_SEQ_CST); }

// Releases a record the commit is done with and wakes those waiting to
// release it; the caller holds j_list_spinlock.
void end_commit_io(jbd2_inode* jinode) {
  __atomic_fetch_and(&jinode->i_flags, ~commit_running_mask, __ATOMIC_SEQ_CST);
  wake_up_bit(&jinode->i_flags, jbd2_inode_commit_running);
}

bool commit_running(jbd2_inode* jinode) {
  return __atomic_load_n(&jinode->i_flags, __ATOMIC_ACQUIRE) & commit_running_mask;
}

// Writes and waits for one file's pages; a failure stays on the mapping
// for the next fsync.
int write_file_data(inode* ino) {
  int err = filemap_write_and_wait(ino->i_mapping);
  if (err) mapping_set_error(ino->i_mapping, err);
  return err;
}

}  // namespace

void jbd2_journal_init_jbd_inode(jbd2_inode* jinode, inode* inode) {
  jinode->i_transaction = nullptr;
  jinode->i_next_transaction = nullptr;
  INIT_LIST_HEAD(&jinode->i_list);
  jinode->i_vfs_inode = inode;
  jinode->i_flags = 0;
}

int jbd2_journal_file_inode(jbd2_journal_handle* h, jbd2_inode* jinode) {
  jbd2_transaction* t = h->h_transaction;
  jbd2_journal* j = t->t_owner_journal;
  if (h->h_aborted || is_journal_aborted(j)) return -EIO;
  // A writer files its inode on every write: the common case needs no lock.
  if (filed_on(jinode, t)) return 0;
  spin_lock(&j->j_list_spinlock);
  if (!filed_on(jinode, t)) {
    t->t_needs_fs_flush = 1;
    if (jinode->i_transaction) {
      // Only the committing transaction still holds a record that the
      // running one files.
      BUG_ON(jinode->i_next_transaction);
      jinode->i_next_transaction = t;
    } else {
      jinode->i_transaction = t;
      list_add(&jinode->i_list, &t->t_ordered_inodes);
    }
  }
  spin_unlock(&j->j_list_spinlock);
  return 0;
}

void jbd2_journal_release_jbd_inode(jbd2_journal* j, jbd2_inode* jinode) {
  if (!j) return;
  spin_lock(&j->j_list_spinlock);
  // The commit may be writing the file's pages through this record.
  while (commit_running(jinode)) {
    spin_unlock(&j->j_list_spinlock);
    out_of_line_wait_on_bit(&jinode->i_flags, jbd2_inode_commit_running, inode_wait, TASK_UNINTERRUPTIBLE);
    spin_lock(&j->j_list_spinlock);
  }
  if (jinode->i_transaction) {
    list_del_init(&jinode->i_list);
    jinode->i_transaction = nullptr;
  }
  jinode->i_next_transaction = nullptr;
  spin_unlock(&j->j_list_spinlock);
}

int jbd2_journal_begin_ordered_truncate(jbd2_journal* j, jbd2_inode* jinode, s64 new_size) {
  if (!jinode->i_transaction) return 0;
  read_lock(&j->j_state_rwlock);
  jbd2_transaction* committing = j->j_committing_transaction;
  read_unlock(&j->j_state_rwlock);
  spin_lock(&j->j_list_spinlock);
  bool held = jinode->i_transaction == committing;
  spin_unlock(&j->j_list_spinlock);
  if (!held) return 0;
  // The committing metadata may still point at blocks behind the pages
  // about to leave the cache: their data goes out first.
  int err = filemap_fdatawrite_range(jinode->i_vfs_inode->i_mapping, new_size, LLONG_MAX_WB);
  if (err) jbd2_journal_abort(j, err);
  return err;
}

int jbd2_write_ordered_inodes(jbd2_journal* j, jbd2_transaction* t) {
  int first = 0;
  spin_lock(&j->j_list_spinlock);
  // A record stays on the list while its bit is set: release waits for it.
  jbd2_inode* jinode;
  list_for_each_entry(jinode, &t->t_ordered_inodes, i_list) {
    start_commit_io(jinode);
    spin_unlock(&j->j_list_spinlock);
    int err = write_file_data(jinode->i_vfs_inode);
    if (err && !first) first = err;
    spin_lock(&j->j_list_spinlock);
    end_commit_io(jinode);
  }
  spin_unlock(&j->j_list_spinlock);
  if (!first) return 0;
  printk(KERN_WARNING "JBD2: Detected IO errors while flushing file data on %s\n", j->j_dev_name);
  return (j->j_status & jflag_abort_on_syncdata_err) ? first : 0;
}

void jbd2_release_ordered_inodes(jbd2_journal* j, jbd2_transaction* t) {
  spin_lock(&j->j_list_spinlock);
  while (!list_empty(&t->t_ordered_inodes)) {
    auto* jinode = list_first_entry(&t->t_ordered_inodes, jbd2_inode, i_list);
    list_del_init(&jinode->i_list);
    jinode->i_transaction = jinode->i_next_transaction;
    jinode->i_next_transaction = nullptr;
    if (jinode->i_transaction) list_add(&jinode->i_list, &jinode->i_transaction->t_ordered_inodes);
  }
  spin_unlock(&j->j_list_spinlock);
}

}  // namespace zelvo
