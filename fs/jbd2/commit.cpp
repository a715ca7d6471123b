// Transaction commit. A commit locks the running transaction against
// new handles, waits for its open handles, writes its ordered data,
// freezes copies of its buffers and lets a new transaction start; then it
// writes revoke blocks, descriptors with the copies and, once those are
// on the media, the commit block. The committed transaction then waits on the
// checkpoint list until its copies are written home.
#include <zelvo/bio.h>
#include <zelvo/block_dev.h>
#include <zelvo/crc32.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

#include "io_batch.h"
#include "jbd2.h"

namespace zelvo {

namespace {

bool csum_v2(jbd2_journal* j) { return jbd2_has_feature(j, jbd2_incompat, jbd2_feature_csum_v2); }
bool csum_v1(jbd2_journal* j) { return jbd2_has_feature(j, jbd2_compat, jbd2_feature_checksum); }

void put_header(u8* b, u32 type, u32 tid) {
  auto* h = jbd2_disk_at<jbd2_block_header>(b);
  h->hdr_magic = jbd2_magic_number;
  h->hdr_blocktype = type;
  h->hdr_sequence = tid;
}

// Tags one descriptor block holds: as many as fit before its tail, and
// no more copies than its write batch takes beside it.
u32 tags_per_descriptor(jbd2_journal* j) {
  u32 room = j->j_block_size - sizeof(jbd2_block_header) - jbd2_tag_uuid_bytes - (csum_v2(j) ? sizeof(jbd2_block_tail) : 0);
  u32 fit = room / j->j_tag_bytes;
  u32 batch = j->j_write_batch_size - 1;
  return fit < batch ? fit : batch;
}

u32 log_blocks_needed(jbd2_journal* j, jbd2_transaction* t) {
  u32 per_desc = tags_per_descriptor(j);
  return t->t_metadata_count + (t->t_metadata_count + per_desc - 1) / per_desc + jbd2_committing_revoke_blocks(j) + 1;
}

struct pending_copy {
  jbd2_journal_head* jh;
  u64 pblk;
  bool escaped;
};

// Fills the tag at at naming home block nr, whose log copy (as written)
// is copy.
void put_tag(jbd2_journal* j, u8* at, u64 nr, u16 flags, u32 tid, const u8* copy) {
  auto* tag = jbd2_disk_at<jbd2_block_tag>(at);
  tag->tag_blocknr = static_cast<u32>(nr);
  if (j->j_tag_bytes >= sizeof(jbd2_block_tag)) tag->tag_blocknr_high = static_cast<u32>(nr >> 32);
  if (csum_v2(j)) tag->tag_checksum = jbd2_tag_csum16(j, tid, copy);
  tag->tag_flags = flags;
}

// The metadata buffer filed after jh on t, or none.
jbd2_journal_head* next_metadata(jbd2_transaction* t, jbd2_journal_head* jh) {
  return jh->b_tlist.next == &t->t_list_metadata ? nullptr : list_entry(jh->b_tlist.next, jbd2_journal_head, b_tlist);
}

// Descriptor blocks, each followed by the copies its tags name. A
// descriptor and its copies go out in one batch: the descriptor is
// complete before anything of the batch is written.
int write_descriptors(jbd2_journal* j, jbd2_transaction* t, jbd2_io_batch& io, u32* crc) {
  u32 per_desc = tags_per_descriptor(j);
  jbd2_journal_head* jh = list_empty(&t->t_list_metadata) ? nullptr
                                                     : list_first_entry(&t->t_list_metadata, jbd2_journal_head, b_tlist);
  while (jh) {
    io.wait();
    auto* copies = static_cast<pending_copy*>(kmalloc(per_desc * sizeof(pending_copy), GFP_NOFS));
    if (!copies) return -ENOMEM;
    int err;
    u8* desc = jbd2_journal_get_descriptor_buffer(j, io, &err);
    if (!desc) {
      kfree(copies);
      return err;
    }
    put_header(desc, jbd2_block_descriptor, t->t_id);
    u32 off = sizeof(jbd2_block_header);
    jbd2_block_tag* last_tag = nullptr;
    u32 ncopies = 0;
    for (u32 k = 0; jh && k < per_desc; ++k) {
      pending_copy& c = copies[ncopies];
      err = jbd2_journal_next_log_block(j, &c.pblk);
      if (err) break;
      u8* copy = jh->b_frozen_data;
      u16 flags = k ? tag_flag_same_uuid : 0;
      c.escaped = jbd2_disk_at<jbd2_block_header>(copy)->hdr_magic == jbd2_magic_number;
      if (c.escaped) {
        memset(copy, 0, sizeof(be32_field));
        flags |= tag_flag_escape;
      }
      put_tag(j, desc + off, jh->b_blocknr, flags, t->t_id, copy);
      last_tag = jbd2_disk_at<jbd2_block_tag>(desc + off);
      off += j->j_tag_bytes + (k ? 0 : jbd2_tag_uuid_bytes);
      c.jh = jh;
      ncopies++;
      jh = next_metadata(t, jh);
    }
    if (last_tag) last_tag->tag_flags = static_cast<u16>(last_tag->tag_flags | tag_flag_last_tag);
    if (csum_v2(j)) jbd2_tail_of(desc, j->j_block_size)->tail_checksum = jbd2_block_tail_csum(j, desc);
    if (!err && csum_v1(j)) *crc = crc32_be(*crc, desc, j->j_block_size);
    for (u32 k = 0; k < ncopies && !err; ++k) {
      u8* src = copies[k].jh->b_frozen_data;
      if (csum_v1(j)) *crc = crc32_be(*crc, src, j->j_block_size);
      if (!io.add(copies[k].pblk, src)) err = -ENOMEM;
    }
    // The copies are written before the escaped ones get their first
    // bytes back: the checkpoint needs them whole.
    io.wait();
    for (u32 k = 0; k < ncopies; ++k)
      if (copies[k].escaped) jbd2_disk_at<jbd2_block_header>(copies[k].jh->b_frozen_data)->hdr_magic = jbd2_magic_number;
    kfree(copies);
    if (err) return err;
  }
  return 0;
}

// Fills the commit block of t: its time and, with either checksum
// feature, its checksum.
void fill_commit_block(jbd2_journal* j, jbd2_transaction* t, u8* block, u32 crc) {
  put_header(block, jbd2_block_commit, t->t_id);
  auto* cb = jbd2_disk_at<jbd2_commit_header>(block);
  timespec now = current_kernel_time();
  // The seconds are a 32-bit count, sign-extended to the 64-bit field.
  cb->cb_commit_sec = static_cast<u64>(static_cast<s64>(static_cast<s32>(static_cast<u32>(now.tv_sec))));
  cb->cb_commit_nsec = static_cast<u32>(now.tv_nsec);
  if (csum_v1(j)) {
    cb->cb_chksum_type = checksum_type_crc32;
    cb->cb_chksum_size = sizeof(u32);
    cb->cb_chksum[0] = crc;
  } else if (csum_v2(j)) {
    cb->cb_chksum[0] = jbd2_commit_block_csum(j, block);
  }
}

void run_callbacks(jbd2_transaction* t, bool error) {
  while (!list_empty(&t->t_callbacks)) {
    auto* cb = list_first_entry(&t->t_callbacks, jbd2_commit_callback, link);
    list_del_init(&cb->link);
    cb->fn(cb, error);
  }
  jbd2_journal* j = t->t_owner_journal;
  if (j->j_commit_hook) j->j_commit_hook(j, t);
}

// Ordered data went to the file system's device: when the log lives on
// another device, the commit block's flush does not reach that data.
int flush_fs_dev(jbd2_journal* j, jbd2_transaction* t) {
  if (!t->t_needs_fs_flush || j->j_fs_bdev == j->j_log_bdev || !(j->j_status & jflag_barrier)) return 0;
  int err = blkdev_issue_flush(j->j_fs_bdev, GFP_NOFS);
  return err == -EOPNOTSUPP ? 0 : err;
}

u64 now_ns() {
  ktime_t t = ktime_get();
  return static_cast<u64>(t.sec) * NSEC_PER_SEC + static_cast<u32>(t.nsec);
}

// The phases of one commit, in jiffies, for the journal's statistics.
struct commit_clock {
  u64 start_ns = now_ns();
  u32 locked = jiffies;  // the transaction took no more handles
  u32 flush = 0;         // its handles had drained
  u32 logging = 0;       // ordered data written and copies frozen
};

// Adds the finished commit of t to the journal's statistics.
void account_commit(jbd2_journal* j, const jbd2_transaction* t, const commit_clock& c, u32 logged) {
  jbd2_run_stats s{};
  s.rs_transactions = 1;
  s.rs_requested = t->t_commit_requested_jiffies ? 1 : 0;
  s.rs_wait = t->t_max_wait_jiffies;
  s.rs_request_delay = t->t_commit_requested_jiffies ? c.locked - t->t_commit_requested_jiffies : 0;
  s.rs_running = c.locked - t->t_start_jiffies;
  s.rs_locked = c.flush - c.locked;
  s.rs_flushing = c.logging - c.flush;
  s.rs_logging = jiffies - c.logging;
  s.rs_handle_count = t->t_handles_started;
  s.rs_blocks = t->t_credits > 0 ? static_cast<u32>(t->t_credits) : 0;
  s.rs_blocks_logged = logged;
  jbd2_stats_add(j, &s, now_ns() - c.start_ns);
}

void set_phase(jbd2_journal* j, jbd2_transaction* t, jbd2_transaction_phase phase) {
  write_lock(&j->j_state_rwlock);
  t->t_phase = phase;
  write_unlock(&j->j_state_rwlock);
}

// A commit that cannot finish aborts the journal: the transaction is
// dropped with its revoke records, which an aborted journal only frees.
jbd2_io_batch commit_batch(jbd2_journal* j) {
  return jbd2_io_batch(j->j_log_bdev, j->j_block_size, j->j_write_batch, j->j_write_batch_size);
}

int fail_commit(jbd2_journal* j, jbd2_transaction* t, int err) {
  jbd2_journal_abort(j, err);
  {
    jbd2_io_batch none = commit_batch(j);
    jbd2_journal_write_revoke_records(j, t, none);
  }
  write_lock(&j->j_state_rwlock);
  j->j_committing_transaction = nullptr;
  j->j_committing_task = nullptr;
  write_unlock(&j->j_state_rwlock);
  run_callbacks(t, true);
  jbd2_journal_free_transaction(t);
  return err;
}

}  // namespace

u8* jbd2_journal_get_descriptor_buffer(jbd2_journal* j, jbd2_io_batch& io, int* err) {
  u64 pblk;
  *err = jbd2_journal_next_log_block(j, &pblk);
  if (*err) return nullptr;
  u8* block = io.add(pblk);
  if (!block) *err = -ENOMEM;
  return block;
}

int jbd2_journal_commit_transaction(jbd2_journal* j) {
  write_lock(&j->j_state_rwlock);
  jbd2_transaction* t = j->j_running_transaction;
  if (!t || is_journal_aborted(j)) {
    write_unlock(&j->j_state_rwlock);
    return is_journal_aborted(j) ? -EIO : 0;
  }
  t->t_phase = phase_locked;
  j->j_committing_task = get_current();
  commit_clock clock;
  write_unlock(&j->j_state_rwlock);
  wait_event(&j->j_wait_updates, [t] { return t->t_open_handles == 0; });
  set_phase(j, t, phase_flush);
  clock.flush = jiffies;

  // Ordered data: the blocks the new metadata points at are written first.
  int err = jbd2_write_ordered_inodes(j, t);
  // Freeze the buffers: the log and the checkpoint write these copies,
  // while the next transaction may change the live buffers.
  jbd2_journal_head* jh;
  // A copy is published under the state lock: from then on a file page
  // leaving the cache may unpin the live buffer.
  list_for_each_entry(jh, &t->t_list_metadata, b_tlist) {
    u8* copy = static_cast<u8*>(jbd2_alloc(j->j_block_size, GFP_NOFS));
    if (!copy) {
      err = -ENOMEM;
      continue;
    }
    memcpy(copy, jh->b_bh->b_data, j->j_block_size);
    write_lock(&j->j_state_rwlock);
    jh->b_frozen_data = copy;
    write_unlock(&j->j_state_rwlock);
  }
  // Its revokes leave the running transaction with it: the next one
  // records into the other table.
  jbd2_clear_buffer_revoked_flags(j);
  write_lock(&j->j_state_rwlock);
  jbd2_journal_switch_revoke_table(j);
  j->j_running_transaction = nullptr;
  j->j_committing_transaction = t;
  // The transaction starts at the head: a tail moved while it commits
  // stops there, and a checkpoint that empties the ring moves it there.
  t->t_first_log_block = j->j_log_head;
  t->t_phase = phase_commit;
  write_unlock(&j->j_state_rwlock);
  // No handle changes the transaction any more.
  jbd2_journal_drop_access_marks(t);
  clock.logging = jiffies;
  wake_up_all(&j->j_wait_transaction_locked);
  // Its data is on the media: files filed again by the new running
  // transaction meanwhile move on to it.
  jbd2_release_ordered_inodes(j, t);

  // A transaction that logged nothing still gets its commit block: replay
  // reads the log as an unbroken run of IDs, and a skipped one would end it
  // before every later commit.
  if (err) return fail_commit(j, t, err);

  // Handle starts made room for the transaction before they joined it.
  // Should it still not fit, the commit fails rather than overwrite the
  // tail: the log keeps one block free, as a full log would leave the
  // head on the tail, where it cannot be told from an empty one.
  u32 need = log_blocks_needed(j, t);
  if (need >= j->j_log_free) {
    printk(KERN_ERR "JBD2: transaction %u needs %u log blocks, %u free\n", t->t_id, need, j->j_log_free);
    err = -ENOSPC;
  }
  // A log that was empty gets its tail before the transaction's blocks.
  if (!err && !j->j_sb->js_tail_block) {
    j->j_log_tail = j->j_log_head;
    j->j_tail_tid = t->t_id;
    mutex_lock(&j->j_checkpoint_mutex);
    jbd2_journal_update_sb_log_tail(j, t->t_id, j->j_log_head, WRITE_FUA);
    mutex_unlock(&j->j_checkpoint_mutex);
  }
  u32 crc = 0xFFFFFFFF;
  if (!err) {
    jbd2_io_batch io = commit_batch(j);
    err = jbd2_journal_write_revoke_records(j, t, io);
    if (!err) err = write_descriptors(j, t, io, &crc);
    set_phase(j, t, phase_commit_dflush);
    io.wait();
    if (!err) err = io.err;
  }
  if (!err) err = flush_fs_dev(j, t);
  if (!err) {
    set_phase(j, t, phase_commit_jflush);
    // The commit block goes after everything else is on the media.
    jbd2_io_batch io = commit_batch(j);
    u8* cb = jbd2_journal_get_descriptor_buffer(j, io, &err);
    if (cb) {
      fill_commit_block(j, t, cb, crc);
      u32 rw = (j->j_status & jflag_barrier) ? WRITE_FLUSH_FUA : WRITE_SYNC;
      io.submit(rw);
      io.wait();
      err = io.err;
      if (!err && !(j->j_status & jflag_barrier)) {
        int f = blkdev_issue_flush(j->j_log_bdev);
        if (f != -EOPNOTSUPP) err = f;
      }
    }
  }
  if (err) return fail_commit(j, t, err);
  // The transaction leaves the committing slot and enters the ring at
  // once for whoever moves the tail: in neither, its blocks would look free.
  mutex_lock(&j->j_checkpoint_mutex);
  write_lock(&j->j_state_rwlock);
  t->t_log_blocks = j->j_log_head >= t->t_first_log_block ? j->j_log_head - t->t_first_log_block
                                                : j->j_log_head + (j->j_log_end - j->j_log_first) - t->t_first_log_block;
  j->j_log_free -= t->t_log_blocks;
  j->j_committing_transaction = nullptr;
  j->j_committing_task = nullptr;
  j->j_committed_tid = t->t_id;
  t->t_phase = phase_commit_callback;
  write_unlock(&j->j_state_rwlock);
  jbd2_journal_insert_checkpoint(j, t);
  mutex_unlock(&j->j_checkpoint_mutex);
  jbd2_undo_release(t);
  account_commit(j, t, clock, need);
  run_callbacks(t, false);
  set_phase(j, t, phase_finished);
  // Committed copies are held in memory until their checkpoint: keep that
  // to half the log and at most 1024 blocks. Past either mark, the oldest
  // transactions go home until three quarters of the log are free and 512
  // blocks held, so that device flushes and tail writes come in lots.
  u32 area = j->j_log_end - j->j_log_first;
  if (j->j_log_free < area / 2 || area - j->j_log_free > 1024) {
    mutex_lock(&j->j_checkpoint_mutex);
    jbd2_log_checkpoint_until(j, area - area / 4, 512);
    mutex_unlock(&j->j_checkpoint_mutex);
  }
  return 0;
}

}  // namespace zelvo
