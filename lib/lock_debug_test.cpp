// Dropping references under a lock, fatal-report bracketing and turning lock
// debugging off.
#include <zelvo/console.h>
#include <zelvo/printk.h>
#include <zelvo/debug_locks.h>
#include <zelvo/dec_and_lock.h>
#include <zelvo/ktest.h>
#include <asm/ktest_llsc.h>
#include <zelvo/oops.h>
#include <asm/cpu-info.h>

namespace zelvo {
namespace {

KTEST(dec_and_lock, above_one_never_takes_the_lock) {
  ktest::with_both_atomic_paths([] {
    atomic_t count{5};
    spinlock lock{};
    KEXPECT_EQ(_atomic_dec_and_lock(&count, &lock), 0);
    KEXPECT_EQ(atomic_read(&count), 4);
    KEXPECT_EQ(lock.slock, 0u);  // no ticket was ever taken
  });
}

KTEST(dec_and_lock, reaching_zero_returns_with_the_lock_held) {
  ktest::with_both_atomic_paths([] {
    atomic_t count{1};
    spinlock lock{};
    KEXPECT_EQ(_atomic_dec_and_lock(&count, &lock), 1);
    KEXPECT_EQ(atomic_read(&count), 0);
    KEXPECT(spin_is_locked(&lock));
    spin_unlock(&lock);
    KEXPECT(!spin_is_locked(&lock));
  });
}

KTEST(bust_spinlocks, nests) {
  int saved = oops_in_progress;
  oops_in_progress = 0;
  bust_spinlocks(1);
  bust_spinlocks(1);
  KEXPECT_EQ(oops_in_progress, 2);
  bust_spinlocks(0);
  KEXPECT_EQ(oops_in_progress, 1);
  bust_spinlocks(0);
  KEXPECT_EQ(oops_in_progress, 0);
  oops_in_progress = saved;
}

// Restores the lock-debugging and console state a test changed.
struct debug_state_guard {
  int locks = debug_locks, silent = debug_locks_silent, level = console_loglevel;
  ~debug_state_guard() {
    debug_locks = locks;
    debug_locks_silent = silent;
    console_loglevel = level;
  }
};

KTEST(debug_locks, off_once_and_console_verbose) {
  debug_state_guard guard;
  struct {
    int silent, level, result, level_after;
  } cases[] = {
      {0, 7, 1, 15},
      {0, 0, 1, 0},  // silenced consoles stay silent
      {1, 7, 0, 7},  // silent: the console is left alone
  };
  for (auto& c : cases) {
    debug_locks = 1;
    debug_locks_silent = c.silent;
    console_loglevel = c.level;
    KEXPECT_EQ(debug_locks_off(), c.result);
    KEXPECT_EQ(debug_locks, 0);
    KEXPECT_EQ(console_loglevel, c.level_after);
  }
  debug_locks_silent = 0;
  console_loglevel = 7;
  KEXPECT_EQ(debug_locks_off(), 0);  // already off
  KEXPECT_EQ(console_loglevel, 7);
}

}  // namespace
}  // namespace zelvo
