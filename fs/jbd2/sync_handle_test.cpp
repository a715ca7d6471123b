// Synchronous handles and restarts with the commit thread running: a
// synchronous stop by a task that did not stop the last one waits about a
// commit's time (kept within the batching bounds) before it asks for the
// commit and waits for it; the same task's next one does not wait. A
// restart hands the transaction it leaves to the commit thread.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/timekeeping.h>

#include "../../kernel/ktest_tasks.h"
#include "../../kernel/time/posix_timers_ktest.h"
#include "ktest_jbd2.h"

namespace zelvo {
namespace {

using namespace jbd2_test;

u64 now_ns() { return static_cast<u64>(ktime_to_ns(ktime_get())); }

// Stops a synchronous handle that logged block nr; the stop's result and
// the nanoseconds it took.
int sync_stop(journal_disk& d, jbd2_journal* j, u32 nr, u32 seed, u64* took, u32* tid) {
  jbd2_journal_handle* h = jbd2_journal_start(j, 2);
  if (!KEXPECT(!IS_ERR(h))) return -EINVAL;
  log_block(d, h, nr, seed);
  *tid = h->h_transaction->t_id;
  h->h_sync = true;
  u64 start = now_ns();
  int err = jbd2_journal_stop(h);
  *took = now_ns() - start;
  return err;
}

KTEST(jbd2_sync_handles, stop_waits_within_the_batching_bounds_then_commits) {
  // The clock moves one millisecond per round of the test.
  ktest::timers_fixture timers;
  journal_disk d({});
  jbd2_journal* j = d.journal();
  constexpr u64 ms = 1000000;
  struct {
    u32 min_us, max_us;
    u64 avg_ns;
    u64 least_ns, below_ns;  // the stop takes at least least_ns and less than below_ns
  } cases[] = {
      {40000, 80000, 0, 40 * ms, 80 * ms},          // the average below the lower bound
      {0, 40000, 10000 * ms, 40 * ms, 80 * ms},     // and above the upper bound
      {0, 80000, 40 * ms, 40 * ms, 80 * ms},        // within them
      {0, 0, 10000 * ms, 0, 20 * ms},               // max_batch_time=0: no wait
  };
  KASSERT(ktest::run_in_thread(
      [&] {
        KASSERT_EQ(jbd2_journal_load(j), 0);
        u32 seed = 1;
        for (auto& c : cases) {
          j->j_min_batch_us = c.min_us;
          j->j_max_batch_us = c.max_us;
          // Another task stopped the last synchronous handle.
          j->j_last_sync_pid = 0;
          j->j_avg_commit_ns = c.avg_ns;
          u64 took;
          u32 tid;
          KEXPECT_EQ(sync_stop(d, j, 300 + seed, seed, &took, &tid), 0);
          if (!KEXPECT(took >= c.least_ns && took < c.below_ns))
            printk(KERN_ERR "sync stop took %llu ns, bounds %u-%u us\n", static_cast<unsigned long long>(took),
                   c.min_us, c.max_us);
          // The stop returns with its transaction committed.
          KEXPECT_EQ(j->j_committed_tid, tid);
          KEXPECT_EQ(j->j_last_sync_pid, get_current()->pid);
          // The same task's next synchronous stop goes straight to the commit.
          j->j_avg_commit_ns = c.avg_ns;
          ++seed;
          KEXPECT_EQ(sync_stop(d, j, 300 + seed, seed, &took, &tid), 0);
          (void)KEXPECT(took < 20 * ms);
          KEXPECT_EQ(j->j_committed_tid, tid);
          ++seed;
        }
        crash(d, j);
      },
      1000000, ktest::one_ms));
  j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  for (u32 seed = 1; seed <= 2 * sizeof cases / sizeof cases[0]; ++seed) KEXPECT(holds(d, 300 + seed, seed));
  KEXPECT_EQ(jbd2_journal_destroy(j), 0);
}

KTEST(jbd2_sync_handles, restart_hands_the_transaction_to_the_commit_thread) {
  ktest::tasks_up();
  journal_disk d({});
  jbd2_journal* j = d.journal();
  KASSERT(ktest::run_in_thread(
      [&] {
        KASSERT_EQ(jbd2_journal_load(j), 0);
        u32 max = j->j_max_credits;
        jbd2_journal_handle* h = jbd2_journal_start(j, 10);
        KASSERT(!IS_ERR(h));
        log_block(d, h, 300, 1);
        u32 first = h->h_transaction->t_id;
        // Room enough: the handle may join the same transaction again, but
        // its commit is asked for all the same, and the thread commits it
        // once the handle stops.
        KEXPECT_EQ(jbd2_journal_restart(h, 4), 0);
        KEXPECT_EQ(j->j_requested_tid, first);
        u32 second = h->h_transaction->t_id;
        log_block(d, h, 301, 2);
        KEXPECT_EQ(jbd2_journal_stop(h), 0);
        KEXPECT_EQ(jbd2_complete_transaction(j, second), 0);

        // No room: the restart waits for the thread to take the old
        // transaction and lands in a fresh one with the new credits.
        h = jbd2_journal_start(j, static_cast<int>(max) - 1);
        KASSERT(!IS_ERR(h));
        for (u32 i = 0; i < 20; ++i) log_block(d, h, 400 + i, i + 3);
        u32 full = h->h_transaction->t_id;
        KEXPECT_EQ(jbd2_journal_restart(h, static_cast<int>(max) - 1), 0);
        (void)KEXPECT(tid_gt(h->h_transaction->t_id, full));
        KEXPECT_EQ(h->h_transaction->t_credits, static_cast<int>(max) - 1);
        log_block(d, h, 500, 30);
        KEXPECT_EQ(jbd2_journal_stop(h), 0);
        KEXPECT_EQ(jbd2_complete_transaction(j, full), 0);
        // Every commit came from the thread, on request.
        KEXPECT_EQ(j->j_run_stats.rs_requested, j->j_run_stats.rs_transactions);
        crash(d, j);
      },
      1000000, ktest::tick_once));
  j = d.journal();
  KASSERT_EQ(jbd2_journal_load(j), 0);
  KEXPECT(holds(d, 300, 1));
  KEXPECT(holds(d, 301, 2));
  for (u32 i = 0; i < 20; ++i) KEXPECT(holds(d, 400 + i, i + 3));
  KEXPECT(zero(d, 500));
  KEXPECT_EQ(jbd2_journal_destroy(j), 0);
}

}  // namespace
}  // namespace zelvo
