// Transactions and handles: a task's updates join the running
// transaction through a handle (nested starts of one task share it),
// which reserves the log blocks its changes may take.
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/hrtimer.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

#include "jbd2.h"

namespace zelvo {

// ---- Transactions ----

namespace {

jbd2_transaction* alloc_transaction(gfp_t gfp) {
  return static_cast<jbd2_transaction*>(kmem_cache_alloc(jbd2_transaction_cache, gfp));
}

// A spare transaction a start did not use.
void free_spare(jbd2_transaction* t) {
  if (t) kmem_cache_free(jbd2_transaction_cache, t);
}

}  // namespace

namespace {

// A new running transaction; the caller holds j_state_rwlock.
jbd2_transaction* new_transaction(jbd2_journal* j, jbd2_transaction* t) {
  memset(t, 0, sizeof *t);
  t->t_owner_journal = j;
  t->t_id = j->j_next_tid++;
  t->t_phase = phase_running;
  INIT_LIST_HEAD(&t->t_ordered_inodes);
  INIT_LIST_HEAD(&t->t_callbacks);
  INIT_LIST_HEAD(&t->t_fs_private_list);
  spin_lock_init(&t->t_handle_spinlock);
  t->t_start_jiffies = jiffies;
  t->t_start_ktime = static_cast<u64>(ktime_to_ns(ktime_get()));
  t->t_commit_deadline = t->t_start_jiffies + j->j_commit_interval_jiffies;
  jbd2_arm_commit_timer(j, t);
  j->j_running_transaction = t;
  return t;
}

}  // namespace

void jbd2_journal_free_transaction(jbd2_transaction* t) {
  // Every buffer list is empty by now: the commit or the abort emptied them.
  WARN_ON(t->t_list_reserved || t->t_list_metadata || t->t_list_forget || t->t_list_checkpoint ||
          t->t_list_checkpoint_io || t->t_list_io || t->t_list_shadow || t->t_list_log_control);
  kmem_cache_free(jbd2_transaction_cache, t);
}

void jbd2_journal_discard_transaction(jbd2_transaction* t) {
  jbd2_journal* j = t->t_owner_journal;
  // Nothing of it reaches the log or home: its changes are dropped.
  const unsigned lists[] = {list_reserved, list_metadata, list_forget};
  for (unsigned jlist : lists) {
    while (jbd2_journal_head* jh = jbd2_first_on_list(t, jlist)) {
      clear_buffer_jbddirty(jh2bh(jh));
      jbd2_buffer_abort_trigger(jh, jh->b_frozen_data ? jh->b_frozen_triggers : jh->b_triggers);
      jbd2_journal_refile_buffer(j, jh);
    }
  }
  jbd2_release_ordered_inodes(j, t);
  jbd2_journal_free_transaction(t);
}

jbd2_journal_handle* jbd2_journal_current_handle(jbd2_journal* j) {
  task_struct* me = get_current();
  jbd2_journal_handle* found = nullptr;
  read_lock(&j->j_state_rwlock);
  jbd2_journal_handle* h;
  list_for_each_entry(h, &j->j_handles, h_link) if (h->h_task == me) {
    found = h;
    break;
  }
  read_unlock(&j->j_state_rwlock);
  return found;
}

namespace {

// Log blocks the transaction holds or has promised: credits and revoke
// blocks. The caller holds j_state_rwlock.
u32 log_need(jbd2_journal* j, const jbd2_transaction* t) {
  return static_cast<u32>(t->t_credits) + jbd2_running_revoke_blocks(j);
}

// Whether the calling task starts handles while updates are locked out:
// the task that locked them out (an inode its journal flush releases may
// be evicted in its context), and the committing task and commit thread,
// whose commit the locker waits for (ordered data, evictions). Waiting
// would never end for any of them. The caller holds j_state_rwlock.
bool lockout_exempt(jbd2_journal* j) {
  task_struct* me = get_current();
  return me == j->j_barrier_owner || me == j->j_committing_task || me == j->j_commit_task;
}

bool updates_allowed(jbd2_journal* j) {
  read_lock(&j->j_state_rwlock);
  bool allowed = !j->j_barrier_depth || is_journal_aborted(j);
  read_unlock(&j->j_state_rwlock);
  return allowed;
}

// Whether transaction tid no longer takes new handles: its commit has
// locked it, or it is gone.
bool stopped_running(jbd2_journal* j, u32 tid) {
  read_lock(&j->j_state_rwlock);
  jbd2_transaction* t = j->j_running_transaction;
  bool stopped = !t || t->t_id != tid || t->t_phase != phase_running || is_journal_aborted(j);
  read_unlock(&j->j_state_rwlock);
  return stopped;
}

// The running transaction tid has no room for a start: the commit thread
// is asked to commit it, and the start waits until that commit has locked
// it (the start then joins the next one). Without a thread to ask, the
// caller commits it.
void wait_for_full_transaction(jbd2_journal* j, u32 tid) {
  if (!jbd2_commit_thread_serves(j)) {
    jbd2_journal_commit_and_wait(j);
    return;
  }
  jbd2_log_start_commit(j, tid);
  wait_event(&j->j_wait_transaction_locked, [j, tid] { return stopped_running(j, tid); });
}

// True once the running transaction, if any, has no open handle.
bool updates_drained(jbd2_journal* j) {
  read_lock(&j->j_state_rwlock);
  bool drained = !j->j_running_transaction || !j->j_running_transaction->t_open_handles;
  read_unlock(&j->j_state_rwlock);
  return drained;
}

// Attaches h, holding h_credits_left credits, to the running transaction,
// waiting while a commit has it locked and committing it first when the
// credits do not fit in it. *fresh is a spare transaction (or null): one is
// allocated into it when none is running, and it is used up (set to null)
// only when it becomes the running transaction; the caller frees what is
// left. With a spare given, the start cannot fail for memory.
int start_this_handle(jbd2_journal* j, jbd2_journal_handle* h, jbd2_transaction** fresh, gfp_t gfp) {
  u32 n = static_cast<u32>(h->h_credits_left);
  // A transaction is committed once it is full; starts that ask for
  // nothing still count one block, so that they never join a full one.
  u32 wanted = n ? n : 1;
  for (;;) {
    write_lock(&j->j_state_rwlock);
    if (is_journal_aborted(j)) {
      write_unlock(&j->j_state_rwlock);
      return -EROFS;
    }
    if (j->j_barrier_depth && !lockout_exempt(j)) {
      write_unlock(&j->j_state_rwlock);
      wait_event(&j->j_wait_transaction_locked, [j] { return updates_allowed(j); });
      continue;
    }
    jbd2_transaction* t = j->j_running_transaction;
    // The committing task may still add to the transaction it flushes.
    if (t && t->t_phase != phase_running && j->j_committing_task != get_current()) {
      write_unlock(&j->j_state_rwlock);
      wait_event(&j->j_wait_transaction_locked, [j, t] {
        return j->j_running_transaction != t || t->t_phase >= phase_commit || is_journal_aborted(j);
      });
      continue;
    }
    if (t && t->t_phase == phase_running && log_need(j, t) && log_need(j, t) + wanted > j->j_max_credits) {
      u32 tid = t->t_id;
      write_unlock(&j->j_state_rwlock);
      wait_for_full_transaction(j, tid);
      continue;
    }
    // The log must hold a full transaction beside the one committing
    // before a handle may add to the running one. The committing task
    // adding to the transaction it flushes would wait for itself.
    if (j->j_committing_task != get_current() && __jbd2_log_space_left(j) < jbd2_log_space_needed(j)) {
      __jbd2_log_wait_for_space(j);
      write_unlock(&j->j_state_rwlock);
      continue;
    }
    // A new transaction is allocated only when none is running, outside
    // the lock; most handles join the running one.
    if (!t && !*fresh) {
      write_unlock(&j->j_state_rwlock);
      *fresh = alloc_transaction(gfp);
      if (!*fresh) return -ENOMEM;
      continue;
    }
    if (!t) {
      t = new_transaction(j, *fresh);
      *fresh = nullptr;
    }
    t->t_open_handles++;
    t->t_handles_started++;
    t->t_credits += static_cast<int>(n);
    h->h_transaction = t;
    h->h_requested_credits = static_cast<int>(n);
    h->h_start_jiffies = jiffies;
    list_add(&h->h_link, &j->j_handles);
    write_unlock(&j->j_state_rwlock);
    return 0;
  }
}

// Puts an aborted handle, without credits, back on the running transaction
// (or on spare, then running) so that the caller can still stop it; that
// transaction never commits.
void attach_aborted(jbd2_journal* j, jbd2_journal_handle* h, jbd2_transaction** spare) {
  h->h_aborted = true;
  write_lock(&j->j_state_rwlock);
  jbd2_transaction* t = j->j_running_transaction;
  if (!t) {
    t = new_transaction(j, *spare);
    *spare = nullptr;
  }
  h->h_transaction = t;
  t->t_open_handles++;
  list_add(&h->h_link, &j->j_handles);
  write_unlock(&j->j_state_rwlock);
}

// Takes h off its transaction, returning the credits it did not use.
void detach_handle(jbd2_journal_handle* h) {
  jbd2_transaction* t = h->h_transaction;
  jbd2_journal* j = t->t_owner_journal;
  write_lock(&j->j_state_rwlock);
  list_del(&h->h_link);
  t->t_credits -= h->h_credits_left;
  h->h_credits_left = 0;
  bool last = --t->t_open_handles == 0;
  write_unlock(&j->j_state_rwlock);
  if (last) wake_up_all(&j->j_wait_updates);
}

}  // namespace

// Opens (or nests) the task's handle on the running transaction with
// nblocks credits; a nested start shares the outer handle's credits.
jbd2_journal_handle* jbd2__journal_start(jbd2_journal* j, int nblocks, gfp_t gfp, u8 kind, u16 line) {
  if (is_journal_aborted(j)) return static_cast<jbd2_journal_handle*>(ERR_PTR(-EROFS));
  jbd2_journal_handle* h = jbd2_journal_current_handle(j);
  if (h) {
    h->h_nesting++;
    return h;
  }
  if (nblocks < 0 || static_cast<u32>(nblocks) > j->j_max_credits) {
    printk(KERN_ERR "JBD2: %s wants too many credits (%d > %u)\n", get_current()->comm, nblocks,
           j->j_max_credits);
    return static_cast<jbd2_journal_handle*>(ERR_PTR(-ENOSPC));
  }
  h = static_cast<jbd2_journal_handle*>(kmem_cache_zalloc(jbd2_handle_cache, gfp));
  if (!h) return static_cast<jbd2_journal_handle*>(ERR_PTR(-ENOMEM));
  h->h_task = get_current();
  h->h_nesting = 1;
  h->h_credits_left = nblocks;
  jbd2_transaction* fresh = nullptr;
  int err = start_this_handle(j, h, &fresh, gfp);
  free_spare(fresh);
  if (err) {
    kmem_cache_free(jbd2_handle_cache, h);
    return static_cast<jbd2_journal_handle*>(ERR_PTR(err));
  }
  h->h_kind = kind;
  h->h_line = line;
  return h;
}

jbd2_journal_handle* jbd2_journal_start(jbd2_journal* j, int nblocks) { return jbd2__journal_start(j, nblocks, GFP_NOFS, 0, 0); }

namespace {

// A CPU's idle task (start-up code runs as one) never sleeps.
bool may_sleep() { return get_current() != idle_task(smp_processor_id()); }

// A synchronous stop by a task that was not the last one to stop such a
// handle waits about one commit's time (the running average, kept within
// the journal's batching bounds) when its transaction is younger than
// that: other tasks' updates join the transaction and share its commit.
// One task's stream of synchronous stops is not delayed.
void batch_sync_stop(jbd2_journal* j, const jbd2_transaction* t) {
  int pid = get_current()->pid;
  write_lock(&j->j_state_rwlock);
  if (j->j_last_sync_pid == pid) {
    write_unlock(&j->j_state_rwlock);
    return;
  }
  j->j_last_sync_pid = pid;
  u64 wait = j->j_avg_commit_ns;
  u64 min_ns = 1000ull * j->j_min_batch_us;
  u64 max_ns = 1000ull * j->j_max_batch_us;
  u64 start = t->t_start_ktime;
  write_unlock(&j->j_state_rwlock);
  if (wait < min_ns) wait = min_ns;
  if (wait > max_ns) wait = max_ns;
  ktime_t now = ktime_get();
  if (static_cast<u64>(ktime_to_ns(now)) - start >= wait || !may_sleep()) return;
  ktime_t until = ktime_add_ns(now, wait);
  set_current_state(TASK_UNINTERRUPTIBLE);
  schedule_hrtimeout(&until, HRTIMER_MODE_ABS);
}

}  // namespace

int jbd2_journal_stop(jbd2_journal_handle* h) {
  if (--h->h_nesting > 0) return h->h_fs_error;
  int err = h->h_fs_error;
  if (!err && h->h_aborted) err = -EIO;
  jbd2_transaction* t = h->h_transaction;
  jbd2_journal* j = t->t_owner_journal;
  bool sync = h->h_sync;
  u32 tid = t->t_id;
  if (sync) {
    batch_sync_stop(j, t);
    // Asked while the handle still holds the transaction open: it is
    // still the running one.
    jbd2_log_start_commit(j, tid);
  }
  detach_handle(h);
  kmem_cache_free(jbd2_handle_cache, h);
  if (sync) {
    int werr = jbd2_log_wait_commit(j, tid);
    if (!err) err = werr;
  }
  return err;
}

int jbd2_journal_extend(jbd2_journal_handle* h, int nblocks) {
  jbd2_transaction* t = h->h_transaction;
  jbd2_journal* j = t->t_owner_journal;
  if (h->h_aborted || is_journal_aborted(j)) return -EIO;
  if (nblocks < 0) return 1;
  write_lock(&j->j_state_rwlock);
  int result = 1;
  u32 wanted = log_need(j, t) + static_cast<u32>(nblocks);
  if (t->t_phase == phase_running && wanted <= j->j_max_credits && wanted <= __jbd2_log_space_left(j)) {
    h->h_credits_left += nblocks;
    h->h_requested_credits += nblocks;
    t->t_credits += nblocks;
    result = 0;
  }
  write_unlock(&j->j_state_rwlock);
  return result;
}

int jbd2__journal_restart(jbd2_journal_handle* h, int nblocks, gfp_t gfp) {
  jbd2_journal* j = h->h_transaction->t_owner_journal;
  if (h->h_aborted || is_journal_aborted(j)) return 0;
  if (nblocks < 0 || static_cast<u32>(nblocks) > j->j_max_credits) return -ENOSPC;
  // The spare transaction is taken before the handle lets go of its own:
  // short of memory, the handle stays where it was with its credits, and
  // once detached it can always be attached again.
  jbd2_transaction* spare = alloc_transaction(gfp);
  if (!spare) return -ENOMEM;
  // The transaction the handle leaves is handed to the commit thread; the
  // handle joins the next one, or this one again while it has room.
  // Asked while the handle still holds it open, so that it is still the
  // running transaction.
  u32 tid = h->h_transaction->t_id;
  write_lock(&j->j_state_rwlock);
  if (tid_gt(tid, j->j_requested_tid)) __jbd2_log_start_commit(j, tid);
  write_unlock(&j->j_state_rwlock);
  detach_handle(h);
  h->h_credits_left = nblocks;
  int err = start_this_handle(j, h, &spare, gfp);
  // The journal failed meanwhile: the handle stays the task's, aborted,
  // for the caller to stop.
  if (err) attach_aborted(j, h, &spare);
  free_spare(spare);
  return err;
}

int jbd2_journal_restart(jbd2_journal_handle* h, int nblocks) { return jbd2__journal_restart(h, nblocks, GFP_NOFS); }

void jbd2_journal_abort_handle(jbd2_journal_handle* h) { h->h_aborted = true; }

void jbd2_journal_add_callback(jbd2_journal_handle* h, jbd2_commit_callback* cb) {
  jbd2_journal* j = h->h_transaction->t_owner_journal;
  write_lock(&j->j_state_rwlock);
  list_add_tail(&cb->link, &h->h_transaction->t_callbacks);
  write_unlock(&j->j_state_rwlock);
}

void jbd2_journal_lock_updates(jbd2_journal* j) {
  write_lock(&j->j_state_rwlock);
  ++j->j_barrier_depth;
  write_unlock(&j->j_state_rwlock);
  // From here on handles only stop; the last one wakes the waiters.
  wait_event(&j->j_wait_updates, [j] { return updates_drained(j); });
  // Lockers take their turns: the journal stays quiet for each in turn.
  mutex_lock(&j->j_barrier);
  write_lock(&j->j_state_rwlock);
  j->j_barrier_owner = get_current();
  write_unlock(&j->j_state_rwlock);
}

void jbd2_journal_unlock_updates(jbd2_journal* j) {
  write_lock(&j->j_state_rwlock);
  j->j_barrier_owner = nullptr;
  write_unlock(&j->j_state_rwlock);
  mutex_unlock(&j->j_barrier);
  write_lock(&j->j_state_rwlock);
  BUG_ON(j->j_barrier_depth <= 0);
  --j->j_barrier_depth;
  write_unlock(&j->j_state_rwlock);
  wake_up_all(&j->j_wait_transaction_locked);
}

}  // namespace zelvo
