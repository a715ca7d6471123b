// Checkpoint. A committed transaction holds its log blocks until every
// buffer it logged has reached its home block: its checkpoint lists hold
// those buffers (t_list_checkpoint: not written yet, t_list_checkpoint_io:
// home write started). Checkpointing writes the buffers of the oldest
// transaction home in batches, drops transactions whose buffers are all
// home and moves the log tail past them, so that their log space can be
// reused. It runs when a handle start finds too little log space and when
// the journal is flushed; each commit start drops what write-back has
// written meanwhile.
#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/block_dev.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>

#include "jbd2.h"

namespace zelvo {

namespace {

// Unlinks jh from whichever checkpoint list of its transaction it is on.
void __buffer_unlink(jbd2_journal_head* jh) {
  jbd2_transaction* t = jh->b_cp_transaction;
  jbd2_journal_head** lists[] = {&t->t_list_checkpoint, &t->t_list_checkpoint_io};
  for (jbd2_journal_head** list : lists)
    if (*list == jh) {
      *list = jh->b_cpnext;
      if (*list == jh) *list = nullptr;
    }
  jh->b_cpnext->b_cpprev = jh->b_cpprev;
  jh->b_cpprev->b_cpnext = jh->b_cpnext;
}

// Puts jh first on list.
void __buffer_link(jbd2_journal_head** list, jbd2_journal_head* jh) {
  if (!*list) {
    jh->b_cpnext = jh->b_cpprev = jh;
  } else {
    jh->b_cpnext = *list;
    jh->b_cpprev = (*list)->b_cpprev;
    jh->b_cpprev->b_cpnext = jh;
    jh->b_cpnext->b_cpprev = jh;
  }
  *list = jh;
}

// Writes the batch home inside one plug and drops the batch's buffer
// references; the writes are waited for from the io list.
void __flush_batch(jbd2_journal* j, u32* count) {
  blk_plug plug;
  blk_start_plug(&plug);
  for (u32 i = 0; i < *count; ++i) write_dirty_buffer(j->j_checkpoint_batch[i], WRITE_SYNC);
  blk_finish_plug(&plug);
  for (u32 i = 0; i < *count; ++i) __brelse(j->j_checkpoint_batch[i]);
  *count = 0;
}

// Whether t is still the oldest transaction of the ring, with ID tid.
bool still_oldest(jbd2_journal* j, jbd2_transaction* t, u32 tid) {
  return j->j_checkpoint_ring == t && t->t_id == tid;
}

// Waits for the buffers whose home write started, taking them off the
// list; j_list_spinlock held (dropped around waits). *result keeps the
// first error.
void wait_checkpoint_io(jbd2_journal* j, jbd2_transaction* t, u32 tid, int* result) {
  while (still_oldest(j, t, tid) && t->t_list_checkpoint_io) {
    jbd2_journal_head* jh = t->t_list_checkpoint_io;
    buffer_head* bh = jh2bh(jh);
    get_bh(bh);
    if (buffer_locked(bh)) {
      spin_unlock(&j->j_list_spinlock);
      wait_on_buffer(bh);
      __brelse(bh);
      spin_lock(&j->j_list_spinlock);
      continue;
    }
    if (unlikely(buffer_write_io_error(bh)) && !*result) *result = -EIO;
    // A buffer dirtied again meanwhile stays for the next pass.
    bool freed = false;
    if (buffer_dirty(bh) || jh->b_transaction) {
      __buffer_unlink(jh);
      __buffer_link(&t->t_list_checkpoint, jh);
    } else {
      freed = __jbd2_journal_remove_checkpoint(jh);
    }
    __brelse(bh);
    if (freed) break;
  }
}

}  // namespace

void __jbd2_journal_insert_checkpoint(jbd2_journal_head* jh, jbd2_transaction* t) {
  WARN_ON(!buffer_dirty(jh2bh(jh)) && !buffer_jbddirty(jh2bh(jh)));
  WARN_ON(jh->b_cp_transaction);
  jbd2_journal_grab_journal_head(jh2bh(jh));
  jh->b_cp_transaction = t;
  __buffer_link(&t->t_list_checkpoint, jh);
}

int __jbd2_journal_remove_checkpoint(jbd2_journal_head* jh) {
  jbd2_transaction* t = jh->b_cp_transaction;
  if (!t) return 0;
  jbd2_journal* j = t->t_owner_journal;
  __buffer_unlink(jh);
  jh->b_cp_transaction = nullptr;
  jh->b_cpnext = jh->b_cpprev = nullptr;
  jbd2_journal_put_journal_head(jh);
  if (t->t_list_checkpoint || t->t_list_checkpoint_io || t->t_phase != phase_finished) return 0;
  __jbd2_journal_drop_transaction(j, t);
  jbd2_journal_free_transaction(t);
  return 1;
}

void jbd2_journal_append_to_ring(jbd2_journal* j, jbd2_transaction* t) {
  jbd2_transaction* oldest = j->j_checkpoint_ring;
  if (!oldest) {
    t->t_ring_next = t->t_ring_prev = t;
    j->j_checkpoint_ring = t;
    return;
  }
  t->t_ring_next = oldest;
  t->t_ring_prev = oldest->t_ring_prev;
  oldest->t_ring_prev->t_ring_next = t;
  oldest->t_ring_prev = t;
}

int jbd2_cleanup_journal_tail(jbd2_journal* j) {
  if (is_journal_aborted(j)) return 1;
  u32 tid, block;
  if (!jbd2_journal_get_log_tail(j, &tid, &block)) return 1;
  if (!block) return 1;
  // The home blocks written by the checkpoint are durable before the
  // log forgets their copies, with or without barriers: a device with a
  // write cache would otherwise lose committed blocks in a power cut.
  blkdev_issue_flush(j->j_fs_bdev, GFP_KERNEL);
  __jbd2_update_log_tail(j, tid, block);
  return 0;
}

int jbd2_log_do_checkpoint(jbd2_journal* j) {
  int result = jbd2_cleanup_journal_tail(j);
  if (result <= 0) return result;
  result = 0;
  spin_lock(&j->j_list_spinlock);
  jbd2_transaction* t = j->j_checkpoint_ring;
  if (!t) {
    spin_unlock(&j->j_list_spinlock);
    return 0;
  }
  u32 tid = t->t_id;
  for (;;) {
    if (!still_oldest(j, t, tid)) break;
    u32 batch = 0;
    bool restart = false;
    while (!restart && t->t_list_checkpoint) {
      jbd2_journal_head* jh = t->t_list_checkpoint;
      buffer_head* bh = jh2bh(jh);
      if (buffer_locked(bh)) {
        get_bh(bh);
        spin_unlock(&j->j_list_spinlock);
        wait_on_buffer(bh);
        __brelse(bh);
        spin_lock(&j->j_list_spinlock);
        restart = true;
      } else if (jh->b_transaction) {
        // A transaction changes it again: that one's commit must come
        // first, as the buffer holds its newer contents.
        u32 owner = jh->b_transaction->t_id;
        spin_unlock(&j->j_list_spinlock);
        if (j->j_status & jflag_unmount)
          printk(KERN_ERR "JBD2: %s: Waiting for Godot: block %llu\n", j->j_dev_name,
                 static_cast<unsigned long long>(bh->b_blocknr));
        int err = jbd2_complete_transaction(j, owner);
        spin_lock(&j->j_list_spinlock);
        // A commit that cannot happen (an aborted journal, or the caller's
        // own transaction) ends this pass.
        if (err || tid_gt(owner, j->j_committed_tid)) {
          if (err && !result) result = err;
          if (batch) {
            spin_unlock(&j->j_list_spinlock);
            __flush_batch(j, &batch);
            spin_lock(&j->j_list_spinlock);
          }
          spin_unlock(&j->j_list_spinlock);
          if (result) jbd2_journal_abort(j, result);
          return result;
        }
        restart = true;
      } else if (!buffer_dirty(bh) || !buffer_mapped(bh)) {
        // Home already, or cut from its file (a buffer that maps nothing
        // has no home to go to).
        clear_buffer_dirty(bh);
        if (unlikely(buffer_write_io_error(bh)) && !result) result = -EIO;
        get_bh(bh);
        __jbd2_journal_remove_checkpoint(jh);
        spin_unlock(&j->j_list_spinlock);
        __brelse(bh);
        spin_lock(&j->j_list_spinlock);
        restart = true;
      } else {
        WARN_ON(buffer_jwrite(bh));
        get_bh(bh);
        j->j_checkpoint_batch[batch++] = bh;
        __buffer_unlink(jh);
        __buffer_link(&t->t_list_checkpoint_io, jh);
        if (batch == jbd2_journal::checkpoint_batch_size) break;
      }
      if (!restart && need_resched()) restart = true;
    }
    if (batch) {
      spin_unlock(&j->j_list_spinlock);
      __flush_batch(j, &batch);
      spin_lock(&j->j_list_spinlock);
      restart = true;
    }
    if (restart) {
      if (need_resched()) {
        spin_unlock(&j->j_list_spinlock);
        cond_resched();
        spin_lock(&j->j_list_spinlock);
      }
      continue;
    }
    wait_checkpoint_io(j, t, tid, &result);
    break;
  }
  spin_unlock(&j->j_list_spinlock);
  if (result < 0) {
    jbd2_journal_abort(j, result);
    return result;
  }
  jbd2_cleanup_journal_tail(j);
  return 0;
}

namespace {

// Walks a checkpoint list once, from its first element to the one before
// it, dropping buffers that are home already: how many. *freed is set
// when that freed the transaction.
int journal_clean_one_cp_list(jbd2_journal_head* first, bool* freed) {
  *freed = false;
  if (!first) return 0;
  int removed = 0;
  jbd2_journal_head* last = first->b_cpprev;
  jbd2_journal_head* next = first;
  jbd2_journal_head* jh;
  do {
    jh = next;
    next = jh->b_cpnext;
    buffer_head* bh = jh2bh(jh);
    if (jh->b_transaction || buffer_locked(bh) || buffer_dirty(bh) || buffer_jbddirty(bh) ||
        buffer_write_io_error(bh))
      continue;
    get_bh(bh);
    *freed = __jbd2_journal_remove_checkpoint(jh);
    __brelse(bh);
    removed++;
    if (*freed) return removed;
    if (need_resched()) return removed;
  } while (jh != last);
  return removed;
}

}  // namespace

int __jbd2_journal_clean_checkpoint_list(jbd2_journal* j) {
  jbd2_transaction* t = j->j_checkpoint_ring;
  if (!t) return 0;
  jbd2_transaction* last = t->t_ring_prev;
  int removed = 0;
  for (;;) {
    jbd2_transaction* next = t->t_ring_next;
    bool done = t == last;
    bool freed;
    removed += journal_clean_one_cp_list(t->t_list_checkpoint, &freed);
    if (!freed && !need_resched()) removed += journal_clean_one_cp_list(t->t_list_checkpoint_io, &freed);
    if (need_resched() || done || !j->j_checkpoint_ring) break;
    t = next;
  }
  return removed;
}

void __jbd2_journal_drop_transaction(jbd2_journal* j, jbd2_transaction* t) {
  if (!t->t_ring_next) return;
  if (j->j_checkpoint_ring == t) j->j_checkpoint_ring = t->t_ring_next == t ? nullptr : t->t_ring_next;
  t->t_ring_prev->t_ring_next = t->t_ring_next;
  t->t_ring_next->t_ring_prev = t->t_ring_prev;
  t->t_ring_next = t->t_ring_prev = nullptr;
}

void jbd2_journal_drop_checkpoints(jbd2_journal* j) {
  spin_lock(&j->j_list_spinlock);
  while (jbd2_transaction* t = j->j_checkpoint_ring) {
    jbd2_journal_head* jh = t->t_list_checkpoint ? t->t_list_checkpoint : t->t_list_checkpoint_io;
    if (!jh) {
      // A transaction whose lists are already empty, still in the ring.
      __jbd2_journal_drop_transaction(j, t);
      jbd2_journal_free_transaction(t);
      continue;
    }
    buffer_head* bh = jh2bh(jh);
    get_bh(bh);
    // The log keeps the committed contents for the next replay.
    clear_buffer_jbddirty(bh);
    clear_buffer_dirty(bh);
    __jbd2_journal_remove_checkpoint(jh);
    __brelse(bh);
  }
  spin_unlock(&j->j_list_spinlock);
}

u32 __jbd2_log_space_left(const jbd2_journal* j) {
  // A reserve of 32 blocks, and an eighth of the rest for the descriptor
  // blocks that credits do not count.
  s64 left = static_cast<s64>(j->j_log_free) - 32;
  if (left <= 0) return 0;
  return static_cast<u32>(left - (left >> 3));
}

u32 jbd2_log_space_needed(jbd2_journal* j) {
  u32 needed = j->j_max_credits;
  // The committing transaction's blocks are counted free until its
  // commit is done: they are needed on top.
  if (jbd2_transaction* c = j->j_committing_transaction)
    needed += (c->t_credits > 0 ? static_cast<u32>(c->t_credits) : 0) + jbd2_committing_revoke_blocks(j);
  return needed;
}

namespace {

bool space_short(jbd2_journal* j) { return __jbd2_log_space_left(j) < jbd2_log_space_needed(j); }

// What the journal could free log space with, seen under the state lock.
struct space_sources {
  bool ring;            // committed transactions wait for their checkpoint
  bool committing;      // a commit is in progress
  u32 committing_tid;
  u32 needed;
  u32 left;
};

space_sources sources_of_space(jbd2_journal* j) {
  jbd2_transaction* c = j->j_committing_transaction;
  return {j->j_checkpoint_ring != nullptr, c != nullptr, c ? c->t_id : 0, jbd2_log_space_needed(j),
          __jbd2_log_space_left(j)};
}

// Nothing can free log space: the journal stops rather than overwrite
// transactions that are still needed for replay.
void out_of_log_space(jbd2_journal* j, const space_sources& s) {
  printk(KERN_ERR "%s: needed %d blocks and only had %d space available\n", "__jbd2_log_wait_for_space",
         static_cast<int>(s.needed), static_cast<int>(s.left));
  printk(KERN_ERR "%s: no way to get more journal space in %s\n", "__jbd2_log_wait_for_space", j->j_dev_name);
  WARN_ON(true);
  jbd2_journal_abort(j, 0);
}

// One step towards more log space, with j_checkpoint_mutex held and the
// state lock not: write the oldest committed transaction home, else move
// the tail, else (returning true, with the mutex dropped) wait for the
// commit in progress to finish.
bool make_log_space(jbd2_journal* j, const space_sources& s) {
  if (s.ring) {
    jbd2_log_do_checkpoint(j);
    return false;
  }
  if (jbd2_cleanup_journal_tail(j) == 0) return false;
  if (s.committing) {
    // The commit takes j_checkpoint_mutex to file itself for checkpoint.
    mutex_unlock(&j->j_checkpoint_mutex);
    jbd2_log_wait_commit(j, s.committing_tid);
    return true;
  }
  out_of_log_space(j, s);
  return false;
}

}  // namespace

void __jbd2_log_wait_for_space(jbd2_journal* j) {
  while (!is_journal_aborted(j) && space_short(j)) {
    write_unlock(&j->j_state_rwlock);
    mutex_lock(&j->j_checkpoint_mutex);
    write_lock(&j->j_state_rwlock);
    if (!is_journal_aborted(j) && space_short(j)) {
      space_sources s = sources_of_space(j);
      write_unlock(&j->j_state_rwlock);
      bool unlocked = make_log_space(j, s);
      write_lock(&j->j_state_rwlock);
      if (unlocked) continue;
    }
    mutex_unlock(&j->j_checkpoint_mutex);
  }
}

}  // namespace zelvo
