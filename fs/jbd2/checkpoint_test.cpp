// Checkpointing one committed transaction at a time: the oldest one's
// buffers go home (a block a newer transaction logged again waits for
// that one), the transaction is dropped, and the superblock's tail moves
// to the next one, whose log space is kept; a power cut then replays only
// what is left. The last checkpoint moves the tail to the log head. A tail
// update never moves the tail back and counts the space freed across the
// end of the log. Pages of buffers that are home can be released.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/pagemap.h>

#include "ktest_jbd2.h"

namespace zelvo {
namespace {

using namespace jbd2_test;

// Commits one transaction logging the blocks given with seeds; its ID.
template <unsigned long N>
u32 commit_blocks(journal_disk& d, jbd2_journal* j, const u32 (&blocks)[N], u32 seed) {
  jbd2_journal_handle* h = jbd2_journal_start(j, static_cast<int>(N));
  if (!KEXPECT(!IS_ERR(h))) return 0;
  u32 tid = h->h_transaction->t_id;
  for (u32 nr : blocks) log_block(d, h, nr, seed + nr);
  KEXPECT_EQ(jbd2_journal_stop(h), 0);
  KEXPECT_EQ(jbd2_journal_force_commit(j), 0);
  return tid;
}

bool on_media(journal_disk& d, u32 nr, u32 seed) {
  for (u32 i = 0; i < bs; ++i)
    if (d.media(nr)[i] != static_cast<u8>(seed * 7 + i)) return false;
  return true;
}

// A checkpoint may commit a transaction that holds a buffer again: only
// the checkpoint's own lock is held.
int checkpoint(jbd2_journal* j) {
  mutex_lock(&j->j_checkpoint_mutex);
  int err = jbd2_log_do_checkpoint(j);
  mutex_unlock(&j->j_checkpoint_mutex);
  return err;
}

KTEST(jbd2_checkpoint, oldest_transaction_goes_home_and_the_tail_follows) {
  journal_disk d({});
  jbd2_journal* j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  j->j_status |= jflag_barrier;
  u32 first = commit_blocks(d, j, {300, 301}, 10);
  u32 second = commit_blocks(d, j, {301, 302}, 20);
  u32 third = commit_blocks(d, j, {303}, 30);
  // The ring runs oldest to newest and closes on the oldest.
  jbd2_transaction* t1 = j->j_checkpoint_ring;
  KASSERT(t1);
  KASSERT_EQ(t1->t_id, first);
  jbd2_transaction* t2 = t1->t_ring_next;
  KASSERT_EQ(t2->t_id, second);
  KEXPECT_EQ(t2->t_ring_next->t_id, third);
  KEXPECT_EQ(t1->t_ring_prev, t2->t_ring_next);
  KEXPECT_EQ(t1->t_ring_prev->t_ring_next, t1);
  u32 free_before = j->j_log_free;
  u32 first_blocks = t1->t_log_blocks;

  KEXPECT_EQ(checkpoint(j), 0);
  // The first transaction's own block is home; 301 waits for the second's copy.
  KEXPECT(on_media(d, 300, 310));
  KEXPECT(!on_media(d, 301, 311));
  KEXPECT(!on_media(d, 301, 321));
  KEXPECT_EQ(j->j_checkpoint_ring, t2);
  KEXPECT_EQ(t2->t_ring_prev->t_id, third);
  KEXPECT_EQ(j->j_log_free, free_before + first_blocks);
  KEXPECT_EQ(u32{d.super()->js_tail_tid}, second);
  KEXPECT_EQ(u32{d.super()->js_tail_block}, t2->t_first_log_block);

  // Cut here, the second and third transactions replay over what is home.
  crash(d, j);
  j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  j->j_status |= jflag_barrier;
  KEXPECT(holds(d, 300, 310));
  KEXPECT(holds(d, 301, 321));
  KEXPECT(holds(d, 302, 322));
  KEXPECT(holds(d, 303, 333));

  // Checkpointed to the last, the tail is the head with the next ID.
  u32 fourth = commit_blocks(d, j, {304}, 40);
  KEXPECT(tid_gt(fourth, third));
  KEXPECT_EQ(checkpoint(j), 0);
  KEXPECT(!j->j_checkpoint_ring);
  KEXPECT(on_media(d, 304, 344));
  KEXPECT_EQ(u32{d.super()->js_tail_tid}, j->j_next_tid);
  KEXPECT_EQ(u32{d.super()->js_tail_block}, j->j_log_head);
  KEXPECT_EQ(j->j_log_free, j->j_log_end - j->j_log_first);
  KEXPECT_EQ(jbd2_journal_destroy(j), 0);
}

// A tail update moves forward only, writes the superblock before the space
// is counted free, and frees across the end of the log area when the new
// tail has wrapped past it.
KTEST(jbd2_checkpoint, the_tail_moves_forward_only_and_frees_across_the_wrap) {
  journal_disk d({});
  jbd2_journal* j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  j->j_status |= jflag_barrier;  // superblock writes reach the media
  const u32 area = j->j_log_end - j->j_log_first;  // blocks 1 to jlen - 1
  const u32 tid = j->j_tail_tid;
  struct {
    u32 from, to;
    s32 tid_step;  // the new tail's ID against the current one's
    u32 freed;     // 0: the tail stays
  } cases[] = {
      {100, 150, 1, 50},
      {200, 10, 2, 10 + area - 200},
      {100, 150, 0, 0},
      {100, 150, -1, 0},
  };
  for (const auto& c : cases) {
    write_lock(&j->j_state_rwlock);
    j->j_log_tail = c.from;
    j->j_log_free = 5;
    j->j_tail_tid = tid;
    write_unlock(&j->j_state_rwlock);
    j->j_sb->js_tail_tid = tid;
    j->j_sb->js_tail_block = c.from;
    jbd2_write_superblock(j, WRITE_FUA);
    u32 new_tid = tid + static_cast<u32>(c.tid_step);
    jbd2_update_log_tail(j, new_tid, c.to);
    KEXPECT_EQ(j->j_log_free, 5 + c.freed);
    KEXPECT_EQ(j->j_log_tail, c.freed ? c.to : c.from);
    KEXPECT_EQ(j->j_tail_tid, c.freed ? new_tid : tid);
    KEXPECT_EQ(u32{d.super()->js_tail_tid}, c.freed ? new_tid : tid);
    KEXPECT_EQ(u32{d.super()->js_tail_block}, c.freed ? c.to : c.from);
  }
  // Back to an empty log before it is destroyed.
  write_lock(&j->j_state_rwlock);
  j->j_log_tail = j->j_log_head;
  j->j_log_free = area;
  j->j_tail_tid = tid;
  write_unlock(&j->j_state_rwlock);
  KEXPECT_EQ(jbd2_journal_destroy(j), 0);
}

// Commits blocks [first, first + n) with contents from their numbers.
void commit_range(journal_disk& d, jbd2_journal* j, u32 first, u32 n) {
  jbd2_journal_handle* h = jbd2_journal_start(j, static_cast<int>(n));
  KASSERT(!IS_ERR(h));
  for (u32 nr = first; nr < first + n; ++nr) log_block(d, h, nr, nr);
  KEXPECT_EQ(jbd2_journal_stop(h), 0);
  KEXPECT_EQ(jbd2_journal_force_commit(j), 0);
}

bool range_on_media(journal_disk& d, u32 first, u32 n) {
  for (u32 nr = first; nr < first + n; ++nr)
    for (u32 i = 0; i < bs; ++i)
      if (d.media(nr)[i] != static_cast<u8>(nr * 7 + i)) return false;
  return true;
}

// A checkpoint writes the live buffers home, more than a batch of them
// in one pass; buffers write-back already wrote go without a write; a
// buffer a running transaction holds again gets that transaction
// committed first. Each time the transaction leaves and the tail moves.
KTEST(jbd2_checkpoint, live_buffers_go_home_and_free_their_transaction) {
  enum how { dirty_batches, written_back, owned_again };
  static const struct {
    how kind;
    u32 blocks;
  } cases[] = {{dirty_batches, 65}, {written_back, 4}, {owned_again, 2}};
  for (const auto& c : cases) {
    journal_disk d({});
    jbd2_journal* j = d.journal();
    KASSERT_EQ(jbd2_journal_load(j), 0);
    commit_range(d, j, 300, c.blocks);
    jbd2_transaction* t = j->j_checkpoint_ring;
    KASSERT(t != nullptr);
    u32 committed = j->j_committed_tid;
    if (c.kind == written_back) {
      KEXPECT_EQ(sync_blockdev(d.bdev), 0);
      KEXPECT_EQ(blkdev_issue_flush(d.bdev), 0);
    }
    jbd2_journal_handle* h = nullptr;
    if (c.kind == owned_again) {
      h = jbd2_journal_start(j, 1);
      KASSERT(!IS_ERR(h));
      buffer_head* bh = __getblk(d.bdev, 300, bs);
      KEXPECT_EQ(jbd2_journal_get_write_access(h, bh), 0);
      brelse(bh);
      KEXPECT_EQ(jbd2_journal_stop(h), 0);
    }
    // Data writes only: a cache flush counts as a write request too.
    u32 home_writes = d.home.writes - d.home.flushes;
    u32 tail_before = j->j_tail_tid;
    KEXPECT_EQ(checkpoint(j), 0);
    KEXPECT(j->j_checkpoint_ring == nullptr);
    KEXPECT(tid_gt(j->j_tail_tid, tail_before));
    KEXPECT(range_on_media(d, 300, c.blocks));
    u32 written = d.home.writes - d.home.flushes - home_writes;
    if (c.kind == written_back) KEXPECT_EQ(written, 0u);
    else KEXPECT(written > 0);
    if (c.kind == owned_again) KEXPECT(tid_gt(j->j_committed_tid, committed));
    KEXPECT_EQ(jbd2_journal_destroy(j), 0);
  }
}

// A page whose buffers are home and only wait on a checkpoint list can be
// released; one a transaction holds cannot.
KTEST(jbd2_checkpoint, a_page_of_buffers_home_already_is_released) {
  journal_disk d({});
  jbd2_journal* j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  commit_range(d, j, 300, 2);
  KEXPECT_EQ(sync_blockdev(d.bdev), 0);
  buffer_head* bh = __getblk(d.bdev, 300, bs);
  page* pg = bh->b_page;
  page_cache_get(pg);
  brelse(bh);

  jbd2_journal_handle* h = jbd2_journal_start(j, 1);
  KASSERT(!IS_ERR(h));
  bh = __getblk(d.bdev, 301, bs);
  KEXPECT_EQ(jbd2_journal_get_write_access(h, bh), 0);
  brelse(bh);
  lock_page(pg);
  KEXPECT_EQ(jbd2_journal_try_to_free_buffers(j, pg, GFP_KERNEL), 0);
  unlock_page(pg);
  KEXPECT_EQ(jbd2_journal_stop(h), 0);
  KEXPECT_EQ(jbd2_journal_force_commit(j), 0);
  KEXPECT_EQ(sync_blockdev(d.bdev), 0);
  invalidate_bh_lrus();  // the look-up cache holds buffers too

  lock_page(pg);
  KEXPECT_EQ(jbd2_journal_try_to_free_buffers(j, pg, GFP_KERNEL), 1);
  KEXPECT(!page_has_buffers(pg));
  unlock_page(pg);
  page_cache_release(pg);
  KEXPECT(j->j_checkpoint_ring == nullptr);
  KEXPECT_EQ(jbd2_journal_destroy(j), 0);
}

}  // namespace
}  // namespace zelvo
