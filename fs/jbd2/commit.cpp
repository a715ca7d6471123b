// Transaction commit. A commit locks the running transaction against
// new handles, waits for its open handles and lets a new transaction
// start; then it writes its ordered data, its revoke blocks, descriptors
// with log copies of its buffers and, once those are on the media, the
// commit block. A buffer the next transaction changes meanwhile is logged
// from the frozen copy its write access made; one whose copy is in flight
// is not changed until the write is done. The committed buffers then wait
// on the transaction's checkpoint list until they are written home.
#include <zelvo/backing_dev.h>
#include <zelvo/bio.h>
#include <zelvo/bug.h>
#include <zelvo/block_dev.h>
#include <zelvo/crc32.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/wait.h>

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

// Fills the tag at at naming home block nr, whose log copy (as written)
// is copy.
void put_tag(jbd2_journal* j, u8* at, u64 nr, u16 flags, u32 tid, const u8* copy) {
  auto* tag = jbd2_disk_at<jbd2_block_tag>(at);
  tag->tag_blocknr = static_cast<u32>(nr);
  if (j->j_tag_bytes >= sizeof(jbd2_block_tag)) tag->tag_blocknr_high = static_cast<u32>(nr >> 32);
  if (csum_v2(j)) tag->tag_checksum = jbd2_tag_csum16(j, tid, copy);
  tag->tag_flags = flags;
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
  int credits = 0;       // the transaction's credits when logging began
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
  s.rs_blocks = c.credits > 0 ? static_cast<u32>(c.credits) : 0;
  s.rs_blocks_logged = logged;
  jbd2_stats_add(j, &s, now_ns() - c.start_ns);
}

void set_phase(jbd2_journal* j, jbd2_transaction* t, jbd2_transaction_phase phase) {
  write_lock(&j->j_state_rwlock);
  t->t_phase = phase;
  write_unlock(&j->j_state_rwlock);
}

void journal_abort_if(jbd2_journal* j, int err) {
  if (err) jbd2_journal_abort(j, err);
}

// The commit's working state of the metadata log writes: the batch, the
// open descriptor block and where its next tag goes.
struct log_writer {
  jbd2_journal* j;
  jbd2_transaction* t;
  u32 crc = 0xFFFFFFFF;  // the version-1 running CRC
  u32 bufs = 0;          // buffers in j_write_batch
  u32 logged = 0;        // blocks submitted, for the statistics
  jbd2_journal_head* descriptor = nullptr;
  u8* tagp = nullptr;
  u8* last_tag = nullptr;
  int space_left = 0;
  bool first_tag = false;

  // Submits the batch in order, each buffer's contents going into the
  // version-1 CRC first.
  void submit() {
    buffer_head** wbuf = j->j_write_batch;
    for (u32 i = 0; i < bufs; ++i) {
      buffer_head* bh = wbuf[i];
      if (csum_v1(j)) crc = crc32_be(crc, bh->b_data, bh->b_size);
    }
    for (u32 i = 0; i < bufs; ++i) {
      buffer_head* bh = wbuf[i];
      lock_buffer(bh);
      clear_buffer_dirty(bh);
      set_buffer_uptodate(bh);
      bh->b_end_io = journal_end_buffer_io_sync;
      submit_bh(WRITE_SYNC, bh);
    }
    cond_resched();
    logged += bufs;
    bufs = 0;
    descriptor = nullptr;
  }

  // Opens a descriptor block at the head of the batch: false when the log
  // has no block for it.
  bool open_descriptor() {
    descriptor = jbd2_journal_get_descriptor_buffer(j);
    if (!descriptor) return false;
    buffer_head* bh = jh2bh(descriptor);
    put_header(bh->b_data, jbd2_block_descriptor, t->t_id);
    tagp = bh->b_data + sizeof(jbd2_block_header);
    space_left = static_cast<int>(j->j_block_size - sizeof(jbd2_block_header));
    first_tag = true;
    last_tag = nullptr;
    set_buffer_jwrite(bh);
    bh_set(bh, BHF_DIRTY);
    j->j_write_batch[bufs++] = bh;
    jbd2_journal_file_buffer(descriptor, t, list_log_control);
    return true;
  }

  // Ends the descriptor with its last tag and tail, and sends the batch.
  void close_and_submit() {
    if (last_tag) {
      auto* tag = jbd2_disk_at<jbd2_block_tag>(last_tag);
      tag->tag_flags = static_cast<u16>(tag->tag_flags | tag_flag_last_tag);
    }
    if (descriptor && csum_v2(j)) {
      u8* block = jh2bh(descriptor)->b_data;
      jbd2_tail_of(block, j->j_block_size)->tail_checksum = jbd2_block_tail_csum(j, block);
    }
    submit();
  }

  // Logs the first buffer of the metadata list (the list moves on).
  void log_one(jbd2_journal_head* jh) {
    if (!descriptor) {
      WARN_ON(bufs);
      if (!open_descriptor()) {
        jbd2_journal_abort(j, -EIO);
        return;
      }
    }
    u64 blocknr;
    int err = jbd2_journal_next_log_block(j, &blocknr);
    if (err) {
      jbd2_journal_abort(j, err);
      return;
    }
    t->t_credits--;
    buffer_head* bh = jh2bh(jh);
    get_bh(bh);
    set_buffer_jwrite(bh);
    jbd2_journal_head* copy = nullptr;
    int flags = jbd2_journal_write_metadata_buffer(t, jh, &copy, blocknr);
    if (flags < 0) {
      clear_buffer_jwrite(bh);
      __brelse(bh);
      jbd2_journal_abort(j, flags);
      return;
    }
    buffer_head* copy_bh = jh2bh(copy);
    set_buffer_jwrite(copy_bh);
    j->j_write_batch[bufs++] = copy_bh;
    u16 tag_flags = (flags & 1) ? tag_flag_escape : 0;
    if (!first_tag) tag_flags |= tag_flag_same_uuid;
    put_tag(j, tagp, bh->b_blocknr, tag_flags, t->t_id, copy_bh->b_data);
    last_tag = tagp;
    tagp += j->j_tag_bytes;
    space_left -= static_cast<int>(j->j_tag_bytes);
    if (first_tag) {
      tagp += jbd2_tag_uuid_bytes;
      space_left -= static_cast<int>(jbd2_tag_uuid_bytes);
      first_tag = false;
    }
    int tail = csum_v2(j) ? static_cast<int>(sizeof(jbd2_block_tail)) : 0;
    if (bufs == j->j_write_batch_size || !t->t_list_metadata ||
        space_left < static_cast<int>(j->j_tag_bytes + jbd2_tag_uuid_bytes) + tail)
      close_and_submit();
  }
};

// Drops a dirtied buffer of an aborted journal's transaction from the log.
void drop_aborted_buffer(jbd2_journal* j, jbd2_journal_head* jh) {
  clear_buffer_jbddirty(jh2bh(jh));
  jbd2_buffer_abort_trigger(jh, jh->b_frozen_data ? jh->b_frozen_triggers : jh->b_triggers);
  jbd2_journal_refile_buffer(j, jh);
}

void log_metadata(jbd2_journal* j, jbd2_transaction* t, log_writer& w) {
  while (jbd2_journal_head* jh = t->t_list_metadata) {
    if (is_journal_aborted(j)) {
      drop_aborted_buffer(j, jh);
      if (!t->t_list_metadata && w.bufs) w.close_and_submit();
      continue;
    }
    w.log_one(jh);
  }
  if (w.bufs) w.close_and_submit();
}

// Waits for a list of log writes, from its last entry backwards: 0 or -EIO.
// A log copy's live buffer, filed on the shadow list in the same order,
// goes to the forget list, and whoever waits to change it is woken.
int wait_for_log_copies(jbd2_journal* j, jbd2_transaction* t) {
  int err = 0;
  while (jbd2_journal_head* first = t->t_list_io) {
    jbd2_journal_head* jh = first->b_tprev;
    buffer_head* bh = jh2bh(jh);
    if (buffer_locked(bh)) {
      wait_on_buffer(bh);
      continue;
    }
    if (!buffer_uptodate(bh)) err = -EIO;
    clear_buffer_jwrite(bh);
    jbd2_journal_unfile_buffer(j, jh);
    jbd2_journal_put_journal_head(jh);
    __brelse(bh);
    free_buffer_head(bh);

    jbd2_journal_head* shadow = t->t_list_shadow->b_tprev;
    buffer_head* live = jh2bh(shadow);
    clear_buffer_jwrite(live);
    WARN_ON(!buffer_jbddirty(live));
    jbd2_journal_file_buffer(shadow, t, list_forget);
    smp_mb();
    wake_up_all(bit_waitqueue(&live->b_state, BHF_UNSHADOW));
    __brelse(live);
  }
  WARN_ON(t->t_list_shadow);
  return err;
}

// Descriptor and revoke blocks: 0 or -EIO.
int wait_for_log_control(jbd2_journal* j, jbd2_transaction* t) {
  int err = 0;
  while (jbd2_journal_head* first = t->t_list_log_control) {
    jbd2_journal_head* jh = first->b_tprev;
    buffer_head* bh = jh2bh(jh);
    wait_on_buffer(bh);
    if (!buffer_uptodate(bh)) err = -EIO;
    clear_buffer_jwrite(bh);
    jbd2_journal_unfile_buffer(j, jh);
    jbd2_journal_put_journal_head(jh);
    __brelse(bh);
  }
  return err;
}

// Writes the commit block: 0 with *cbh the buffer in flight (none on an
// aborted journal), or a submission failure.
int journal_submit_commit_record(jbd2_journal* j, jbd2_transaction* t, buffer_head** cbh, u32 crc) {
  *cbh = nullptr;
  if (is_journal_aborted(j)) return 0;
  jbd2_journal_head* jh = jbd2_journal_get_descriptor_buffer(j);
  if (!jh) return 1;
  buffer_head* bh = jh2bh(jh);
  fill_commit_block(j, t, bh->b_data, crc);
  lock_buffer(bh);
  clear_buffer_dirty(bh);
  set_buffer_uptodate(bh);
  bh->b_end_io = journal_end_buffer_io_sync;
  int ret = submit_bh((j->j_status & jflag_barrier) ? WRITE_FLUSH_FUA : WRITE_SYNC, bh);
  *cbh = bh;
  return ret;
}

int journal_wait_on_commit_record(buffer_head* bh) {
  clear_buffer_dirty(bh);
  wait_on_buffer(bh);
  int ret = buffer_uptodate(bh) ? 0 : -EIO;
  jbd2_journal_put_journal_head(bh2jh(bh));
  __brelse(bh);
  return ret;
}

// Hands the buffers of the forget list on: the logged ones to t's
// checkpoint list (written home later), off the older transactions'
// checkpoint lists they were on, and to their next owner if any.
void release_forget_list(jbd2_journal* j, jbd2_transaction* t) {
  spin_lock(&j->j_list_spinlock);
  while (jbd2_journal_head* jh = t->t_list_forget) {
    buffer_head* bh = jh2bh(jh);
    get_bh(bh);
    spin_unlock(&j->j_list_spinlock);
    jbd_lock_bh_state(bh);
    spin_lock(&j->j_list_spinlock);
    if (t->t_list_forget != jh) {
      spin_unlock(&j->j_list_spinlock);
      jbd_unlock_bh_state(bh);
      __brelse(bh);
      spin_lock(&j->j_list_spinlock);
      continue;
    }
    // The frozen copy was this commit's state of the block: an undo user
    // keeps it as the committed one.
    if (jh->b_committed_data) {
      jbd2_free(jh->b_committed_data, bh->b_size);
      jh->b_committed_data = nullptr;
      if (jh->b_frozen_data) {
        jh->b_committed_data = jh->b_frozen_data;
        jh->b_frozen_data = nullptr;
        jh->b_frozen_triggers = nullptr;
      }
    } else if (jh->b_frozen_data) {
      jbd2_free(jh->b_frozen_data, bh->b_size);
      jh->b_frozen_data = nullptr;
      jh->b_frozen_triggers = nullptr;
    }
    if (jh->b_cp_transaction) __jbd2_journal_remove_checkpoint(jh);
    if (buffer_freed(bh)) {
      jh->b_modified = 0;
      if (!jh->b_next_transaction) {
        clear_buffer_freed(bh);
        clear_buffer_jbddirty(bh);
        clear_buffer_mapped(bh);
        clear_buffer_new(bh);
        bh_clear(bh, BHF_REQUESTED);
        bh->b_bdev = nullptr;
      }
    }
    // A failed commit drops its changes: nothing of it goes home, and the
    // transaction is freed without a checkpoint.
    if (buffer_jbddirty(bh) && is_journal_aborted(j)) {
      clear_buffer_jbddirty(bh);
    } else if (buffer_jbddirty(bh)) {
      __jbd2_journal_insert_checkpoint(jh, t);
    } else {
      WARN_ON(buffer_dirty(bh));
    }
    __jbd2_journal_refile_buffer(jh);
    jbd_unlock_bh_state(bh);
    __brelse(bh);
    if (need_resched()) {
      spin_unlock(&j->j_list_spinlock);
      cond_resched();
      spin_lock(&j->j_list_spinlock);
    }
  }
  spin_unlock(&j->j_list_spinlock);
}

// Refiles the buffers t took access to without changing them: they go to
// the next transaction or leave the journal.
void release_reserved(jbd2_journal* j, jbd2_transaction* t) {
  while (jbd2_journal_head* jh = t->t_list_reserved) {
    buffer_head* bh = jh2bh(jh);
    jbd_lock_bh_state(bh);
    if (jh->b_committed_data) {
      jbd2_free(jh->b_committed_data, bh->b_size);
      jh->b_committed_data = nullptr;
    }
    jbd_unlock_bh_state(bh);
    jbd2_journal_refile_buffer(j, jh);
  }
}

// Whether moving the tail past the transactions already home frees at
// least a quarter of the log, worth a superblock write in the commit.
bool tail_worth_moving(jbd2_journal* j, u32* tid, u32* block) {
  if (!jbd2_journal_get_log_tail(j, tid, block)) return false;
  u32 freed = *block >= j->j_log_tail ? *block - j->j_log_tail : *block + (j->j_log_end - j->j_log_first) - j->j_log_tail;
  return freed >= j->j_total_blocks / 4;
}

}  // namespace

void journal_end_buffer_io_sync(buffer_head* bh, int uptodate) {
  if (uptodate) set_buffer_uptodate(bh);
  else clear_buffer_uptodate(bh);
  unlock_buffer(bh);
}

jbd2_journal_head* jbd2_journal_get_descriptor_buffer(jbd2_journal* j) {
  u64 blocknr;
  if (jbd2_journal_next_log_block(j, &blocknr)) return nullptr;
  buffer_head* bh = __getblk(j->j_log_bdev, blocknr, j->j_block_size);
  if (!bh) return nullptr;
  lock_buffer(bh);
  memset(bh->b_data, 0, j->j_block_size);
  set_buffer_uptodate(bh);
  unlock_buffer(bh);
  return jbd2_journal_add_journal_head(bh);
}

int jbd2_journal_write_metadata_buffer(jbd2_transaction* t, jbd2_journal_head* jh_in, jbd2_journal_head** jh_out,
                                       u64 blocknr) {
  jbd2_journal* j = t->t_owner_journal;
  buffer_head* bh_in = jh2bh(jh_in);
  WARN_ON(!buffer_jbddirty(bh_in));
  buffer_head* new_bh;
  while (!(new_bh = alloc_buffer_head(GFP_NOFS))) congestion_wait(BLK_RW_ASYNC, HZ / 50);
  get_bh(new_bh);
  jbd2_journal_head* new_jh = jbd2_journal_add_journal_head(new_bh);
  bool copied = false;
  bool escape = false;
  u8* src;
  jbd_lock_bh_state(bh_in);
  for (;;) {
    copied = jh_in->b_frozen_data != nullptr;
    src = copied ? jh_in->b_frozen_data : bh_in->b_data;
    if (!copied) jbd2_buffer_frozen_trigger(jh_in, bh_in->b_data, jh_in->b_triggers);
    escape = jbd2_disk_at<jbd2_block_header>(src)->hdr_magic == jbd2_magic_number;
    if (!escape || copied) break;
    // A block that reads as a log block is logged with its magic number
    // cleared (the tag says so); the live buffer keeps it.
    jbd_unlock_bh_state(bh_in);
    auto* tmp = static_cast<u8*>(jbd2_alloc(bh_in->b_size, GFP_NOFS));
    if (!tmp) {
      jbd2_journal_put_journal_head(new_jh);
      __brelse(new_bh);
      free_buffer_head(new_bh);
      return -ENOMEM;
    }
    jbd_lock_bh_state(bh_in);
    if (jh_in->b_frozen_data) {
      jbd2_free(tmp, bh_in->b_size);
      continue;
    }
    memcpy(tmp, bh_in->b_data, bh_in->b_size);
    jh_in->b_frozen_data = tmp;
    jh_in->b_frozen_triggers = jh_in->b_triggers;
    src = tmp;
    copied = true;
    break;
  }
  if (escape) memset(src, 0, sizeof(be32_field));
  set_bh_page(new_bh, virt_to_page(src), offset_in_page(src));
  new_bh->b_size = bh_in->b_size;
  map_bh(new_bh, j->j_log_bdev, blocknr);
  bh_set(new_bh, BHF_DIRTY);
  *jh_out = new_jh;
  spin_lock(&j->j_list_spinlock);
  __jbd2_journal_file_buffer(jh_in, t, list_shadow);
  spin_unlock(&j->j_list_spinlock);
  jbd_unlock_bh_state(bh_in);
  jbd2_journal_file_buffer(new_jh, t, list_io);
  return (escape ? 1 : 0) | (copied ? 2 : 0);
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
  clock.flush = jiffies;

  // Buffers taken for access and never changed go on at once.
  release_reserved(j, t);
  spin_lock(&j->j_list_spinlock);
  __jbd2_journal_clean_checkpoint_list(j);
  spin_unlock(&j->j_list_spinlock);
  // Its revokes leave the running transaction with it: the next one
  // records into the other table.
  jbd2_clear_buffer_revoked_flags(j);
  write_lock(&j->j_state_rwlock);
  jbd2_journal_switch_revoke_table(j);
  t->t_phase = phase_flush;
  j->j_running_transaction = nullptr;
  j->j_committing_transaction = t;
  // The transaction starts at the head: a tail moved while it commits
  // stops there, and a checkpoint that empties the ring moves it there.
  t->t_first_log_block = j->j_log_head;
  write_unlock(&j->j_state_rwlock);
  wake_up_all(&j->j_wait_transaction_locked);

  // Ordered data: the blocks the new metadata points at are written first.
  journal_abort_if(j, jbd2_write_ordered_inodes(j, t));

  // Handle starts made room for the transaction before they joined it.
  // Should it still not fit, the commit fails rather than overwrite the
  // tail: the log keeps one block free, as a full log would leave the
  // head on the tail, where it cannot be told from an empty one.
  u32 need = log_blocks_needed(j, t);
  if (!is_journal_aborted(j) && need >= j->j_log_free) {
    printk(KERN_ERR "JBD2: transaction %u needs %u log blocks, %u free\n", t->t_id, need, j->j_log_free);
    jbd2_journal_abort(j, -ENOSPC);
  }
  // A log that was empty gets its tail before the transaction's blocks.
  if (!is_journal_aborted(j) && !j->j_sb->js_tail_block) {
    j->j_log_tail = j->j_log_head;
    j->j_tail_tid = t->t_id;
    mutex_lock(&j->j_checkpoint_mutex);
    jbd2_journal_update_sb_log_tail(j, t->t_id, j->j_log_head, WRITE_FUA);
    mutex_unlock(&j->j_checkpoint_mutex);
  }

  jbd2_journal_write_revoke_records(j, t, WRITE_SYNC);
  set_phase(j, t, phase_commit);
  clock.logging = jiffies;
  clock.credits = t->t_credits;
  log_writer w{j, t};
  log_metadata(j, t, w);

  // Its data is on the media: files filed again by the new running
  // transaction meanwhile move on to it.
  jbd2_release_ordered_inodes(j, t);
  u32 tail_tid = 0, tail_block = 0;
  bool move_tail = tail_worth_moving(j, &tail_tid, &tail_block);
  set_phase(j, t, phase_commit_dflush);
  journal_abort_if(j, flush_fs_dev(j, t));

  int err = wait_for_log_copies(j, t);
  int err2 = wait_for_log_control(j, t);
  if (!err) err = err2;
  journal_abort_if(j, err);

  set_phase(j, t, phase_commit_jflush);
  // The commit block goes after everything else is on the media, with
  // asynchronous commit too: a commit block that reached the media before
  // its transaction's blocks would make the log unreadable after a power
  // cut (replay refuses blocks that fail their checksums).
  buffer_head* cbh = nullptr;
  if (journal_submit_commit_record(j, t, &cbh, w.crc)) __jbd2_journal_abort_hard(j);
  if (cbh) {
    err = journal_wait_on_commit_record(cbh);
    // Without a flush with the commit block the log is made durable here:
    // the device may hold it in its write cache.
    if (!err && !(j->j_status & jflag_barrier)) {
      int f = blkdev_issue_flush(j->j_log_bdev);
      if (f != -EOPNOTSUPP) err = f;
    }
    journal_abort_if(j, err);
  }
  // Only when no checkpoint holds the tail's lock: a checkpoint may be
  // waiting for this very commit.
  if (move_tail && !is_journal_aborted(j) && mutex_trylock(&j->j_checkpoint_mutex)) {
    if (tid_gt(tail_tid, j->j_tail_tid)) __jbd2_update_log_tail(j, tail_tid, tail_block);
    mutex_unlock(&j->j_checkpoint_mutex);
  }
  WARN_ON(t->t_list_metadata || t->t_list_io || t->t_list_shadow || t->t_list_log_control);

  release_forget_list(j, t);
  bool failed = is_journal_aborted(j);

  // The transaction leaves the committing slot and enters the ring at
  // once for whoever moves the tail: in neither, its blocks would look free.
  write_lock(&j->j_state_rwlock);
  spin_lock(&j->j_list_spinlock);
  t->t_log_blocks = j->j_log_head >= t->t_first_log_block ? j->j_log_head - t->t_first_log_block
                                                : j->j_log_head + (j->j_log_end - j->j_log_first) - t->t_first_log_block;
  if (!failed) {
    j->j_log_free -= t->t_log_blocks;
    j->j_committed_tid = t->t_id;
  }
  j->j_committing_transaction = nullptr;
  j->j_committing_task = nullptr;
  t->t_phase = phase_commit_callback;
  if (!failed) jbd2_journal_append_to_ring(j, t);
  spin_unlock(&j->j_list_spinlock);
  write_unlock(&j->j_state_rwlock);
  if (!failed) account_commit(j, t, clock, w.logged + 1);
  run_callbacks(t, failed);

  write_lock(&j->j_state_rwlock);
  spin_lock(&j->j_list_spinlock);
  t->t_phase = phase_finished;
  bool free_now = failed || (!t->t_list_checkpoint && !t->t_list_checkpoint_io);
  if (free_now && !failed) __jbd2_journal_drop_transaction(j, t);
  spin_unlock(&j->j_list_spinlock);
  write_unlock(&j->j_state_rwlock);
  if (free_now) jbd2_journal_free_transaction(t);
  wake_up_all(&j->j_wait_done_commit);
  return failed ? -EIO : 0;
}

}  // namespace zelvo
