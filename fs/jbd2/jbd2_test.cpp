// The journal on a RAM disk with a volatile write cache: superblocks it
// refuses, recorded errors and aborts, and transactions committed, cut off by a power failure before
// their checkpoint and replayed by the next load (escaped blocks, revokes
// in both directions, a lost commit block), for each tag format; handles
// bounded by their credits, updates locked out while handles drain, and
// undo access.
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../kernel/ktest_tasks.h"
#include "ktest_jbd2.h"

namespace zelvo {
namespace {

using namespace jbd2_test;

KTEST(jbd2_super, refused_superblocks) {
  static const struct {
    const char* what;
    sb_fields f;
    const char* message;
  } cases[] = {
      {"checksum version 3", {.incompat = 0x10}, "Unrecognised features"},
      {"unknown ro-compat feature", {.ro_compat = 1}, "Unrecognised features"},
      {"both checksum versions", {.compat = jbd2_feature_checksum, .incompat = jbd2_feature_csum_v2},
       "checksumming v1 and v2"},
      {"first log block 0", {.first = 0}, "Invalid start block"},
      {"first log block at the end", {.first = jlen}, "Invalid start block"},
      {"larger than its area", {.total = jlen + 1}, "journal file too short"},
      {"unknown block type", {.type = 7}, "unrecognised superblock format"},
  };
  for (const auto& c : cases) {
    journal_disk d(c.f);
    u64 mark = ktest::log_mark();
    jbd2_journal* j = d.journal();
    KASSERT(j != nullptr);
    KEXPECT_EQ(jbd2_journal_load(j), -EINVAL);
    if (!strstr(ktest::log_since(mark), c.message)) KEXPECT_STREQ(c.what, "logged its message");
    jbd2_journal_destroy(j);
  }
  // A log shorter than the journal's minimum (counting from its first
  // block) is refused, however it got there.
  static const sb_fields too_short[] = {{.total = jlen - 1}, {.first = 2}};
  for (const auto& f : too_short) {
    journal_disk d(f);
    u64 mark = ktest::log_mark();
    jbd2_journal* j = d.journal();
    KEXPECT_EQ(jbd2_journal_load(j), -EIO);
    KEXPECT(strstr(ktest::log_since(mark), "JBD2: Journal too short (blocks ") != nullptr);
    KEXPECT(j->j_status & jflag_abort);
    KEXPECT_EQ(jbd2_journal_destroy(j), 0);
  }
  // A smaller count than the journal's area shrinks the journal; version 1
  // ignores the feature words.
  {
    journal_disk smaller({});
    jbd2_journal* j = jbd2_journal_init_dev(smaller.log_bdev, smaller.bdev, 0, jlen + 6, bs);
    KEXPECT_EQ(jbd2_journal_load(j), 0);
    KEXPECT_EQ(j->j_log_end, jlen);
    jbd2_journal_destroy(j);
  }
  journal_disk v1({.type = jbd2_block_superblock_v1, .incompat = 0x10});
  jbd2_journal* j = v1.journal();
  KEXPECT_EQ(jbd2_journal_load(j), 0);
  KEXPECT_EQ(j->j_tag_bytes, 8u);
  jbd2_journal_destroy(j);
}

// An error recorded by an earlier mount is reported until cleared and can
// be acknowledged; an abort keeps its first cause and records it in the
// superblock, while an abort without a cause records nothing.
KTEST(jbd2_journal, recorded_errors_and_abort_causes) {
  {
    sb_fields f;
    f.recorded_errno = -EIO;
    journal_disk d(f);
    jbd2_journal* j = d.journal();
    KASSERT_EQ(jbd2_journal_load(j), 0);
    KEXPECT_EQ(jbd2_journal_errno(j), -EIO);
    jbd2_journal_ack_err(j);
    KEXPECT(j->j_status & jflag_ack_err);
    KEXPECT_EQ(jbd2_journal_clear_err(j), 0);
    KEXPECT_EQ(jbd2_journal_errno(j), 0);
    KEXPECT_EQ(jbd2_journal_destroy(j), 0);
  }
  struct {
    int first, second;
    bool recorded;  // the superblock is written with the first cause
  } cases[] = {{-ENOSPC, -ENOMEM, true}, {0, -EIO, false}};
  for (const auto& c : cases) {
    journal_disk d({});
    jbd2_journal* j = d.journal();
    KASSERT_EQ(jbd2_journal_load(j), 0);
    jbd2_journal_ack_err(j);
    KEXPECT(!(j->j_status & jflag_ack_err));
    // A marker only this test puts in the superblock copy: a write of the
    // error record would replace it.
    j->j_sb->js_errno = 0x5A5A5A5A;
    jbd2_journal_abort(j, c.first);
    jbd2_journal_abort(j, c.second);
    KEXPECT_EQ(jbd2_journal_errno(j), -EROFS);
    KEXPECT_EQ(j->j_abort_errno, c.first);
    KEXPECT_EQ(u32{j->j_sb->js_errno}, c.recorded ? static_cast<u32>(c.first) : 0x5A5A5A5Au);
    KEXPECT_EQ(jbd2_journal_destroy(j), -EIO);
  }
}

KTEST(jbd2_journal, blocks_per_page_follow_the_block_size) {
  struct {
    u32 blkbits, per_page;
  } cases[] = {{10, 4}, {11, 2}, {12, 1}};
  auto* ino = static_cast<inode*>(kzalloc(sizeof(inode), GFP_KERNEL));
  KASSERT(ino);
  for (const auto& c : cases) {
    ino->i_blkbits = c.blkbits;
    KEXPECT_EQ(jbd2_journal_blocks_per_page(ino), c.per_page);
  }
  kfree(ino);
}

KTEST(jbd2_recovery, committed_transactions_replay_after_a_power_cut) {
  static const struct {
    const char* what;
    sb_fields f;
    u32 tag_bytes;
  } formats[] = {
      {"plain", {}, 8},
      {"64-bit", {.incompat = jbd2_feature_64bit}, 12},
      {"checksum v1", {.compat = jbd2_feature_checksum}, 8},
      {"checksum v2, 64-bit", {.incompat = jbd2_feature_csum_v2 | jbd2_feature_64bit}, 14},
      {"checksum v1, asynchronous commit", {.compat = jbd2_feature_checksum, .incompat = jbd2_feature_async_commit}, 8},
  };
  for (const auto& f : formats) {
    journal_disk d(f.f);
    jbd2_journal* j = d.journal();
    KASSERT_EQ(jbd2_journal_load(j), 0);
    KEXPECT_EQ(j->j_tag_bytes, f.tag_bytes);
    // Transaction 1: four blocks, one starting with the magic number; 304
    // is revoked (and logged again by transaction 2).
    jbd2_journal_handle* h = jbd2_journal_start(j, 8);
    KASSERT(!IS_ERR(h));
    log_block(d, h, 300, 1);
    log_block(d, h, 301, 2);
    log_block(d, h, 302, 3, true);
    log_block(d, h, 303, 4);
    KEXPECT_EQ(jbd2_journal_revoke(h, 304, nullptr), 0);
    KEXPECT_EQ(jbd2_journal_stop(h), 0);
    KEXPECT_EQ(jbd2_journal_force_commit(j), 0);
    // Transaction 2 revokes 303 and logs 304 and, many times over the
    // log's end, enough blocks to wrap it.
    h = jbd2_journal_start(j, 8);
    KEXPECT_EQ(jbd2_journal_revoke(h, 303, nullptr), 0);
    log_block(d, h, 304, 5);
    KEXPECT_EQ(jbd2_journal_stop(h), 0);
    KEXPECT_EQ(jbd2_journal_force_commit(j), 0);
    u32 last_tid = j->j_committed_tid;
    crash(d, j);
    // Nothing reached home before the cut.
    KEXPECT(zero(d, 300));
    KEXPECT(zero(d, 304));

    u64 mark = ktest::log_mark();
    j = d.journal();
    KASSERT_EQ(jbd2_journal_load(j), 0);
    if (!holds(d, 300, 1) || !holds(d, 301, 2)) KEXPECT_STREQ(f.what, "replayed blocks 300 and 301");
    if (!holds(d, 302, 3, true)) KEXPECT_STREQ(f.what, "restored the escaped magic number");
    if (!zero(d, 303)) KEXPECT_STREQ(f.what, "did not replay the revoked block");
    if (!holds(d, 304, 5)) KEXPECT_STREQ(f.what, "replayed the block logged after its revoke");
    KEXPECT(tid_gt(j->j_next_tid, last_tid));
    KEXPECT(strstr(ktest::log_since(mark), "JBD2") == nullptr);
    // The replay is durable and the log empty: a second load replays nothing.
    KEXPECT_EQ(u32{j->j_sb->js_tail_block}, 0u);
    KEXPECT_EQ(jbd2_journal_destroy(j), 0);
    d.power_cut();
    KEXPECT(holds(d, 300, 1));
  }
}

// Finds the log block holding the commit block of transaction tid.
u32 commit_block_of(journal_disk& d, u32 tid) {
  for (u32 b = 1; b < jlen; ++b) {
    const auto* h = jbd2_disk_at<jbd2_block_header>(d.log(b));
    if (h->hdr_magic == jbd2_magic_number && h->hdr_blocktype == jbd2_block_commit && h->hdr_sequence == tid) return b;
  }
  return 0;
}

// A commit with nothing to log (a forced commit of a fresh transaction)
// still writes its commit block: replay reads the log as an unbroken run of
// transaction IDs, so the commits after it are replayed too.
KTEST(jbd2_recovery, an_empty_commit_keeps_the_later_ones_replayable) {
  journal_disk d({.incompat = jbd2_feature_csum_v2});
  jbd2_journal* j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  jbd2_journal_handle* h = jbd2_journal_start(j, 2);
  KASSERT(!IS_ERR(h));
  log_block(d, h, 310, 11);
  KEXPECT_EQ(jbd2_journal_stop(h), 0);
  KEXPECT_EQ(jbd2_journal_force_commit(j), 0);
  u32 before = j->j_committed_tid;
  KEXPECT_EQ(jbd2_journal_force_commit(j), 0);
  u32 empty = j->j_committed_tid;
  KEXPECT(tid_gt(empty, before));
  KEXPECT(commit_block_of(d, empty) != 0);
  h = jbd2_journal_start(j, 2);
  KASSERT(!IS_ERR(h));
  log_block(d, h, 311, 12);
  KEXPECT_EQ(jbd2_journal_stop(h), 0);
  KEXPECT_EQ(jbd2_journal_force_commit(j), 0);
  crash(d, j);
  KEXPECT(zero(d, 311));
  j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  KEXPECT(holds(d, 310, 11));
  KEXPECT(holds(d, 311, 12));
  KEXPECT_EQ(jbd2_journal_destroy(j), 0);
}

KTEST(jbd2_recovery, log_ends_and_wraps) {
  journal_disk d({.incompat = jbd2_feature_csum_v2});
  jbd2_journal* j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  // Commits that fill the log past its end force checkpoints and wrap it.
  bool wrapped = false;
  constexpr u32 rounds = 30;  // 42 log blocks each: past the end of 1023
  for (u32 round = 0; round < rounds; ++round) {
    u32 head = j->j_log_head;
    jbd2_journal_handle* h = jbd2_journal_start(j, 40);
    for (u32 k = 0; k < 40; ++k) log_block(d, h, 400 + k, round * 100 + k);
    KEXPECT_EQ(jbd2_journal_stop(h), 0);
    KEXPECT_EQ(jbd2_journal_force_commit(j), 0);
    wrapped |= j->j_log_head < head;
  }
  KEXPECT(wrapped);
  jbd2_journal_handle* h = jbd2_journal_start(j, 2);
  log_block(d, h, 500, 77);
  jbd2_journal_stop(h);
  jbd2_journal_force_commit(j);
  h = jbd2_journal_start(j, 2);
  log_block(d, h, 501, 78);
  jbd2_journal_stop(h);
  jbd2_journal_force_commit(j);
  u32 lost = j->j_committed_tid;
  crash(d, j);
  // The last transaction's commit block never reached the media.
  u32 cb = commit_block_of(d, lost);
  KASSERT(cb != 0);
  memset(d.disk.durable + cb * bs, 0, bs);
  d.power_cut();
  j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  KEXPECT(holds(d, 439, (rounds - 1) * 100 + 39));
  KEXPECT(holds(d, 500, 77));
  KEXPECT(zero(d, 501));
  KEXPECT_EQ(jbd2_journal_destroy(j), 0);
}

KTEST(jbd2_recovery, damaged_tagged_block_fails_the_load) {
  journal_disk d({.incompat = jbd2_feature_csum_v2});
  jbd2_journal* j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  jbd2_journal_handle* h = jbd2_journal_start(j, 2);
  log_block(d, h, 600, 9);
  log_block(d, h, 601, 10);
  jbd2_journal_stop(h);
  jbd2_journal_force_commit(j);
  crash(d, j);
  // The log starts at block 1: descriptor, then the copies of 600 and 601.
  d.disk.durable[2 * bs + 5] ^= 0xFF;
  d.power_cut();
  u64 mark = ktest::log_mark();
  j = d.journal();
  KEXPECT_EQ(jbd2_journal_load(j), -EIO);
  KEXPECT(strstr(ktest::log_since(mark), "Invalid checksum recovering block 600") != nullptr);
  // The other block is still replayed.
  KEXPECT(holds(d, 601, 10));
  jbd2_journal_destroy(j);
}

// A transaction takes at most a quarter of the log (255 blocks here, cut
// down to 63 to keep the test small): a start asking for more fails, starts and extensions that would overfill
// the running transaction commit it first or are refused, a handle that
// files more buffers than it asked for is charged to its transaction, and
// a restart commits what the handle did so far; that commit survives a
// power cut.
KTEST(jbd2_handles, credits_bound_each_transaction) {
  journal_disk d({});
  jbd2_journal* j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  KEXPECT_EQ(j->j_max_credits, (jlen - 1) / 4);
  write_lock(&j->j_state_rwlock);
  j->j_max_credits = 63;
  write_unlock(&j->j_state_rwlock);
  u32 max = j->j_max_credits;
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(PTR_ERR(jbd2_journal_start(j, static_cast<int>(max) + 1)), -ENOSPC);
  KEXPECT(strstr(ktest::log_since(mark), "wants too many credits (64 > 63)") != nullptr);

  jbd2_journal_handle* h = jbd2_journal_start(j, static_cast<int>(max));
  KASSERT(!IS_ERR(h));
  jbd2_transaction* first = h->h_transaction;
  // A nested start shares the outer handle and its credits.
  KEXPECT_EQ(jbd2_journal_start(j, 5), h);
  KEXPECT_EQ(first->t_credits, static_cast<int>(max));
  KEXPECT_EQ(jbd2_journal_stop(h), 0);
  KEXPECT_EQ(jbd2_journal_extend(h, 1), 1);
  for (u32 i = 0; i < 10; ++i) log_block(d, h, 300 + i, i);
  KEXPECT_EQ(h->h_credits_left, static_cast<int>(max) - 10);
  KEXPECT_EQ(jbd2_journal_stop(h), 0);
  // The unused credits went back; 60 more do not fit beside the 10 used.
  KEXPECT_EQ(first->t_credits, 10);
  u32 first_tid = first->t_id;
  h = jbd2_journal_start(j, 60);
  KASSERT(!IS_ERR(h));
  KEXPECT_EQ(j->j_committed_tid, first_tid);
  KEXPECT(tid_gt(h->h_transaction->t_id, first_tid));
  // 70 buffers on 60 credits: the transaction is charged the 10 extra,
  // and the caller's shortfall is reported.
  u64 overdraw_mark = ktest::log_mark();
  for (u32 i = 0; i < 70; ++i) log_block(d, h, 400 + i, i + 1);
  KEXPECT(strstr(ktest::log_since(overdraw_mark), "handle has no credits left") != nullptr);
  KEXPECT_EQ(h->h_credits_left, 0);
  KEXPECT_EQ(h->h_transaction->t_credits, 70);
  KEXPECT_EQ(jbd2_journal_extend(h, 1), 1);
  // The restart commits the 70 and carries the handle, still nested once,
  // into a fresh transaction with the new credits.
  u32 second_tid = h->h_transaction->t_id;
  KEXPECT_EQ(jbd2_journal_start(j, 0), h);
  KEXPECT_EQ(jbd2_journal_restart(h, 20), 0);
  KEXPECT_EQ(j->j_committed_tid, second_tid);
  KEXPECT(tid_gt(h->h_transaction->t_id, second_tid));
  KEXPECT_EQ(h->h_transaction->t_credits, 20);
  KEXPECT_EQ(h->h_nesting, 2);
  log_block(d, h, 500, 9);
  KEXPECT_EQ(jbd2_journal_extend(h, 30), 0);
  KEXPECT_EQ(h->h_credits_left, 49);
  KEXPECT_EQ(jbd2_journal_stop(h), 0);
  KEXPECT_EQ(jbd2_journal_stop(h), 0);
  // The third transaction never commits.
  crash(d, j);
  j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  KEXPECT(holds(d, 309, 9));
  KEXPECT(holds(d, 469, 70));
  KEXPECT(zero(d, 500));
  KEXPECT(strstr(ktest::log_since(mark), "log blocks") == nullptr);
  KEXPECT_EQ(jbd2_journal_destroy(j), 0);
}

// Two threads beside the test's driver: one locks the updates out while
// the driver holds a handle, one starts a handle meanwhile.
struct lockout_threads {
  jbd2_journal* j;
  bool locked, release, started, unlocked;
};
lockout_threads lockout;

int locker(void*) {
  jbd2_journal_lock_updates(lockout.j);
  __atomic_store_n(&lockout.locked, true, __ATOMIC_RELEASE);
  ktest::driver_wait([] { return __atomic_load_n(&lockout.release, __ATOMIC_ACQUIRE); });
  jbd2_journal_unlock_updates(lockout.j);
  __atomic_store_n(&lockout.unlocked, true, __ATOMIC_RELEASE);
  return 0;
}

// A handle keeps the caller's kind and line and when it was attached; a
// restart keeps the labels.
KTEST(jbd2_handles, a_handle_keeps_its_labels_and_start_time) {
  journal_disk d({});
  jbd2_journal* j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  u32 before = jiffies;
  jbd2_journal_handle* h = jbd2__journal_start(j, 4, GFP_NOFS, 3, 517);
  KASSERT(!IS_ERR(h));
  KEXPECT_EQ(h->h_kind, 3);
  KEXPECT_EQ(h->h_line, 517);
  KEXPECT(tid_geq(h->h_start_jiffies, before) && tid_geq(jiffies, h->h_start_jiffies));
  KEXPECT_EQ(jbd2__journal_restart(h, 2, GFP_NOFS), 0);
  KEXPECT_EQ(h->h_kind, 3);
  KEXPECT_EQ(h->h_requested_credits, 2);
  KEXPECT_EQ(jbd2_journal_stop(h), 0);
  KEXPECT_EQ(jbd2_journal_destroy(j), 0);
}

int starter(void*) {
  jbd2_journal_handle* h = jbd2_journal_start(lockout.j, 2);
  // Whether it started is checked against the lock-out by the driver.
  __atomic_store_n(&lockout.started, !IS_ERR(h), __ATOMIC_RELEASE);
  if (!IS_ERR(h)) jbd2_journal_stop(h);
  return 0;
}

bool seen(const bool& flag, int polls) {
  return ktest::driver_wait([&flag] { return __atomic_load_n(&flag, __ATOMIC_ACQUIRE); }, polls);
}

KTEST(jbd2_handles, locked_updates_drain_open_handles_and_hold_back_new_ones) {
  ktest::tasks_up();
  journal_disk d({});
  jbd2_journal* j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  lockout = {j, false, false, false, false};
  KASSERT(ktest::run_in_thread([&] {
    jbd2_journal_handle* h = jbd2_journal_start(j, 4);
    KASSERT(!IS_ERR(h));
    log_block(d, h, 300, 1);
    kthread_run(locker, nullptr, "zt_locker");
    // The locker waits for the open handle; it has already shut the door.
    KEXPECT_EQ(seen(lockout.locked, 50), false);
    KEXPECT_EQ(j->j_barrier_depth, 1);
    kthread_run(starter, nullptr, "zt_starter");
    KEXPECT_EQ(seen(lockout.started, 50), false);
    KEXPECT_EQ(jbd2_journal_stop(h), 0);
    KEXPECT_EQ(seen(lockout.locked, 10000), true);
    // Locked: the journal is quiet and the new handle still waits.
    KEXPECT_EQ(seen(lockout.started, 50), false);
    KEXPECT_EQ(j->j_running_transaction->t_open_handles, 0);
    __atomic_store_n(&lockout.release, true, __ATOMIC_RELEASE);
    KEXPECT_EQ(seen(lockout.unlocked, 10000), true);
    KEXPECT_EQ(seen(lockout.started, 10000), true);
    KEXPECT_EQ(j->j_barrier_depth, 0);
  }));
  // The block logged before the lock-out is committed as usual.
  KEXPECT_EQ(jbd2_journal_force_commit(j), 0);
  crash(d, j);
  j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  KEXPECT(holds(d, 300, 1));
  KEXPECT_EQ(jbd2_journal_destroy(j), 0);
}

// A commit callback that starts and stops a handle, as the eviction of an
// inode the commit lets go of does.
struct handle_in_commit {
  jbd2_commit_callback cb;
  jbd2_journal* j;
  int started;
};

void start_in_commit(jbd2_commit_callback* cb, bool) {
  auto* c = container_of(cb, handle_in_commit, cb);
  jbd2_journal_handle* h = jbd2_journal_start(c->j, 1);
  if (IS_ERR(h)) return;
  c->started++;
  jbd2_journal_stop(h);
}

// A task that locked updates out and flushes the journal waits for the
// commit; a handle started by that commit (in the commit thread, or in
// the task itself without one) goes ahead instead of waiting for the
// lock-out, which would never end.
KTEST(jbd2_handles, a_flush_under_locked_updates_lets_its_commit_start_handles) {
  ktest::tasks_up();
  const bool with_thread[] = {false, true};
  for (bool thread : with_thread) {
    journal_disk d({});
    jbd2_journal* j = d.journal();
    handle_in_commit hic{{}, j, 0};
    INIT_LIST_HEAD(&hic.cb.link);
    hic.cb.fn = start_in_commit;
    auto body = [&] {
      KASSERT_EQ(jbd2_journal_load(j), 0);
      KEXPECT_EQ(j->j_commit_task != nullptr, thread);
      jbd2_journal_handle* h = jbd2_journal_start(j, 2);
      KASSERT(!IS_ERR(h));
      log_block(d, h, 300, 1);
      jbd2_journal_add_callback(h, &hic.cb);
      KEXPECT_EQ(jbd2_journal_stop(h), 0);
      jbd2_journal_lock_updates(j);
      KEXPECT_EQ(jbd2_journal_flush(j), 0);
      jbd2_journal_unlock_updates(j);
      KEXPECT_EQ(hic.started, 1);
      // The flush left nothing behind: the log is empty.
      (void)KEXPECT(j->j_running_transaction == nullptr);
      (void)KEXPECT(!j->j_checkpoint_ring);
      KEXPECT_EQ(jbd2_journal_destroy(j), 0);
    };
    if (thread) KEXPECT(ktest::run_in_thread(body, 100000, ktest::tick_once));
    else body();
    KEXPECT(holds(d, 300, 1));
    d.power_cut();
    KEXPECT(holds(d, 300, 1));
  }
}

// Whether data holds the contents fill() gives for seed.
bool filled_with(const u8* data, u32 seed) {
  for (u32 i = 0; i < bs; ++i)
    if (data[i] != static_cast<u8>(seed * 7 + i)) return false;
  return true;
}

// The committed copy undo access keeps with the buffer, or none.
const u8* committed_copy(buffer_head* bh) {
  jbd2_journal_head* jh = jbd2_journal_grab_journal_head(bh);
  if (!jh) return nullptr;
  const u8* copy = jh->b_committed_data;
  jbd2_journal_put_journal_head(jh);
  return copy;
}

KTEST(jbd2_handles, undo_access_keeps_the_contents_from_before_the_transaction) {
  journal_disk d({});
  jbd2_journal* j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  jbd2_journal_handle* h = jbd2_journal_start(j, 4);
  KASSERT(!IS_ERR(h));
  log_block(d, h, 300, 1);
  KEXPECT_EQ(jbd2_journal_stop(h), 0);
  KEXPECT_EQ(jbd2_journal_force_commit(j), 0);

  h = jbd2_journal_start(j, 4);
  KASSERT(!IS_ERR(h));
  buffer_head* bh = __getblk(d.bdev, 300, bs);
  KEXPECT(committed_copy(bh) == nullptr);
  KEXPECT_EQ(jbd2_journal_get_undo_access(h, bh), 0);
  fill(bh, 2);
  // Asked again after the change, the copy stays the one from before it.
  KEXPECT_EQ(jbd2_journal_get_undo_access(h, bh), 0);
  const u8* before = committed_copy(bh);
  KASSERT(before != nullptr);
  KEXPECT(filled_with(before, 1));
  KEXPECT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
  // A buffer kept for undo cannot be thrown away.
  u64 mark = ktest::log_mark();
  get_bh(bh);
  KEXPECT_EQ(jbd2_journal_forget(h, bh), -EIO);
  KEXPECT(strstr(ktest::log_since(mark), "inconsistent data on disk") != nullptr);
  KEXPECT_EQ(jbd2_journal_stop(h), 0);
  KEXPECT_EQ(jbd2_journal_force_commit(j), 0);

  // Committed, the change is what the next transaction starts from.
  h = jbd2_journal_start(j, 4);
  KASSERT(!IS_ERR(h));
  KEXPECT(committed_copy(bh) == nullptr);
  KEXPECT_EQ(jbd2_journal_get_undo_access(h, bh), 0);
  const u8* next = committed_copy(bh);
  KEXPECT(next && filled_with(next, 2));
  jbd2_journal_abort(j, -EIO);
  KEXPECT_EQ(jbd2_journal_get_undo_access(h, bh), -EROFS);
  jbd2_journal_stop(h);
  brelse(bh);
  jbd2_journal_destroy(j);
}

// A task that commits the running transaction on request, as the commit
// thread does, while the driver still holds a handle in it.
struct commit_request {
  jbd2_journal* j;
  bool done;
  int err;
};
commit_request committer;

int commit_now(void*) {
  committer.err = jbd2_journal_force_commit(committer.j);
  __atomic_store_n(&committer.done, true, __ATOMIC_RELEASE);
  return 0;
}

// The commit logs a buffer only once the handles that change it have
// stopped, while the next transaction changes the live buffer: the log and
// the replay hold the committed contents whole, never a half-made change
// or one of the next transaction.
KTEST(jbd2_handles, a_commit_logs_its_frozen_copy_while_the_next_transaction_changes_the_buffer) {
  ktest::tasks_up();
  journal_disk d({});
  jbd2_journal* j = d.journal();
  committer = {j, false, 0};
  KASSERT(ktest::run_in_thread([&] {
    KASSERT_EQ(jbd2_journal_load(j), 0);
    buffer_head* bh = __getblk(d.bdev, 300, bs);
    lock_buffer(bh);
    memset(bh->b_data, 0, bs);
    set_buffer_uptodate(bh);
    unlock_buffer(bh);
    u8 whole[bs];
    for (u32 i = 0; i < bs; ++i) whole[i] = static_cast<u8>(2 * 7 + i);
    jbd2_journal_handle* h = jbd2_journal_start(j, 2);
    KASSERT(!IS_ERR(h));
    KEXPECT_EQ(jbd2_journal_get_write_access(h, bh), 0);
    memcpy(bh->b_data, whole, bs / 2);
    // The commit asked for meanwhile waits for the handle to stop.
    kthread_run(commit_now, nullptr, "zt_commit");
    jbd2_transaction* t = h->h_transaction;
    (void)KEXPECT(ktest::driver_wait([t] { return __atomic_load_n(&t->t_phase, __ATOMIC_ACQUIRE) == phase_locked; }, 10000));
    KEXPECT_EQ(seen(committer.done, 50), false);
    memcpy(bh->b_data + bs / 2, whole + bs / 2, bs / 2);
    KEXPECT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
    KEXPECT_EQ(jbd2_journal_stop(h), 0);
    // The next handle joins while the commit may still be writing the
    // buffer's log copy: its access waits for that write, or freezes a
    // copy for the log. Dirt of write-back becomes the journal's.
    h = jbd2_journal_start(j, 2);
    KASSERT(!IS_ERR(h));
    mark_buffer_dirty(bh);
    KEXPECT_EQ(jbd2_journal_get_write_access(h, bh), 0);
    (void)KEXPECT(!buffer_dirty(bh) && buffer_jbddirty(bh));
    fill(bh, 3);
    KEXPECT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
    KEXPECT_EQ(jbd2_journal_stop(h), 0);
    KEXPECT_EQ(seen(committer.done, 10000), true);
    KEXPECT_EQ(committer.err, 0);
    brelse(bh);
  }));
  // The log holds the committed contents, nothing of the next change.
  bool logged = false, leaked = false;
  for (u32 b = 1; b < jlen; ++b) {
    logged = logged || filled_with(d.log(b), 2);
    leaked = leaked || filled_with(d.log(b), 3);
  }
  KEXPECT(logged);
  KEXPECT(!leaked);
  // Cut before the next transaction commits: the replay brings back the
  // committed contents.
  crash(d, j);
  j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  KEXPECT(holds(d, 300, 2));
  KEXPECT_EQ(jbd2_journal_destroy(j), 0);
}

}  // namespace
}  // namespace zelvo
