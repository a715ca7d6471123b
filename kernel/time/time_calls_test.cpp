// The time-of-day, sysinfo and nanosleep calls, run by a MIPS program on a
// clock that moves one millisecond per round of the test.
#include <zelvo/ktest.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>
#include <zelvo/time.h>

#include "posix_timers_ktest.h"
#include "../../fs/ktest_user.h"

namespace zelvo {
namespace {

void one_ms() { ktest::ticks(1); }

struct clocked_programs {
  ktest::timers_fixture timers;
  ktest::exec_env env;
  clocked_programs() { env.round = one_ms; }
};

KTEST(time_calls, time_of_day_zone_warp_and_the_right_to_set_the_clock) {
  clocked_programs p;
  ktest::program_run run(p.env, "core_time", "tod");
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(run.status, 0);
  KEXPECT_EQ(persistent_clock_is_local, 1);
  KEXPECT_EQ(sys_tz.tz_minuteswest, 0);
  persistent_clock_is_local = 0;
}

KTEST(time_calls, sysinfo_reports_bytes_with_unit_one) {
  clocked_programs p;
  ktest::program_run run(p.env, "core_time", "sysinfo");
  KEXPECT(run.ended);
  char expected[64];
  snprintf(expected, sizeof expected, "ram %u\n", static_cast<u32>(totalram_pages * PAGE_SIZE));
  KEXPECT_STREQ(run.output(), expected);
  KEXPECT_EQ(run.status, 0);
}

KTEST(time_calls, nanosleep_errors_interruption_and_restart) {
  clocked_programs p;
  ktest::program_run run(p.env, "core_time", "sleep");
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace zelvo
