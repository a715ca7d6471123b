// Checkpointing one committed transaction at a time: the oldest one's
// copies go home (a block a newer transaction logged again waits for that
// one's copy), the transaction is dropped, and the superblock's tail moves
// to the next one, whose log space is kept; a power cut then replays only
// what is left. The last checkpoint moves the tail to the log head. A tail
// update never moves the tail back and counts the space freed across the
// end of the log.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>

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

int checkpoint(jbd2_journal* j) {
  mutex_lock(&j->j_commit_mutex);
  mutex_lock(&j->j_checkpoint_mutex);
  int err = jbd2_log_do_checkpoint(j);
  mutex_unlock(&j->j_checkpoint_mutex);
  mutex_unlock(&j->j_commit_mutex);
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

}  // namespace
}  // namespace zelvo
