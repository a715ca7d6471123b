// The commit thread: a journal loaded by a task that may sleep gets its
// "jbd2/<device>" thread, which commits what is requested (once per
// transaction), and on its own the running transaction whose commit
// interval has run out; waiters sleep until it is done, and destroying the
// journal stops the thread. What it committed survives a power cut.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>

#include "../../kernel/ktest_tasks.h"
#include "ktest_jbd2.h"

namespace zelvo {
namespace {

using namespace jbd2_test;

// Starts a transaction holding block nr with contents from seed; its ID.
u32 running_with(journal_disk& d, jbd2_journal* j, u32 nr, u32 seed) {
  jbd2_journal_handle* h = jbd2_journal_start(j, 2);
  if (!KEXPECT(!IS_ERR(h))) return 0;
  log_block(d, h, nr, seed);
  u32 tid = h->h_transaction->t_id;
  KEXPECT_EQ(jbd2_journal_stop(h), 0);
  return tid;
}

KTEST(jbd2_commit_thread, commits_requests_and_expired_transactions) {
  ktest::tasks_up();
  journal_disk d({});
  jbd2_journal* j = d.journal();
  KASSERT(ktest::run_in_thread(
      [&] {
        KASSERT_EQ(jbd2_journal_load(j), 0);
        task_struct* thread = j->j_commit_task;
        KASSERT(thread != nullptr);
        char name[TASK_COMM_LEN];
        snprintf(name, sizeof name, "jbd2/%s", j->j_dev_name);
        (void)KEXPECT_STREQ(thread->comm, name);

        // A request wakes the thread; asking twice asks once.
        u32 tid = running_with(d, j, 300, 1);
        KEXPECT_EQ(jbd2_log_start_commit(j, tid), 1);
        KEXPECT_EQ(jbd2_log_start_commit(j, tid), 0);
        KEXPECT_EQ(jbd2_log_wait_commit(j, tid), 0);
        KEXPECT_EQ(j->j_committed_tid, tid);
        (void)KEXPECT(j->j_running_transaction == nullptr);
        // Already committed: nothing to wait for.
        KEXPECT_EQ(jbd2_complete_transaction(j, tid), 0);

        // A running transaction past its interval is committed unasked.
        jbd2_journal_set_commit_interval(j, 20);
        tid = running_with(d, j, 301, 2);
        schedule_timeout_uninterruptible(60);
        KEXPECT_EQ(j->j_committed_tid, tid);
        KEXPECT_EQ(j->j_run_stats.rs_requested, 1u);

        // Forcing a commit waits for the thread's commit of it.
        tid = running_with(d, j, 302, 3);
        KEXPECT_EQ(jbd2_journal_force_commit(j), 0);
        KEXPECT_EQ(j->j_committed_tid, tid);
        KEXPECT_EQ(jbd2_journal_force_commit_nested(j), 0);
        // Stopped (as destroying the journal does), the thread is gone
        // and waiters commit in their own context.
        jbd2_journal_kill_thread(j);
        (void)KEXPECT(j->j_commit_task == nullptr);
        tid = running_with(d, j, 303, 4);
        KEXPECT_EQ(jbd2_journal_force_commit(j), 0);
        KEXPECT_EQ(j->j_committed_tid, tid);
        crash(d, j);
      },
      100000, ktest::tick_once));
  // Its commits replay. Loaded by the test itself, a CPU's idle task that
  // must not sleep, the journal has no thread: commits run in the caller.
  j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  KEXPECT(j->j_commit_task == nullptr);
  KEXPECT(holds(d, 300, 1));
  KEXPECT(holds(d, 301, 2));
  KEXPECT(holds(d, 302, 3));
  KEXPECT(holds(d, 303, 4));
  KEXPECT_EQ(jbd2_journal_destroy(j), 0);
}

}  // namespace
}  // namespace zelvo
