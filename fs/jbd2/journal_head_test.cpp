// Journal heads on buffers: filing and refiling between the lists of a
// transaction, access to buffers the committing transaction still logs,
// credits of dirtying and forgetting, truncation of a page the commit
// still logs, and triggers.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/pagemap.h>

#include "ktest_jbd2.h"

namespace zelvo {
namespace {

using namespace jbd2_test;

// The list and the reference count of bh's journal head.
struct head_state {
  jbd2_transaction* owner;
  unsigned jlist;
  int refs;  // besides the look-up's own
};

head_state state_of(buffer_head* bh) {
  jbd2_journal_head* jh = jbd2_journal_grab_journal_head(bh);
  if (!jh) return {nullptr, list_none, 0};
  head_state s{jh->b_transaction, jh->b_jlist, jh->b_jcount - 1};
  jbd2_journal_put_journal_head(jh);
  return s;
}

void file_locked(jbd2_journal* j, buffer_head* bh, jbd2_transaction* t, unsigned jlist) {
  jbd_lock_bh_state(bh);
  spin_lock(&j->j_list_spinlock);
  __jbd2_journal_file_buffer(bh2jh(bh), t, jlist);
  spin_unlock(&j->j_list_spinlock);
  jbd_unlock_bh_state(bh);
}

// Filing on the list a buffer is on changes nothing; moving it keeps the
// one list reference; the block layer's dirt becomes the journal's, and
// goes back to write-back when the buffer leaves the journal.
KTEST(jbd2_buffer_lists, filing_moves_a_buffer_and_its_dirt) {
  journal_disk d({});
  jbd2_journal* j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  jbd2_journal_handle* h = jbd2_journal_start(j, 4);
  KASSERT(!IS_ERR(h));
  jbd2_transaction* t = h->h_transaction;
  buffer_head* bh = __getblk(d.bdev, 300, bs);
  KEXPECT_EQ(jbd2_journal_get_write_access(h, bh), 0);
  head_state s = state_of(bh);
  KEXPECT(s.owner == t && s.jlist == list_reserved && s.refs == 1);
  mark_buffer_dirty(bh);
  file_locked(j, bh, t, list_metadata);
  file_locked(j, bh, t, list_metadata);
  s = state_of(bh);
  KEXPECT(s.owner == t && s.jlist == list_metadata && s.refs == 1);
  KEXPECT_EQ(t->t_metadata_count, 1);
  KEXPECT(!buffer_dirty(bh) && buffer_jbddirty(bh));
  KEXPECT(t->t_list_reserved == nullptr);
  jbd2_journal_unfile_buffer(j, bh2jh(bh));
  KEXPECT(!buffer_jbd(bh));
  KEXPECT(buffer_dirty(bh) && !buffer_jbddirty(bh));
  KEXPECT_EQ(t->t_metadata_count, 0);
  KEXPECT(t->t_list_metadata == nullptr);
  brelse(bh);
  KEXPECT_EQ(jbd2_journal_stop(h), 0);
  KEXPECT_EQ(jbd2_journal_destroy(j), 0);
}

// After a commit, a buffer the next transaction wanted moves to its forget
// list when truncated meanwhile, to its metadata list when it changed it,
// else to its reserved list.
KTEST(jbd2_buffer_lists, a_refiled_buffer_goes_to_the_list_of_its_state) {
  static const struct {
    bool freed;
    unsigned modified;
    unsigned jlist;
  } cases[] = {{false, 0, list_reserved}, {false, 1, list_metadata}, {true, 1, list_forget}};
  journal_disk d({});
  jbd2_journal* j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  u32 nr = 300;
  for (const auto& c : cases) {
    jbd2_journal_handle* h = jbd2_journal_start(j, 4);
    KASSERT(!IS_ERR(h));
    buffer_head* bh = __getblk(d.bdev, nr++, bs);
    KEXPECT_EQ(jbd2_journal_get_write_access(h, bh), 0);
    // The next transaction, as far as the buffer is concerned.
    auto* next = static_cast<jbd2_transaction*>(kmem_cache_zalloc(jbd2_transaction_cache, GFP_KERNEL));
    next->t_owner_journal = j;
    next->t_phase = phase_running;
    jbd2_journal_head* jh = bh2jh(bh);
    jbd_lock_bh_state(bh);
    spin_lock(&j->j_list_spinlock);
    jh->b_next_transaction = next;
    jh->b_modified = c.modified;
    if (c.freed) set_buffer_freed(bh);
    __jbd2_journal_refile_buffer(jh);
    KEXPECT(jh->b_transaction == next && !jh->b_next_transaction);
    KEXPECT_EQ(jh->b_jlist, c.jlist);
    KEXPECT(jbd2_first_on_list(next, c.jlist) == jh);
    __jbd2_journal_unfile_buffer(jh);
    spin_unlock(&j->j_list_spinlock);
    jbd_unlock_bh_state(bh);
    clear_buffer_freed(bh);
    kmem_cache_free(jbd2_transaction_cache, next);
    brelse(bh);
    KEXPECT_EQ(jbd2_journal_stop(h), 0);
  }
  KEXPECT_EQ(jbd2_journal_destroy(j), 0);
}

// Transaction 1 made to look committing (its commit is left undone) while
// transaction 2 runs: enough to see what access does to the buffers the
// commit still logs.
struct committing_fixture {
  journal_disk d{{}};
  jbd2_journal* j = d.journal();
  jbd2_transaction* t1 = nullptr;

  bool begin() {
    if (jbd2_journal_load(j)) return false;
    return true;
  }
  void make_committing(jbd2_transaction* t) {
    write_lock(&j->j_state_rwlock);
    t->t_phase = phase_commit;
    j->j_running_transaction = nullptr;
    j->j_committing_transaction = t;
    write_unlock(&j->j_state_rwlock);
    t1 = t;
  }
  // Drops transaction 1 unlogged, then the journal.
  void end() {
    jbd2_journal_abort(j, -EIO);
    write_lock(&j->j_state_rwlock);
    j->j_committing_transaction = nullptr;
    write_unlock(&j->j_state_rwlock);
    if (t1) jbd2_journal_discard_transaction(t1);
    jbd2_journal_destroy(j);
  }
};

KTEST(jbd2_buffer_access, buffers_the_commit_logs_are_frozen_for_the_next_transaction) {
  committing_fixture f;
  KASSERT(f.begin());
  jbd2_journal* j = f.j;
  jbd2_journal_handle* h = jbd2_journal_start(j, 8);
  KASSERT(!IS_ERR(h));
  // 301 is logged by transaction 1; 302 and 303 it only forgets.
  log_block(f.d, h, 301, 1);
  buffer_head* logged = __getblk(f.d.bdev, 301, bs);
  buffer_head* forgotten = __getblk(f.d.bdev, 302, bs);
  buffer_head* undone = __getblk(f.d.bdev, 303, bs);
  buffer_head* forgets[] = {forgotten, undone};
  for (buffer_head* bh : forgets) {
    KEXPECT_EQ(jbd2_journal_get_write_access(h, bh), 0);
    file_locked(j, bh, h->h_transaction, list_forget);
  }
  jbd2_transaction* t1 = h->h_transaction;
  KEXPECT_EQ(jbd2_journal_stop(h), 0);
  f.make_committing(t1);

  // Cutting part of the page from a buffer the commit logs must wait.
  lock_page(logged->b_page);
  KEXPECT_EQ(jbd2_journal_invalidatepage(j, logged->b_page, bs), -EBUSY);
  unlock_page(logged->b_page);

  h = jbd2_journal_start(j, 8);
  KASSERT(!IS_ERR(h));
  KEXPECT_EQ(jbd2_journal_get_write_access(h, logged), 0);
  jbd2_journal_head* jh = bh2jh(logged);
  KEXPECT(jh->b_transaction == t1 && jh->b_next_transaction == h->h_transaction);
  KASSERT(jh->b_frozen_data != nullptr);
  fill(logged, 2);
  KEXPECT(memcmp(jh->b_frozen_data, logged->b_data, bs) != 0);
  bool frozen_is_old = true;
  for (u32 i = 0; i < bs; ++i) frozen_is_old = frozen_is_old && jh->b_frozen_data[i] == static_cast<u8>(7 + i);
  KEXPECT(frozen_is_old);
  // Dirtied twice, it costs one credit; forgotten, the credit comes back.
  int credits = h->h_credits_left;
  KEXPECT_EQ(jbd2_journal_dirty_metadata(h, logged), 0);
  KEXPECT_EQ(jbd2_journal_dirty_metadata(h, logged), 0);
  KEXPECT_EQ(h->h_credits_left, credits - 1);
  get_bh(logged);
  KEXPECT_EQ(jbd2_journal_forget(h, logged), 0);
  KEXPECT_EQ(h->h_credits_left, credits);
  KEXPECT(!jh->b_next_transaction);

  // A buffer the commit only forgets needs no frozen copy, unless undo
  // access keeps the committed contents.
  KEXPECT_EQ(jbd2_journal_get_write_access(h, forgotten), 0);
  KEXPECT(bh2jh(forgotten)->b_frozen_data == nullptr);
  KEXPECT(bh2jh(forgotten)->b_next_transaction == h->h_transaction);
  KEXPECT_EQ(jbd2_journal_get_undo_access(h, undone), 0);
  KEXPECT(bh2jh(undone)->b_frozen_data != nullptr && bh2jh(undone)->b_committed_data != nullptr);
  jbd2_journal_stop(h);
  brelse(logged);
  brelse(forgotten);
  brelse(undone);
  f.end();
}

// Counts calls of a buffer's triggers and what the frozen contents began with.
struct trigger_log {
  jbd2_trigger_ops ops;
  int frozen = 0;
  int aborted = 0;
  u8 first = 0;
};

void on_frozen(jbd2_trigger_ops* ops, buffer_head*, void* data, size_t) {
  auto* log = reinterpret_cast<trigger_log*>(ops);
  log->frozen++;
  log->first = *static_cast<u8*>(data);
}

void on_abort(jbd2_trigger_ops* ops, buffer_head*) { reinterpret_cast<trigger_log*>(ops)->aborted++; }

KTEST(jbd2_buffer_access, triggers_run_when_contents_freeze_and_when_an_abort_drops_them) {
  journal_disk d({});
  jbd2_journal* j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  trigger_log log{{on_frozen, on_abort}};
  buffer_head* bh = __getblk(d.bdev, 300, bs);
  jbd2_journal_handle* h = jbd2_journal_start(j, 4);
  KASSERT(!IS_ERR(h));
  KEXPECT_EQ(jbd2_journal_get_write_access(h, bh), 0);
  jbd2_journal_set_triggers(bh, &log.ops);
  fill(bh, 3);
  set_buffer_uptodate(bh);
  KEXPECT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
  KEXPECT_EQ(jbd2_journal_stop(h), 0);
  KEXPECT_EQ(jbd2_journal_force_commit(j), 0);
  KEXPECT_EQ(log.frozen, 1);
  KEXPECT_EQ(log.first, static_cast<u8>(3 * 7));
  KEXPECT_EQ(log.aborted, 0);
  // Changed again and never committed: the abort drops the change.
  h = jbd2_journal_start(j, 4);
  KASSERT(!IS_ERR(h));
  KEXPECT_EQ(jbd2_journal_get_write_access(h, bh), 0);
  fill(bh, 4);
  KEXPECT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
  KEXPECT_EQ(jbd2_journal_stop(h), 0);
  jbd2_journal_abort(j, -EIO);
  jbd2_journal_destroy(j);
  KEXPECT_EQ(log.frozen, 1);
  KEXPECT_EQ(log.aborted, 1);
  brelse(bh);
}

}  // namespace
}  // namespace zelvo
