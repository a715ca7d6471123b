// The journal object: creation over an inode or a device, loading
// (superblock checks, replay, an empty log), flushing, aborting and
// destruction.
#include <zelvo/bio.h>
#include <zelvo/crypto_hash.h>
#include <zelvo/block_dev.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "jbd2.h"

namespace zelvo {

namespace {

int inode_bmap(jbd2_journal* j, u32 lblk, u64* pblk) {
  u32 b = bmap(j->j_journal_inode, lblk);
  if (!b) {
    printk(KERN_ERR "JBD2: bad block at offset %u\n", lblk);
    return -EIO;
  }
  *pblk = b;
  return 0;
}

// The device's name with every "/" shown as "!": it names a directory.
void set_devname(jbd2_journal* j, block_device* log_dev) {
  bdevname(log_dev, j->j_dev_name);
  for (char* c = j->j_dev_name; *c; ++c)
    if (*c == '/') *c = '!';
}

// Frees what creation made: the journal's hash, write batch, revoke
// tables and the journal itself.
void journal_free(jbd2_journal* j) {
  crypto_free_shash(j->j_crc32c);
  kfree(j->j_write_batch);
  jbd2_journal_destroy_revoke(j);
  kfree(j);
}

jbd2_journal* journal_alloc(block_device* log_dev, block_device* fs_dev, u32 blocksize, u32 len) {
  if (jbd2_journal_init_caches()) return nullptr;
  auto* j = static_cast<jbd2_journal*>(kzalloc(sizeof(jbd2_journal), GFP_KERNEL));
  if (!j) return nullptr;
  j->j_status = jflag_abort;
  rwlock_init(&j->j_state_rwlock);
  mutex_init(&j->j_commit_mutex);
  mutex_init(&j->j_checkpoint_mutex);
  spin_lock_init(&j->j_list_spinlock);
  mutex_init(&j->j_barrier);
  init_waitqueue_head(&j->j_wait_updates);
  init_waitqueue_head(&j->j_wait_transaction_locked);
  init_waitqueue_head(&j->j_wait_commit);
  init_waitqueue_head(&j->j_wait_done_commit);
  INIT_LIST_HEAD(&j->j_handles);
  j->j_log_bdev = log_dev;
  j->j_fs_bdev = fs_dev;
  j->j_block_size = blocksize;
  j->j_total_blocks = len;
  j->j_max_batch_us = 15000;
  spin_lock_init(&j->j_revoke_spinlock);
  if (jbd2_journal_init_revoke(j, 256)) {
    kfree(j);
    return nullptr;
  }
  spin_lock_init(&j->j_stats_lock);
  set_devname(j, log_dev);
  // The commit's write batch: enough for a descriptor and every copy its
  // 12-byte tags can name.
  j->j_write_batch_size = blocksize / 12;
  j->j_write_batch = static_cast<buffer_head**>(kcalloc(j->j_write_batch_size, sizeof(buffer_head*), GFP_KERNEL));
  if (!j->j_write_batch) {
    printk(KERN_ERR "%s: Can't allocate bhs for commit thread\n", __func__);
    journal_free(j);
    return nullptr;
  }
  return j;
}

}  // namespace

void jbd2_journal_set_commit_interval(jbd2_journal* j, u32 interval) {
  write_lock(&j->j_state_rwlock);
  j->j_commit_interval_jiffies = interval;
  if (jbd2_transaction* t = j->j_running_transaction) {
    t->t_commit_deadline = jiffies + interval;
    jbd2_arm_commit_timer(j, t);
  }
  write_unlock(&j->j_state_rwlock);
}

int jbd2_journal_bmap(jbd2_journal* j, u32 lblk, u64* pblk) {
  if (j->j_bmap) return j->j_bmap(j, lblk, pblk);
  // A device journal numbers its log blocks as the device does.
  *pblk = lblk;
  return 0;
}

int jbd2_journal_next_log_block(jbd2_journal* j, u64* pblk) {
  int err = jbd2_journal_bmap(j, j->j_log_head, pblk);
  j->j_log_head = jbd2_log_next(j, j->j_log_head);
  return err;
}

jbd2_journal* jbd2_journal_init_inode(inode* journal_inode, block_device* fs_dev) {
  u32 blocksize = 1u << journal_inode->i_blkbits;
  u64 len = static_cast<u64>(journal_inode->i_size) >> journal_inode->i_blkbits;
  if (len > 0xFFFFFFFFull) {
    printk(KERN_ERR "JBD2: journal file too short\n");
    return nullptr;
  }
  jbd2_journal* j = journal_alloc(fs_dev, fs_dev, blocksize, static_cast<u32>(len));
  if (!j) return nullptr;
  j->j_journal_inode = journal_inode;
  j->j_bmap = inode_bmap;
  u32 at = static_cast<u32>(strlen(j->j_dev_name));
  snprintf(j->j_dev_name + at, sizeof j->j_dev_name - at, "-%u", journal_inode->i_ino);
  if (journal_get_superblock(j)) {
    journal_free(j);
    return nullptr;
  }
  jbd2_stats_proc_init(j);
  return j;
}

jbd2_journal* jbd2_journal_init_dev(block_device* log_dev, block_device* fs_dev, u64 start, u32 len, u32 blocksize) {
  jbd2_journal* j = journal_alloc(log_dev, fs_dev, blocksize, len);
  if (!j) return nullptr;
  j->j_start_block = start;
  jbd2_stats_proc_init(j);
  return j;
}

// Makes the log empty from its first block on, with the next ID after
// everything the log held.
// 0, or -EIO for a log too short to hold the transactions the journal
// allows (the superblock is released then).
static int journal_reset(jbd2_journal* j) {
  u32 first = j->j_sb->js_first_log_block;
  u32 last = j->j_sb->js_total_blocks;
  if (static_cast<u64>(first) + jbd2_min_log_blocks > static_cast<u64>(last) + 1) {
    printk(KERN_ERR "JBD2: Journal too short (blocks %llu-%llu).\n", static_cast<unsigned long long>(first),
           static_cast<unsigned long long>(last));
    brelse(j->j_sb_bh);
    j->j_sb_bh = nullptr;
    j->j_sb = nullptr;
    return -EIO;
  }
  j->j_log_first = first;
  j->j_log_end = j->j_total_blocks;
  j->j_log_head = j->j_log_tail = j->j_log_first;
  j->j_log_free = j->j_log_end - j->j_log_first;
  j->j_tail_tid = j->j_next_tid;
  j->j_committed_tid = j->j_next_tid - 1;
  // A transaction, with its descriptors and commit block, must fit the log
  // several times over, so that a commit never waits for itself.
  j->j_max_credits = j->j_log_free / 4;
  j->j_sb->js_tail_tid = j->j_tail_tid;
  j->j_sb->js_tail_block = 0;
  j->j_sb->js_errno = static_cast<u32>(j->j_abort_errno);
  mutex_lock(&j->j_checkpoint_mutex);
  jbd2_write_superblock(j, WRITE_FUA);
  mutex_unlock(&j->j_checkpoint_mutex);
  return 0;
}

int jbd2_journal_load(jbd2_journal* j) {
  int err = journal_get_superblock(j);
  if (!err) err = jbd2_journal_create_slab(j->j_block_size);
  if (err) return err;
  j->j_log_first = j->j_sb->js_first_log_block;
  j->j_log_end = j->j_total_blocks;
  j->j_abort_errno = static_cast<s32>(static_cast<u32>(j->j_sb->js_errno));
  if (jbd2_journal_recover(j)) {
    printk(KERN_ERR "JBD2: recovery failed\n");
    return -EIO;
  }
  if (j->j_failed_commit_tid) {
    printk(KERN_ERR "JBD2: journal transaction %u on %s is corrupt.\n", j->j_failed_commit_tid, j->j_dev_name);
    return -EUCLEAN;
  }
  if (journal_reset(j)) {
    printk(KERN_ERR "JBD2: recovery failed\n");
    return -EIO;
  }
  j->j_status &= ~jflag_abort;
  j->j_status |= jflag_loaded;
  jbd2_journal_start_thread(j);
  return 0;
}

int jbd2_journal_wipe(jbd2_journal* j, int write) {
  int err = journal_get_superblock(j);
  if (err) return err;
  j->j_log_first = j->j_sb->js_first_log_block;
  j->j_log_end = j->j_total_blocks;
  if (!j->j_sb->js_tail_block) return 0;
  printk(KERN_WARNING "JBD2: %s recovery information on journal\n", write ? "Clearing" : "Ignoring");
  err = jbd2_journal_skip_recovery(j);
  if (write) {
    mutex_lock(&j->j_checkpoint_mutex);
    j->j_tail_tid = j->j_next_tid;
    jbd2_mark_journal_empty(j);
    mutex_unlock(&j->j_checkpoint_mutex);
  }
  return err;
}

int jbd2_journal_flush(jbd2_journal* j) {
  int err = 0;
  // A commit can release inodes whose eviction starts the next
  // transaction: commit until none is left.
  // No handle is started here: the caller may have locked updates out.
  for (int round = 0; round < 8 && !err && j->j_running_transaction && !is_journal_aborted(j); ++round)
    err = jbd2_journal_commit_and_wait(j);
  // An aborted journal writes nothing more: what it holds is replayed or
  // lost, never half checkpointed.
  if (is_journal_aborted(j)) return -EIO;
  // Every committed transaction goes home. A pass that frees nothing
  // (its buffers wait for a commit that cannot come) ends the loop.
  int err2 = 0;
  mutex_lock(&j->j_checkpoint_mutex);
  for (int idle = 0; idle < 3 && !err2 && !is_journal_aborted(j);) {
    write_lock(&j->j_state_rwlock);
    jbd2_transaction* oldest = j->j_checkpoint_ring;
    write_unlock(&j->j_state_rwlock);
    if (!oldest) break;
    err2 = jbd2_log_do_checkpoint(j);
    write_lock(&j->j_state_rwlock);
    idle = j->j_checkpoint_ring == oldest ? idle + 1 : 0;
    write_unlock(&j->j_state_rwlock);
  }
  mutex_unlock(&j->j_checkpoint_mutex);
  // The log is then empty: no commit may run meanwhile.
  mutex_lock(&j->j_commit_mutex);
  mutex_lock(&j->j_checkpoint_mutex);
  if (!err2 && !is_journal_aborted(j)) {
    jbd2_cleanup_journal_tail(j);
    write_lock(&j->j_state_rwlock);
    bool empty = !j->j_checkpoint_ring && !j->j_committing_transaction;
    write_unlock(&j->j_state_rwlock);
    // The empty log names the next ID to be written: none of the older
    // blocks still in it may ever pass for the next transaction's.
    u32 tid, block;
    if (empty && jbd2_journal_get_log_tail(j, &tid, &block)) {
      write_lock(&j->j_state_rwlock);
      j->j_tail_tid = tid;
      write_unlock(&j->j_state_rwlock);
    }
    if (empty) jbd2_mark_journal_empty(j);
  }
  mutex_unlock(&j->j_checkpoint_mutex);
  mutex_unlock(&j->j_commit_mutex);
  if (!err) err = err2;
  if (is_journal_aborted(j)) return -EIO;
  return err;
}

void jbd2_journal_update_sb_errno(jbd2_journal* j) {
  if (!j->j_sb_bh || !(j->j_status & jflag_loaded)) return;
  j->j_sb->js_errno = static_cast<u32>(j->j_abort_errno);
  jbd2_write_superblock(j, WRITE_SYNC);
}

void __jbd2_journal_abort_hard(jbd2_journal* j) {
  write_lock(&j->j_state_rwlock);
  bool was = j->j_status & jflag_abort;
  j->j_status |= jflag_abort;
  write_unlock(&j->j_state_rwlock);
  if (was) return;
  printk(KERN_ERR "Aborting journal on device %s.\n", j->j_dev_name);
  wake_up_all(&j->j_wait_transaction_locked);
  wake_up_all(&j->j_wait_updates);
  // Waiters for commits learn that none will come.
  wake_up_all(&j->j_wait_done_commit);
  wake_up_all(&j->j_wait_commit);
}

void jbd2_journal_abort(jbd2_journal* j, int errno_value) {
  write_lock(&j->j_state_rwlock);
  bool was = j->j_status & jflag_abort;
  if (!was && !j->j_abort_errno) j->j_abort_errno = errno_value;
  write_unlock(&j->j_state_rwlock);
  if (was) return;
  __jbd2_journal_abort_hard(j);
  // Only an abort with a cause leaves a record for the next mount.
  if (errno_value) jbd2_journal_update_sb_errno(j);
}

int jbd2_journal_errno(jbd2_journal* j) {
  read_lock(&j->j_state_rwlock);
  int err = is_journal_aborted(j) ? -EROFS : j->j_abort_errno;
  read_unlock(&j->j_state_rwlock);
  return err;
}

int jbd2_journal_clear_err(jbd2_journal* j) {
  write_lock(&j->j_state_rwlock);
  int err = is_journal_aborted(j) ? -EROFS : 0;
  if (!err) j->j_abort_errno = 0;
  write_unlock(&j->j_state_rwlock);
  return err;
}

void jbd2_journal_ack_err(jbd2_journal* j) {
  write_lock(&j->j_state_rwlock);
  if (j->j_abort_errno) j->j_status |= jflag_ack_err;
  write_unlock(&j->j_state_rwlock);
}

u32 jbd2_journal_blocks_per_page(const inode* ino) { return 1u << (12 - ino->i_blkbits); }

int jbd2_journal_destroy(jbd2_journal* j) {
  int err = 0;
  // The commit thread stops first: the flush below commits what is left
  // in this task.
  jbd2_journal_kill_thread(j);
  if (j->j_status & jflag_loaded) {
    err = jbd2_journal_flush(j);
    if (!is_journal_aborted(j)) {
      mutex_lock(&j->j_checkpoint_mutex);
      j->j_tail_tid = j->j_next_tid;
      jbd2_mark_journal_empty(j);
      mutex_unlock(&j->j_checkpoint_mutex);
    } else {
      err = -EIO;
    }
  }
  // Whatever an abort left unwritten is dropped with its transactions.
  if (j->j_running_transaction) jbd2_journal_discard_transaction(j->j_running_transaction);
  jbd2_journal_drop_checkpoints(j);
  jbd2_stats_proc_exit(j);
  brelse(j->j_sb_bh);
  journal_free(j);
  return err;
}

}  // namespace zelvo
