// Ordered-data records: which transaction holds a file's record as
// handles file it and commits finish, release waiting for a commit that
// writes the file, and the file system's device flushed before the commit
// record when ordered data went there and the log lives elsewhere.
#include <zelvo/buffer_head.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/kthread.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/wait.h>

#include "../../kernel/ktest_tasks.h"
#include "ktest_jbd2.h"

namespace zelvo {
namespace {

using namespace jbd2_test;

// A file with no cached pages: the commit has nothing of it to write.
struct bare_file {
  inode* ino = static_cast<inode*>(kzalloc(sizeof(inode), GFP_KERNEL));
  jbd2_inode record{};
  bare_file() {
    ino->i_mapping = &ino->i_data;
    jbd2_journal_init_jbd_inode(&record, ino);
  }
  ~bare_file() { kfree(ino); }
};

// A transaction and a handle on it, standing for the committing and the
// running one without a commit in between.
struct fake_transaction {
  jbd2_transaction t{};
  jbd2_journal_handle h{};
  explicit fake_transaction(jbd2_journal* j) {
    t.t_owner_journal = j;
    INIT_LIST_HEAD(&t.t_ordered_inodes);
    h.h_transaction = &t;
  }
  u32 ordered() const {
    u32 n = 0;
    for (const list_head* p = t.t_ordered_inodes.next; p != &t.t_ordered_inodes; p = p->next) ++n;
    return n;
  }
};

KTEST(jbd2_ordered, a_record_follows_the_transactions_that_file_it) {
  ktest::tasks_up();
  journal_disk d({});
  jbd2_journal* j = d.journal();
  KASSERT(j != nullptr);
  KASSERT(ktest::run_in_thread([j] { KASSERT_EQ(jbd2_journal_load(j), 0); }));
  bare_file f;
  fake_transaction committing(j), running(j);
  // Filed twice by one transaction: on its list once.
  KEXPECT_EQ(jbd2_journal_file_inode(&committing.h, &f.record), 0);
  KEXPECT_EQ(jbd2_journal_file_inode(&committing.h, &f.record), 0);
  KEXPECT(f.record.i_transaction == &committing.t);
  KEXPECT_EQ(committing.ordered(), 1u);
  KEXPECT_EQ(committing.t.t_needs_fs_flush, 1);
  // The running transaction files it while the committing one holds it:
  // it waits as the next one, on no second list.
  KEXPECT_EQ(jbd2_journal_file_inode(&running.h, &f.record), 0);
  KEXPECT_EQ(jbd2_journal_file_inode(&running.h, &f.record), 0);
  KEXPECT(f.record.i_transaction == &committing.t);
  KEXPECT(f.record.i_next_transaction == &running.t);
  KEXPECT_EQ(running.ordered(), 0u);
  KEXPECT_EQ(running.t.t_needs_fs_flush, 1);
  // The commit done, the record moves on to the running transaction...
  jbd2_release_ordered_inodes(j, &committing.t);
  KEXPECT(f.record.i_transaction == &running.t);
  KEXPECT(f.record.i_next_transaction == nullptr);
  KEXPECT_EQ(committing.ordered(), 0u);
  KEXPECT_EQ(running.ordered(), 1u);
  // ... and after that one's commit it is on none.
  jbd2_release_ordered_inodes(j, &running.t);
  KEXPECT(f.record.i_transaction == nullptr);
  KEXPECT_EQ(running.ordered(), 0u);
  // Released while filed: off the transaction's list.
  KEXPECT_EQ(jbd2_journal_file_inode(&committing.h, &f.record), 0);
  jbd2_journal_release_jbd_inode(j, &f.record);
  KEXPECT(f.record.i_transaction == nullptr);
  KEXPECT_EQ(committing.ordered(), 0u);
  // An aborted handle files nothing.
  running.h.h_aborted = true;
  KEXPECT_EQ(jbd2_journal_file_inode(&running.h, &f.record), -EIO);
  KEXPECT(f.record.i_transaction == nullptr);
  // Nothing holds it that a truncation would have to write out first.
  KEXPECT_EQ(jbd2_journal_begin_ordered_truncate(j, &f.record, 0), 0);
  KEXPECT_EQ(jbd2_journal_destroy(j), 0);
}

struct releaser {
  jbd2_journal* j;
  jbd2_inode* record;
  bool done;
};
releaser rel;

int release_now(void*) {
  jbd2_journal_release_jbd_inode(rel.j, rel.record);
  __atomic_store_n(&rel.done, true, __ATOMIC_RELEASE);
  return 0;
}

bool released(int polls) {
  return ktest::driver_wait([] { return __atomic_load_n(&rel.done, __ATOMIC_ACQUIRE); }, polls);
}

// The record may only go (and its inode with it) once the commit is done
// with the file's pages.
KTEST(jbd2_ordered, release_waits_for_the_commit_writing_the_file) {
  ktest::tasks_up();
  journal_disk d({});
  jbd2_journal* j = d.journal();
  KASSERT(j != nullptr);
  KASSERT(ktest::run_in_thread([j] { KASSERT_EQ(jbd2_journal_load(j), 0); }));
  bare_file f;
  fake_transaction committing(j);
  KEXPECT_EQ(jbd2_journal_file_inode(&committing.h, &f.record), 0);
  __atomic_fetch_or(&f.record.i_flags, 1u << jbd2_inode_commit_running, __ATOMIC_SEQ_CST);
  rel = {j, &f.record, false};
  kthread_run(release_now, nullptr, "zt_release");
  KEXPECT_EQ(released(50), false);
  KEXPECT_EQ(committing.ordered(), 1u);
  spin_lock(&j->j_list_spinlock);
  __atomic_fetch_and(&f.record.i_flags, ~(1u << jbd2_inode_commit_running), __ATOMIC_SEQ_CST);
  wake_up_bit(&f.record.i_flags, jbd2_inode_commit_running);
  spin_unlock(&j->j_list_spinlock);
  KEXPECT_EQ(released(10000), true);
  KEXPECT(f.record.i_transaction == nullptr);
  KEXPECT_EQ(committing.ordered(), 0u);
  KEXPECT_EQ(jbd2_journal_destroy(j), 0);
}

// Block 500 of the file system's device written behind the journal, then a
// commit with or without ordered data. The log is on its own device, so
// only the commit that had ordered data flushes the file system's cache;
// one that does not tells a data sync to flush it itself.
KTEST(jbd2_ordered, ordered_data_flushes_the_file_system_device_before_the_commit) {
  ktest::tasks_up();
  static const bool cases[] = {true, false};
  for (bool ordered : cases) {
    journal_disk d({});
    jbd2_journal* j = d.journal();
    bare_file f;
    int barrier_promised = -1;
    KASSERT(ktest::run_in_thread([&] {
      KASSERT_EQ(jbd2_journal_load(j), 0);
      j->j_status |= jflag_barrier;
      buffer_head* bh = __getblk(d.bdev, 500, bs);
      lock_buffer(bh);
      fill(bh, 9);
      set_buffer_uptodate(bh);
      unlock_buffer(bh);
      mark_buffer_dirty(bh);
      KEXPECT_EQ(sync_dirty_buffer(bh), 0);
      brelse(bh);
      jbd2_journal_handle* h = jbd2_journal_start(j, 2);
      KASSERT(!IS_ERR(h));
      log_block(d, h, 300, 1);
      if (ordered) KEXPECT_EQ(jbd2_journal_file_inode(h, &f.record), 0);
      u32 tid = h->h_transaction->t_id;
      KEXPECT_EQ(jbd2_journal_stop(h), 0);
      barrier_promised = jbd2_trans_will_send_data_barrier(j, tid);
      KEXPECT_EQ(jbd2_journal_force_commit(j), 0);
      jbd2_journal_release_jbd_inode(j, &f.record);
    }));
    KEXPECT_EQ(barrier_promised, ordered ? 1 : 0);
    bool durable = true;
    for (u32 i = 0; i < bs; ++i) durable = durable && d.media(500)[i] == static_cast<u8>(9 * 7 + i);
    KEXPECT_EQ(durable, ordered);
    crash(d, j);
  }
}

}  // namespace
}  // namespace zelvo
