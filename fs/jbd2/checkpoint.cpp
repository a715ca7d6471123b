// Checkpoint. A committed transaction holds its log blocks until the copies
// it logged have reached their home blocks. Checkpointing writes the copies
// of the oldest transactions home, makes them durable, drops those
// transactions and moves the log tail to the oldest one left, so that
// their log space can be reused. It runs when a handle start finds too
// little log space, when the committed copies held in memory grow too
// many, and when the journal is flushed.
#include <zelvo/block_dev.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

#include "io_batch.h"
#include "jbd2.h"

namespace zelvo {

namespace {

// Whether a committed copy still goes home: not once a later, committed
// transaction freed (revoked) its block, nor once a newer copy replaced it.
bool copy_goes_home(jbd2_journal* j, const jbd2_journal_head* jh) {
  read_lock(&j->j_state_rwlock);
  bool home = jh->b_frozen_data && !(jh->b_revoked && tid_geq(j->j_committed_tid, jh->b_revoked_tid));
  read_unlock(&j->j_state_rwlock);
  return home;
}

// How many of the oldest transactions to checkpoint so that free_wanted
// log blocks are free and at most held_max are in use.
u32 transactions_to_checkpoint(jbd2_journal* j, u32 free_wanted, u32 held_max) {
  u32 n = 0;
  read_lock(&j->j_state_rwlock);
  u32 free = j->j_log_free;
  u32 held = (j->j_log_end - j->j_log_first) - free;
  for (jbd2_transaction* t = j->j_checkpoint_ring; t; t = jbd2_ring_after(j, t)) {
    if (free >= free_wanted && held <= held_max) break;
    free += t->t_log_blocks;
    held -= t->t_log_blocks < held ? t->t_log_blocks : held;
    n++;
  }
  read_unlock(&j->j_state_rwlock);
  return n;
}

// Writes the copies of the n oldest transactions home and waits for them;
// a block is in at most one of them (insertion drops older copies).
int write_home(jbd2_journal* j, u32 n) {
  jbd2_io_batch io(j->j_fs_bdev, j->j_block_size, j->j_checkpoint_batch, jbd2_journal::checkpoint_batch_size);
  // Only the holder of j_checkpoint_mutex adds or drops checkpointed
  // transactions and their copies: the walk needs no spin lock.
  jbd2_transaction* t = j->j_checkpoint_ring;
  for (u32 i = 0; i < n && t; ++i, t = jbd2_ring_after(j, t)) {
    jbd2_journal_head* jh;
    list_for_each_entry(jh, &t->t_list_metadata, b_tlist) {
      if (copy_goes_home(j, jh) && !io.add(jh->b_blocknr, jh->b_frozen_data)) io.err = -ENOMEM;
    }
  }
  io.wait();
  if (io.err) return io.err;
  // The log may forget the copies only once the home blocks are durable.
  int err = blkdev_issue_flush(j->j_fs_bdev);
  return err == -EOPNOTSUPP ? 0 : err;
}

void drop_oldest(jbd2_journal* j, u32 n) {
  // Unlinked under the lock, then freed outside it, oldest first.
  jbd2_transaction* gone = nullptr;
  jbd2_transaction** last = &gone;
  write_lock(&j->j_state_rwlock);
  spin_lock(&j->j_list_spinlock);
  while (n-- && j->j_checkpoint_ring) {
    jbd2_transaction* t = j->j_checkpoint_ring;
    __jbd2_journal_drop_transaction(j, t);
    *last = t;
    last = &t->t_ring_next;
  }
  spin_unlock(&j->j_list_spinlock);
  write_unlock(&j->j_state_rwlock);
  while (gone) {
    jbd2_transaction* t = gone;
    gone = t->t_ring_next;
    jbd2_journal_free_transaction(t);
  }
}

int checkpoint_oldest(jbd2_journal* j, u32 n) {
  if (is_journal_aborted(j)) return -EIO;
  if (n) {
    int err = write_home(j, n);
    if (err) {
      jbd2_journal_abort(j, err);
      return err;
    }
    drop_oldest(j, n);
  }
  jbd2_cleanup_journal_tail(j);
  return 0;
}

// The newest committed transaction goes last: just before the oldest,
// which the ring pointer names. The caller holds j_state_rwlock and
// j_list_spinlock.
void append_to_ring(jbd2_journal* j, jbd2_transaction* t) {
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

// The journal head of block in t, with its copy, unless it is t's own.
jbd2_journal_head* older_copy(jbd2_transaction* older, u64 block) {
  jbd2_journal_head* jh = jbd2_journal_find_head(older, block);
  return jh && jh->b_frozen_data ? jh : nullptr;
}

}  // namespace

int jbd2_cleanup_journal_tail(jbd2_journal* j) {
  if (is_journal_aborted(j)) return 1;
  u32 tid, block;
  if (!jbd2_journal_get_log_tail(j, &tid, &block)) return 1;
  __jbd2_update_log_tail(j, tid, block);
  return 0;
}

int jbd2_log_do_checkpoint(jbd2_journal* j) {
  write_lock(&j->j_state_rwlock);
  u32 n = j->j_checkpoint_ring ? 1 : 0;
  write_unlock(&j->j_state_rwlock);
  return checkpoint_oldest(j, n);
}

int jbd2_log_checkpoint_until(jbd2_journal* j, u32 free_wanted, u32 held_max) {
  if (is_journal_aborted(j)) return -EIO;
  u32 n = transactions_to_checkpoint(j, free_wanted, held_max);
  return n ? checkpoint_oldest(j, n) : 0;
}

void jbd2_journal_insert_checkpoint(jbd2_journal* j, jbd2_transaction* t) {
  // The replaced copies are released outside the lock; each older journal
  // head stays filed (revoke and invalidation look it up) without a copy.
  static constexpr u32 max_batch = 32;
  u8* copies[max_batch];
  buffer_head* bhs[max_batch];
  u32 n = 0;
  auto release = [&] {
    for (u32 i = 0; i < n; ++i) {
      jbd2_free(copies[i], j->j_block_size);
      brelse(bhs[i]);
    }
    n = 0;
  };
  jbd2_journal_head* jh;
  list_for_each_entry(jh, &t->t_list_metadata, b_tlist) {
    write_lock(&j->j_state_rwlock);
    for (jbd2_transaction* older = j->j_checkpoint_ring; older; older = jbd2_ring_after(j, older)) {
      jbd2_journal_head* old = older_copy(older, jh->b_blocknr);
      if (!old) continue;
      copies[n] = old->b_frozen_data;
      bhs[n++] = old->b_bh;
      old->b_frozen_data = nullptr;
      old->b_bh = nullptr;
      if (n == max_batch) {
        write_unlock(&j->j_state_rwlock);
        release();
        write_lock(&j->j_state_rwlock);
      }
    }
    write_unlock(&j->j_state_rwlock);
  }
  release();
  write_lock(&j->j_state_rwlock);
  spin_lock(&j->j_list_spinlock);
  append_to_ring(j, t);
  spin_unlock(&j->j_list_spinlock);
  write_unlock(&j->j_state_rwlock);
}

void __jbd2_journal_drop_transaction(jbd2_journal* j, jbd2_transaction* t) {
  if (!t->t_ring_next) return;
  if (j->j_checkpoint_ring == t) j->j_checkpoint_ring = t->t_ring_next == t ? nullptr : t->t_ring_next;
  t->t_ring_prev->t_ring_next = t->t_ring_next;
  t->t_ring_next->t_ring_prev = t->t_ring_prev;
  t->t_ring_next = t->t_ring_prev = nullptr;
}

void jbd2_journal_drop_checkpoints(jbd2_journal* j) { drop_oldest(j, ~0u); }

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
