// Buffer access inside a handle: a buffer is announced before it changes
// (write, create or undo access), filed as changed afterwards (dirty
// metadata) or thrown away (forget). While the committing transaction
// still logs a buffer that the running one changes, the commit logs a
// frozen copy taken at access; a buffer whose log copy is being written
// is not changed until the write is done. Page truncation and release go
// through the journal too, so that a buffer a transaction holds is
// neither written nor freed behind its back.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/wait.h>

#include "jbd2.h"

namespace zelvo {

namespace {

bool is_handle_aborted(const jbd2_journal_handle* h) {
  return h->h_aborted || is_journal_aborted(h->h_transaction->t_owner_journal);
}

// Whether the buffer's log copy is still being written.
bool shadowed(jbd2_journal_head* jh) {
  buffer_head* bh = jh2bh(jh);
  jbd_lock_bh_state(bh);
  bool shadow = jh->b_jlist == list_shadow;
  jbd_unlock_bh_state(bh);
  return shadow;
}

// force_copy: a frozen copy even of a buffer the committing transaction
// only forgets (undo access needs the committed state kept apart).
// caller_locked: the caller holds the buffer lock (create access).
int do_get_write_access(jbd2_journal_handle* h, jbd2_journal_head* jh, bool force_copy, bool caller_locked = false) {
  jbd2_transaction* t = h->h_transaction;
  jbd2_journal* j = t->t_owner_journal;
  buffer_head* bh = jh2bh(jh);
  if (is_handle_aborted(h)) return -EROFS;
  u8* frozen_buffer = nullptr;
  int error = 0;
  for (;;) {
    bool need_copy = false;
    if (!caller_locked) lock_buffer(bh);
    jbd_lock_bh_state(bh);
    // Dirt of the block layer becomes the journal's: from now on only the
    // checkpoint writes the buffer home.
    if (buffer_dirty(bh)) {
      if (jh->b_transaction)
        printk(KERN_WARNING
               "JBD2: Spotted dirty metadata buffer (dev = %s, blocknr = %llu). There's a risk of filesystem "
               "corruption in case of system crash.\n",
               j->j_dev_name, static_cast<unsigned long long>(bh->b_blocknr));
      clear_buffer_dirty(bh);
      set_buffer_jbddirty(bh);
    }
    if (!caller_locked) unlock_buffer(bh);
    if (is_handle_aborted(h)) {
      jbd_unlock_bh_state(bh);
      error = -EROFS;
      break;
    }
    if (jh->b_transaction != t && jh->b_next_transaction != t) {
      jh->b_modified = 0;
      if (jh->b_frozen_data) {
        WARN_ON(jh->b_next_transaction);
        jh->b_next_transaction = t;
      } else if (jh->b_transaction) {
        // The committing transaction owns it: its log copy must not see
        // this transaction's change.
        WARN_ON(jh->b_transaction != j->j_committing_transaction || jh->b_next_transaction);
        if (jh->b_jlist == list_shadow) {
          jbd_unlock_bh_state(bh);
          wait_event(bit_waitqueue(&bh->b_state, BHF_UNSHADOW), [jh] { return !shadowed(jh); });
          continue;
        }
        if (jh->b_jlist != list_forget || force_copy) {
          if (!frozen_buffer) {
            jbd_unlock_bh_state(bh);
            frozen_buffer = static_cast<u8*>(jbd2_alloc(bh->b_size, GFP_NOFS));
            if (!frozen_buffer) {
              printk(KERN_EMERG "%s: OOM for frozen_buffer\n", "do_get_write_access");
              error = -ENOMEM;
              break;
            }
            continue;
          }
          jh->b_frozen_data = frozen_buffer;
          frozen_buffer = nullptr;
          need_copy = true;
        }
        jh->b_next_transaction = t;
      } else {
        spin_lock(&j->j_list_spinlock);
        __jbd2_journal_file_buffer(jh, t, list_reserved);
        spin_unlock(&j->j_list_spinlock);
      }
    }
    if (need_copy) {
      if (!buffer_uptodate(bh)) {
        printk(KERN_ERR "JBD2 unexpected failure: %s: %s;\n", "do_get_write_access", "buffer_uptodate(jh2bh(jh))");
        printk(KERN_ERR "Possible IO failure.\n\n");
      }
      jbd2_buffer_frozen_trigger(jh, bh->b_data, jh->b_triggers);
      memcpy(jh->b_frozen_data, bh->b_data, bh->b_size);
      jh->b_frozen_triggers = jh->b_triggers;
    }
    jbd_unlock_bh_state(bh);
    // The block is logged again: a revoke of it would hide the new copy.
    jbd2_journal_cancel_revoke(h, bh);
    break;
  }
  if (frozen_buffer) jbd2_free(frozen_buffer, bh->b_size);
  return error;
}

}  // namespace

int jbd2_journal_get_write_access(jbd2_journal_handle* h, buffer_head* bh) {
  jbd2_journal_head* jh = jbd2_journal_add_journal_head(bh);
  int err = do_get_write_access(h, jh, false);
  jbd2_journal_put_journal_head(jh);
  return err;
}

int jbd2_journal_get_create_access(jbd2_journal_handle* h, buffer_head* bh) {
  jbd2_transaction* t = h->h_transaction;
  jbd2_journal* j = t->t_owner_journal;
  jbd2_journal_head* jh = jbd2_journal_add_journal_head(bh);
  int err = 0;
  if (is_handle_aborted(h)) {
    err = -EROFS;
  } else {
    jbd_lock_bh_state(bh);
    spin_lock(&j->j_list_spinlock);
    // A block the committing transaction still logs (it was freed and is
    // reused at once without having been forgotten) needs the frozen copy
    // of write access: the new contents must not reach that log copy.
    bool needs_copy = jh->b_transaction && jh->b_transaction != t && jh->b_jlist != list_forget;
    if (!needs_copy) {
      WARN_ON(jh->b_next_transaction && jh->b_next_transaction != t);
      if (!jh->b_transaction) {
        clear_buffer_dirty(bh);
        jh->b_modified = 0;
        __jbd2_journal_file_buffer(jh, t, list_reserved);
      } else if (jh->b_transaction != t) {
        jh->b_modified = 0;
        jh->b_next_transaction = t;
      }
    }
    spin_unlock(&j->j_list_spinlock);
    jbd_unlock_bh_state(bh);
    if (needs_copy) err = do_get_write_access(h, jh, false, buffer_locked(bh));
    else jbd2_journal_cancel_revoke(h, bh);
  }
  jbd2_journal_put_journal_head(jh);
  return err;
}

int jbd2_journal_get_undo_access(jbd2_journal_handle* h, buffer_head* bh) {
  jbd2_journal_head* jh = jbd2_journal_add_journal_head(bh);
  int err = do_get_write_access(h, jh, true);
  u8* committed = nullptr;
  if (!err && !jh->b_committed_data) {
    committed = static_cast<u8*>(jbd2_alloc(bh->b_size, GFP_NOFS));
    if (!committed) {
      printk(KERN_EMERG "%s: No memory for committed data\n", "jbd2_journal_get_undo_access");
      err = -ENOMEM;
    } else {
      jbd_lock_bh_state(bh);
      if (!jh->b_committed_data) {
        jh->b_committed_data = committed;
        committed = nullptr;
        memcpy(jh->b_committed_data, bh->b_data, bh->b_size);
      }
      jbd_unlock_bh_state(bh);
    }
  }
  jbd2_journal_put_journal_head(jh);
  if (committed) jbd2_free(committed, bh->b_size);
  return err;
}

void jbd2_journal_set_triggers(buffer_head* bh, jbd2_trigger_ops* type) {
  jbd2_journal_head* jh = jbd2_journal_grab_journal_head(bh);
  if (WARN_ON(!jh)) return;
  jh->b_triggers = type;
  jbd2_journal_put_journal_head(jh);
}

void jbd2_buffer_frozen_trigger(jbd2_journal_head* jh, void* mapped_data, jbd2_trigger_ops* triggers) {
  if (!triggers || !triggers->on_frozen) return;
  buffer_head* bh = jh2bh(jh);
  triggers->on_frozen(triggers, bh, mapped_data, bh->b_size);
}

void jbd2_buffer_abort_trigger(jbd2_journal_head* jh, jbd2_trigger_ops* triggers) {
  if (!triggers || !triggers->on_abort) return;
  triggers->on_abort(triggers, jh2bh(jh));
}

namespace {

u32 tid_of(const jbd2_transaction* t) { return t ? t->t_id : 0; }

// Checks of a buffer the handle's transaction does not own yet; the
// state lock held. 0, or -EINVAL after the report.
int dirty_owner_check(jbd2_journal* j, jbd2_transaction* t, jbd2_journal_head* jh) {
  buffer_head* bh = jh2bh(jh);
  auto block = static_cast<unsigned long long>(bh->b_blocknr);
  if (jh->b_transaction != j->j_committing_transaction || !jh->b_transaction) {
    printk(KERN_EMERG "JBD: %s: jh->b_transaction (%llu, %p, %u) != journal->j_committing_transaction (%p, %u)",
           j->j_dev_name, block, static_cast<void*>(jh->b_transaction), tid_of(jh->b_transaction),
           static_cast<void*>(j->j_committing_transaction), tid_of(j->j_committing_transaction));
    return -EINVAL;
  }
  if (jh->b_next_transaction != t) {
    printk(KERN_EMERG "JBD: %s: jh->b_next_transaction (%llu, %p, %u) != transaction (%p, %u)", j->j_dev_name,
           block, static_cast<void*>(jh->b_next_transaction), tid_of(jh->b_next_transaction),
           static_cast<void*>(t), t->t_id);
    return -EINVAL;
  }
  return 0;
}

}  // namespace

int jbd2_journal_dirty_metadata(jbd2_journal_handle* h, buffer_head* bh) {
  jbd2_transaction* t = h->h_transaction;
  jbd2_journal* j = t->t_owner_journal;
  if (is_handle_aborted(h)) return 0;
  jbd2_journal_head* jh = jbd2_journal_grab_journal_head(bh);
  if (!jh) {
    WARN(true, "JBD2: %s: block %llu dirtied without write access\n", j->j_dev_name,
         static_cast<unsigned long long>(bh->b_blocknr));
    return -EUCLEAN;
  }
  int ret = 0;
  bool overdrawn = false;
  jbd_lock_bh_state(bh);
  // The first change in this transaction takes one of the handle's
  // credits. A handle without any left was started with too few: its
  // transaction is charged instead, so that the next start sees its real
  // size, and the caller's shortfall is reported.
  if (!jh->b_modified) {
    jh->b_modified = 1;
    if (h->h_credits_left > 0) h->h_credits_left--;
    else overdrawn = true;
  }
  if (jh->b_transaction == t && jh->b_jlist == list_metadata) {
    if (t != j->j_running_transaction) {
      printk(KERN_EMERG "JBD: %s: jh->b_transaction (%llu, %p, %u) != journal->j_running_transaction (%p, %u)",
             j->j_dev_name, static_cast<unsigned long long>(bh->b_blocknr), static_cast<void*>(t), t->t_id,
             static_cast<void*>(j->j_running_transaction), tid_of(j->j_running_transaction));
      ret = -EINVAL;
    }
  } else if (jh->b_transaction != t) {
    // The committing transaction still logs it: the commit refiles it to
    // this one afterwards.
    ret = dirty_owner_check(j, t, jh);
    if (!ret) set_buffer_jbddirty(bh);
  } else {
    WARN_ON(jh->b_frozen_data);
    set_buffer_jbddirty(bh);
    spin_lock(&j->j_list_spinlock);
    __jbd2_journal_file_buffer(jh, t, list_metadata);
    spin_unlock(&j->j_list_spinlock);
  }
  jbd_unlock_bh_state(bh);
  jbd2_journal_put_journal_head(jh);
  if (overdrawn) {
    write_lock(&j->j_state_rwlock);
    t->t_credits++;
    j->j_overdrawn_buffers++;
    write_unlock(&j->j_state_rwlock);
    WARN(true, "JBD2: %s: handle has no credits left for block %llu\n", j->j_dev_name,
         static_cast<unsigned long long>(bh->b_blocknr));
  }
  WARN_ON(ret);
  return ret;
}

int jbd2_journal_forget(jbd2_journal_handle* h, buffer_head* bh) {
  jbd2_transaction* t = h->h_transaction;
  jbd2_journal* j = t->t_owner_journal;
  int err = 0;
  bool was_modified = false;
  bool unfiled = false;
  // A reference of its own keeps the journal head while it is looked at.
  jbd2_journal_head* jh = jbd2_journal_grab_journal_head(bh);
  jbd_lock_bh_state(bh);
  spin_lock(&j->j_list_spinlock);
  if (jh) {
    if (jh->b_committed_data) {
      // A buffer kept for undo is still being allocated from: freeing it
      // would lose what the allocator relies on.
      printk(KERN_ERR "JBD2 unexpected failure: %s: %s;\n", "jbd2_journal_forget", "!jh->b_committed_data");
      printk(KERN_ERR "inconsistent data on disk\n");
      err = -EIO;
    } else {
      was_modified = jh->b_modified;
      jh->b_modified = 0;
      if (jh->b_transaction == t) {
        WARN_ON(jh->b_frozen_data);
        clear_buffer_dirty(bh);
        clear_buffer_jbddirty(bh);
        if (jh->b_cp_transaction) {
          // A committed transaction still writes it home: the commit of
          // this one takes it off that list.
          __jbd2_journal_temp_unlink_buffer(jh);
          __jbd2_journal_file_buffer(jh, t, list_forget);
        } else {
          __jbd2_journal_unfile_buffer(jh);
          unfiled = true;
        }
      } else if (jh->b_transaction) {
        // The committing transaction logs it; this one no longer wants it.
        if (jh->b_next_transaction == t) jh->b_next_transaction = nullptr;
        else was_modified = false;
      } else {
        was_modified = false;
      }
    }
  }
  spin_unlock(&j->j_list_spinlock);
  jbd_unlock_bh_state(bh);
  if (jh) jbd2_journal_put_journal_head(jh);
  // Off the journal altogether, the buffer is discarded with the block.
  if (unfiled && !buffer_jbd(bh)) __bforget(bh);
  else __brelse(bh);
  // Its change no longer goes to the log: the credit goes back.
  if (was_modified) h->h_credits_left++;
  return err;
}

namespace {

// Hands a truncated buffer to transaction t: onto its forget list while
// a committed transaction still writes it home (so that t's commit takes
// it off there), else off the journal. Whether the buffer may be freed.
int __dispose_buffer(jbd2_journal_head* jh, jbd2_transaction* t) {
  buffer_head* bh = jh2bh(jh);
  if (jh->b_cp_transaction) {
    __jbd2_journal_temp_unlink_buffer(jh);
    clear_buffer_dirty(bh);
    __jbd2_journal_file_buffer(jh, t, list_forget);
    return 0;
  }
  __jbd2_journal_unfile_buffer(jh);
  return 1;
}

// The journal's side of truncating one buffer of a page: 1 if it may be
// freed, 0 if the journal keeps it, -EBUSY for part of a page cut from a
// buffer the committing transaction logs.
int journal_unmap_buffer(jbd2_journal* j, buffer_head* bh, bool partial) {
  int may_free = 1;
  if (buffer_jbd(bh)) {
    write_lock(&j->j_state_rwlock);
    jbd_lock_bh_state(bh);
    spin_lock(&j->j_list_spinlock);
    jbd2_journal_head* jh = jbd2_journal_grab_journal_head(bh);
    bool keep_mapped = false;
    if (jh) {
      jbd2_transaction* t = jh->b_transaction;
      if (!t) {
        if (jh->b_cp_transaction && buffer_dirty(bh)) {
          if (j->j_running_transaction) may_free = __dispose_buffer(jh, j->j_running_transaction);
          else if (j->j_committing_transaction) may_free = __dispose_buffer(jh, j->j_committing_transaction);
          else clear_buffer_jbddirty(bh);
        }
      } else if (t == j->j_committing_transaction) {
        if (partial) {
          jbd2_journal_put_journal_head(jh);
          spin_unlock(&j->j_list_spinlock);
          jbd_unlock_bh_state(bh);
          write_unlock(&j->j_state_rwlock);
          return -EBUSY;
        }
        // The commit still logs it: it stays mapped until the commit is
        // done with it, and is cleaned then.
        set_buffer_freed(bh);
        if (j->j_running_transaction && buffer_jbddirty(bh)) jh->b_next_transaction = j->j_running_transaction;
        keep_mapped = true;
        may_free = 0;
      } else {
        may_free = __dispose_buffer(jh, t);
      }
      if (!keep_mapped) jh->b_modified = 0;
      jbd2_journal_put_journal_head(jh);
    }
    spin_unlock(&j->j_list_spinlock);
    jbd_unlock_bh_state(bh);
    write_unlock(&j->j_state_rwlock);
    if (keep_mapped) return 0;
  }
  clear_buffer_dirty(bh);
  WARN_ON(buffer_jbddirty(bh));
  clear_buffer_mapped(bh);
  bh_clear(bh, BHF_REQUESTED);
  clear_buffer_new(bh);
  bh_clear(bh, BHF_DELAYED);
  bh_clear(bh, BHF_UNWRITTEN);
  bh->b_bdev = nullptr;
  return may_free;
}

}  // namespace

int jbd2_journal_invalidatepage(jbd2_journal* j, page* pg, u32 offset) {
  BUG_ON(!PageLocked(pg));
  if (!page_has_buffers(pg)) return 0;
  buffer_head* head = page_buffers(pg);
  buffer_head* bh = head;
  u32 start = 0;
  int may_free = 1;
  do {
    buffer_head* next = bh->b_next_in_page;
    if (start >= offset) {
      lock_buffer(bh);
      int r = journal_unmap_buffer(j, bh, offset > 0);
      unlock_buffer(bh);
      if (r < 0) return r;
      may_free &= r;
    }
    start += bh->b_size;
    bh = next;
  } while (bh != head);
  if (!offset && may_free) try_to_free_buffers(pg);
  return 0;
}

int jbd2_journal_try_to_free_buffers(jbd2_journal* j, page* pg, gfp_t) {
  BUG_ON(!PageLocked(pg));
  if (!page_has_buffers(pg)) return 0;
  buffer_head* head = page_buffers(pg);
  buffer_head* bh = head;
  do {
    jbd2_journal_head* jh = jbd2_journal_grab_journal_head(bh);
    if (jh) {
      // Only a buffer that is home already and only waits on a
      // checkpoint list can leave.
      jbd_lock_bh_state(bh);
      if (!buffer_locked(bh) && !buffer_dirty(bh) && !buffer_jbddirty(bh) && !jh->b_next_transaction &&
          !jh->b_transaction && jh->b_cp_transaction) {
        spin_lock(&j->j_list_spinlock);
        __jbd2_journal_remove_checkpoint(jh);
        spin_unlock(&j->j_list_spinlock);
      }
      jbd_unlock_bh_state(bh);
      jbd2_journal_put_journal_head(jh);
      if (buffer_jbd(bh)) return 0;
    }
    bh = bh->b_next_in_page;
  } while (bh != head);
  return try_to_free_buffers(pg);
}

}  // namespace zelvo
