// Grace periods with both CPUs up and ticking: a run of normal ones and a run of
// expedited ones, each timed on the board's Count register. The figures go
// to the log and to the file "rcu_gp_timing" of the runner's output
// directory, where the RCU benchmark (tools/bench) reads them; the test
// itself only checks that every grace period completed.
#include "../sched/ktest_cpu1.h"
#include "tree.h"

#include <asm/mipsregs.h>
#include <asm/tick_ktest.h>
#include <asm/time.h>

#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/printk.h>

namespace zelvo {
namespace {

using ktest::run_in_thread;

constexpr u32 GRACE_PERIODS = 20;

// Count ticks per grace period of sync, over GRACE_PERIODS of them.
template <typename Sync> u32 count_per_grace_period(Sync sync) {
  u32 start = read_c0_count();
  for (u32 i = 0; i < GRACE_PERIODS; ++i) sync();
  return (read_c0_count() - start) / GRACE_PERIODS;
}

// Measured as after start-up: the periodic tick runs on both CPUs and the
// grace-period threads drive normal grace periods, which end once each CPU
// has passed a quiescent state that a tick noticed; expedited ones force
// those states at once.
KTEST(rcu_gp_timing, normal_and_expedited_grace_periods_on_both_cpus) {
  ktest::stoppers_up();  // timekeeping and the high-resolution timers, which the tick runs
  KASSERT(ktest::with_tick([] {
    ktest::with_stopping_cpu1([] {
      KASSERT(run_in_thread([] {
        ktest::with_gp_threads([] {
          rcu_state* rsp = &rcu_sched_state;
          u32 batches = rcu_batches_completed();
          u32 normal = count_per_grace_period(synchronize_sched);
          (void)KEXPECT(rcu_batches_completed() - batches >= GRACE_PERIODS);
          u32 done = static_cast<u32>(atomic_read(&rsp->expedited_completed));
          u32 expedited = count_per_grace_period(synchronize_sched_expedited);
          (void)KEXPECT_EQ(static_cast<u32>(atomic_read(&rsp->expedited_completed)) - done, GRACE_PERIODS);
          static char line[96];
          int n = snprintf(line, sizeof(line), "rcu_gp_timing: count_hz %u normal %u expedited %u\n",
                           mips_hpt_frequency, normal, expedited);
          printk("%s", line);
          zs_ktest_save_file("rcu_gp_timing", reinterpret_cast<const u8*>(line), static_cast<u32>(n));
        });
      }));
    });
  }));
}

}  // namespace
}  // namespace zelvo
