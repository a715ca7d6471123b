// Test support for TCP between MIPS programs: the millisecond rounds the
// programs run in, the clock fixture that lets TCP's timers come due, and
// a program run that expects "CASE: ok".
#pragma once

#include <zelvo/kernel.h>
#include <zelvo/ktest.h>

#include "../../fs/ktest_user.h"
#include "../../kernel/time/posix_timers_ktest.h"

namespace zelvo::ktest {

// The test clock of the programs' sleeps. Earlier tests may have put the
// jiffies back behind the timer wheel; they are moved up to it, so that the
// timers armed here come due when they should. The jiffies stay where the
// test leaves them.
struct tcp_clock {
  tcp_clock() {
    ktest::timers_up();
    tvec_base* base = tvec_base_of(smp_processor_id());
    if (static_cast<s32>(base->timer_jiffies - jiffies) > 0) jiffies_64 = jiffies_64 + (base->timer_jiffies - jiffies);
  }
  ~tcp_clock() {
    timekeeping_init();
    ktest::flush_reaped();
  }
};

template <typename... Args>
void run_program(const char* program, const char* name, Args... args) {
  ktest::exec_env env;
  env.round = one_ms;
  ktest::program_run run(env, program, name, args...);
  char expected[64];
  snprintf(expected, sizeof expected, "%s: ok\n", name);
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), expected);
  KEXPECT_EQ(run.status, 0);
}

}  // namespace zelvo::ktest
