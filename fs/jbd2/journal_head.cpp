// Journal heads and the buffer lists of transactions. Every buffer the
// journal manages carries a journal head (its b_private) naming the
// transaction that owns it and the list it sits on there, the running
// transaction that wants it once the committing one is done with it, and
// the committed transaction that still has to write it home. Each list of
// a transaction is circular through b_tnext/b_tprev and holds one
// reference on the journal head; the head holds one use reference on its
// buffer while attached.
#include <zelvo/bug.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/slab.h>

#include "jbd2.h"

namespace zelvo {

namespace {

// Bit spin locks in the buffer's state word: taken by setting the bit,
// released by clearing it. Neither is held across a sleep.
void bit_lock(buffer_head* bh, u32 bit) {
  while (bh_test_set(bh, bit))
    while (bh_test(bh, bit)) checkpoint();
}

void bit_unlock(buffer_head* bh, u32 bit) { __atomic_fetch_and(&bh->b_state, ~(1u << bit), __ATOMIC_RELEASE); }

void jbd_lock_bh_journal_head(buffer_head* bh) { bit_lock(bh, BHF_HEAD_LOCK); }
void jbd_unlock_bh_journal_head(buffer_head* bh) { bit_unlock(bh, BHF_HEAD_LOCK); }

// A zeroed journal head; attaching one cannot fail, so this waits for memory.
jbd2_journal_head* journal_alloc_journal_head() {
  for (;;) {
    auto* jh = static_cast<jbd2_journal_head*>(kmem_cache_zalloc(jbd2_journal_head_cache, GFP_NOFS));
    if (jh) return jh;
    if (printk_ratelimit()) printk(KERN_NOTICE "ENOMEM in %s, retrying.\n", "journal_alloc_journal_head");
    yield();
  }
}

// Detaches and frees a journal head whose last reference went; the head
// lock is held and dropped here.
void __journal_remove_journal_head(buffer_head* bh, jbd2_journal_head* jh) {
  if (jh->b_frozen_data) {
    printk(KERN_WARNING "%s: freeing b_frozen_data\n", "__journal_remove_journal_head");
    jbd2_free(jh->b_frozen_data, bh->b_size);
  }
  if (jh->b_committed_data) {
    printk(KERN_WARNING "%s: freeing b_committed_data\n", "__journal_remove_journal_head");
    jbd2_free(jh->b_committed_data, bh->b_size);
  }
  bh->b_private = nullptr;
  bh_clear(bh, BHF_JBD);
  jbd_unlock_bh_journal_head(bh);
  kmem_cache_free(jbd2_journal_head_cache, jh);
  __brelse(bh);
}

// The slot of t that holds the first buffer of list jlist.
jbd2_journal_head** list_slot(jbd2_transaction* t, unsigned jlist) {
  switch (jlist) {
    case list_metadata: return &t->t_list_metadata;
    case list_forget: return &t->t_list_forget;
    case list_io: return &t->t_list_io;
    case list_shadow: return &t->t_list_shadow;
    case list_log_control: return &t->t_list_log_control;
    case list_reserved: return &t->t_list_reserved;
    default: return nullptr;
  }
}

// New elements go to the tail: just before the first.
void blist_add_buffer(jbd2_journal_head** list, jbd2_journal_head* jh) {
  jbd2_journal_head* first = *list;
  if (!first) {
    jh->b_tnext = jh->b_tprev = jh;
    *list = jh;
    return;
  }
  jh->b_tprev = first->b_tprev;
  jh->b_tnext = first;
  first->b_tprev->b_tnext = jh;
  first->b_tprev = jh;
}

void blist_del_buffer(jbd2_journal_head** list, jbd2_journal_head* jh) {
  if (*list == jh) {
    *list = jh->b_tnext;
    if (*list == jh) *list = nullptr;
  }
  jh->b_tprev->b_tnext = jh->b_tnext;
  jh->b_tnext->b_tprev = jh->b_tprev;
  jh->b_tnext = jh->b_tprev = nullptr;
}

}  // namespace

void jbd_lock_bh_state(buffer_head* bh) { bit_lock(bh, BHF_STATE_LOCK); }
void jbd_unlock_bh_state(buffer_head* bh) { bit_unlock(bh, BHF_STATE_LOCK); }

jbd2_journal_head* jbd2_journal_add_journal_head(buffer_head* bh) {
  jbd2_journal_head* fresh = nullptr;
  jbd2_journal_head* jh;
  for (;;) {
    if (!buffer_jbd(bh) && !fresh) fresh = journal_alloc_journal_head();
    jbd_lock_bh_journal_head(bh);
    if (buffer_jbd(bh)) {
      jh = bh2jh(bh);
      break;
    }
    if (!fresh) {
      jbd_unlock_bh_journal_head(bh);
      continue;
    }
    jh = fresh;
    fresh = nullptr;
    get_bh(bh);
    jh->b_bh = bh;
    bh->b_private = jh;
    bh_set(bh, BHF_JBD);
    break;
  }
  jh->b_jcount++;
  jbd_unlock_bh_journal_head(bh);
  if (fresh) kmem_cache_free(jbd2_journal_head_cache, fresh);
  return jh;
}

jbd2_journal_head* jbd2_journal_grab_journal_head(buffer_head* bh) {
  jbd2_journal_head* jh = nullptr;
  jbd_lock_bh_journal_head(bh);
  if (buffer_jbd(bh)) {
    jh = bh2jh(bh);
    jh->b_jcount++;
  }
  jbd_unlock_bh_journal_head(bh);
  return jh;
}

void jbd2_journal_put_journal_head(jbd2_journal_head* jh) {
  buffer_head* bh = jh2bh(jh);
  jbd_lock_bh_journal_head(bh);
  BUG_ON(jh->b_jcount <= 0);
  if (--jh->b_jcount == 0) {
    // A head still filed anywhere keeps the references of its lists:
    // dropping to 0 then is a defect that would leave lists pointing at
    // freed memory, so the head stays.
    if (!WARN_ON(jh->b_transaction || jh->b_next_transaction || jh->b_cp_transaction || jh->b_jlist != list_none)) {
      __journal_remove_journal_head(bh, jh);
      return;
    }
  }
  jbd_unlock_bh_journal_head(bh);
}

jbd2_journal_head* jbd2_first_on_list(jbd2_transaction* t, unsigned jlist) {
  jbd2_journal_head** slot = list_slot(t, jlist);
  return slot ? *slot : nullptr;
}

void __jbd2_journal_temp_unlink_buffer(jbd2_journal_head* jh) {
  buffer_head* bh = jh2bh(jh);
  jbd2_transaction* t = jh->b_transaction;
  BUG_ON(jh->b_jlist >= list_types);
  if (t && jh->b_jlist != list_none) {
    if (jh->b_jlist == list_metadata) {
      t->t_metadata_count--;
      WARN_ON(t->t_metadata_count < 0);
    }
    blist_del_buffer(list_slot(t, jh->b_jlist), jh);
  }
  jh->b_jlist = list_none;
  // Off the journal's lists, the buffer goes home by normal write-back.
  if (test_clear_buffer_jbddirty(bh)) mark_buffer_dirty(bh);
}

void __jbd2_journal_unfile_buffer(jbd2_journal_head* jh) {
  __jbd2_journal_temp_unlink_buffer(jh);
  jh->b_transaction = nullptr;
  jbd2_journal_put_journal_head(jh);
}

void jbd2_journal_unfile_buffer(jbd2_journal* j, jbd2_journal_head* jh) {
  buffer_head* bh = jh2bh(jh);
  get_bh(bh);
  jbd_lock_bh_state(bh);
  spin_lock(&j->j_list_spinlock);
  __jbd2_journal_unfile_buffer(jh);
  spin_unlock(&j->j_list_spinlock);
  jbd_unlock_bh_state(bh);
  __brelse(bh);
}

void __jbd2_journal_file_buffer(jbd2_journal_head* jh, jbd2_transaction* t, unsigned jlist) {
  buffer_head* bh = jh2bh(jh);
  BUG_ON(jlist >= list_types);
  WARN_ON(jh->b_transaction && jh->b_transaction != t);
  if (jh->b_transaction && jh->b_jlist == jlist) return;
  bool was_dirty = false;
  if (jlist == list_metadata || jlist == list_reserved || jlist == list_shadow || jlist == list_forget) {
    // Dirty in the block layer while the journal holds it: write-back
    // would send uncommitted contents home. The journal keeps the dirt.
    if (buffer_dirty(bh))
      printk(KERN_WARNING
             "JBD2: Spotted dirty metadata buffer (dev = %s, blocknr = %llu). There's a risk of filesystem "
             "corruption in case of system crash.\n",
             t->t_owner_journal->j_dev_name, static_cast<unsigned long long>(bh->b_blocknr));
    was_dirty = test_clear_buffer_dirty(bh);
    if (!was_dirty) was_dirty = test_clear_buffer_jbddirty(bh);
  }
  if (jh->b_transaction) __jbd2_journal_temp_unlink_buffer(jh);
  else jbd2_journal_grab_journal_head(bh);
  jh->b_transaction = t;
  if (jlist == list_none) {
    WARN_ON(jh->b_frozen_data || jh->b_committed_data);
    return;
  }
  if (jlist == list_metadata) t->t_metadata_count++;
  blist_add_buffer(list_slot(t, jlist), jh);
  jh->b_jlist = jlist;
  if (was_dirty) set_buffer_jbddirty(bh);
}

void jbd2_journal_file_buffer(jbd2_journal_head* jh, jbd2_transaction* t, unsigned jlist) {
  jbd_lock_bh_state(jh2bh(jh));
  spin_lock(&t->t_owner_journal->j_list_spinlock);
  __jbd2_journal_file_buffer(jh, t, jlist);
  spin_unlock(&t->t_owner_journal->j_list_spinlock);
  jbd_unlock_bh_state(jh2bh(jh));
}

void __jbd2_journal_refile_buffer(jbd2_journal_head* jh) {
  buffer_head* bh = jh2bh(jh);
  if (!jh->b_next_transaction) {
    __jbd2_journal_unfile_buffer(jh);
    return;
  }
  // The running transaction takes the buffer over, with the list
  // reference; it stays the journal's, not write-back's.
  bool was_dirty = test_clear_buffer_jbddirty(bh);
  __jbd2_journal_temp_unlink_buffer(jh);
  jh->b_transaction = jh->b_next_transaction;
  jh->b_next_transaction = nullptr;
  WARN_ON(jh->b_transaction->t_phase != phase_running);
  unsigned jlist = buffer_freed(bh) ? list_forget : jh->b_modified ? list_metadata : list_reserved;
  __jbd2_journal_file_buffer(jh, jh->b_transaction, jlist);
  if (was_dirty) set_buffer_jbddirty(bh);
}

void jbd2_journal_refile_buffer(jbd2_journal* j, jbd2_journal_head* jh) {
  buffer_head* bh = jh2bh(jh);
  get_bh(bh);
  jbd_lock_bh_state(bh);
  spin_lock(&j->j_list_spinlock);
  __jbd2_journal_refile_buffer(jh);
  spin_unlock(&j->j_list_spinlock);
  jbd_unlock_bh_state(bh);
  __brelse(bh);
}

}  // namespace zelvo
