// adjtimex and the NTP state: the start values, the adjtime slew, limits
// on frequency, time constant and tick, the leap-second machine, and the
// rights adjustments need.
#include "ntp_internal.h"
#include "posix_timers_ktest.h"

#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/moduleparam.h>

namespace zelvo {
namespace {

using namespace ktest;

timex request(u32 modes) {
  timex tx;
  memset(&tx, 0, sizeof tx);
  tx.modes = modes;
  return tx;
}

// Back to the start values that other tests expect of timekeeping.
void ntp_back_to_start() {
  timex tx = request(ADJ_STATUS | ADJ_FREQUENCY | ADJ_TICK | ADJ_TIMECONST | ADJ_MICRO);
  tx.status = STA_UNSYNC;
  tx.tick = USER_TICK_USEC;
  tx.constant = -2;  // + 4 in microsecond mode: 2
  ntp_adjtimex(&tx);
  ntp_clear();
}

constexpr u64 ONE_MS = static_cast<u64>(NSEC_PER_MSEC) << 32;

KTEST(ntp, start_values) {
  timers_fixture fixture;
  ntp_back_to_start();
  KEXPECT_EQ(ntp_tick_length(), ONE_MS);
  timex tx = request(0);
  KEXPECT_EQ(ntp_adjtimex(&tx), TIME_ERROR);
  KEXPECT_EQ(tx.status, STA_UNSYNC);
  KEXPECT_EQ(tx.constant, 2);
  KEXPECT_EQ(tx.maxerror, 16000000);
  KEXPECT_EQ(tx.esterror, 16000000);
  KEXPECT_EQ(tx.tolerance, 32768000);
  KEXPECT_EQ(tx.precision, 1);
  KEXPECT_EQ(tx.tick, 10000);
  KEXPECT_EQ(tx.freq, 0);
}

KTEST(ntp, adjtime_slews_at_most_500_us_per_second) {
  timers_fixture fixture;
  ntp_back_to_start();
  timex tx = request(ADJ_OFFSET_SINGLESHOT);
  tx.offset = 1200;
  KEXPECT_EQ(ntp_adjtimex(&tx), TIME_ERROR);
  KEXPECT_EQ(tx.offset, 0);  // none was under way
  u64 extra[3];
  for (u64& e : extra) {
    second_overflow(1);
    e = ntp_tick_length() - ONE_MS;
  }
  KEXPECT_EQ(extra[0], 500ull << 32);  // 500 ns per tick, 500 us per second
  KEXPECT_EQ(extra[1], 500ull << 32);
  KEXPECT_EQ(extra[2], 200ull << 32);
  second_overflow(1);
  KEXPECT_EQ(ntp_tick_length(), ONE_MS);

  tx = request(ADJ_OFFSET_SINGLESHOT);
  tx.offset = -700;
  ntp_adjtimex(&tx);
  second_overflow(1);
  // Reading what is left needs no right to set the time.
  change_creds([](cred* c) { cap_lower(c->cap_effective, CAP_SYS_TIME); });
  tx = request(ADJ_OFFSET_SS_READ);
  KEXPECT_EQ(ntp_adjtimex(&tx), TIME_ERROR);
  KEXPECT_EQ(tx.offset, -200);
  tx = request(ADJ_OFFSET_SINGLESHOT);
  KEXPECT_EQ(ntp_adjtimex(&tx), -EPERM);
  tx = request(ADJ_FREQUENCY);
  KEXPECT_EQ(ntp_adjtimex(&tx), -EPERM);
  change_creds([](cred* c) { cap_raise(c->cap_effective, CAP_SYS_TIME); });
  tx = request(ADJ_ADJTIME | ADJ_FREQUENCY);  // single-shot without the offset bit
  KEXPECT_EQ(ntp_adjtimex(&tx), -EINVAL);
  ntp_back_to_start();
}

KTEST(ntp, settings_are_clamped_or_refused) {
  timers_fixture fixture;
  ntp_back_to_start();
  timex tx = request(ADJ_FREQUENCY);
  tx.freq = 600 * 65536;
  ntp_adjtimex(&tx);
  KEXPECT_EQ(tx.freq, 500 * 65536);

  tx = request(ADJ_TIMECONST);
  tx.constant = 8;
  ntp_adjtimex(&tx);
  KEXPECT_EQ(tx.constant, 10);
  tx = request(ADJ_TIMECONST | ADJ_NANO);
  tx.constant = 8;
  ntp_adjtimex(&tx);
  KEXPECT_EQ(tx.constant, 8);
  KEXPECT_EQ(tx.status & STA_NANO, STA_NANO);

  tx = request(ADJ_TICK);
  tx.tick = 8999;
  KEXPECT_EQ(ntp_adjtimex(&tx), -EINVAL);
  tx = request(ADJ_FREQUENCY);  // freq 0
  ntp_adjtimex(&tx);
  tx = request(ADJ_TICK);
  tx.tick = 11000;
  KEXPECT_EQ(ntp_adjtimex(&tx), TIME_ERROR);
  KEXPECT_EQ(ntp_tick_length(), 1100000ull << 32);
  KEXPECT_EQ(tick_nsec, 1100000u);
  ntp_back_to_start();
  KEXPECT_EQ(ntp_tick_length(), ONE_MS);
}

KTEST(ntp, inserted_leap_second) {
  timers_fixture fixture;
  ntp_back_to_start();
  timex tx = request(ADJ_STATUS | ADJ_TAI | ADJ_MAXERROR);
  tx.status = STA_INS;
  tx.constant = 35;
  tx.maxerror = 1000;  // else the growing error bound unsynchronises the clock
  KEXPECT_EQ(ntp_adjtimex(&tx), TIME_OK);  // STA_UNSYNC cleared: synchronised
  constexpr u64 MIDNIGHT = 86400ull * 16000;
  KEXPECT_EQ(second_overflow(MIDNIGHT - 2), 0);  // OK to INS
  KEXPECT_EQ(second_overflow(MIDNIGHT - 1), 0);
  KEXPECT_EQ(second_overflow(MIDNIGHT), -1);  // the clock repeats this second
  tx = request(0);
  KEXPECT_EQ(ntp_adjtimex(&tx), TIME_OOP);
  KEXPECT_EQ(tx.tai, 36);
  KEXPECT_EQ(second_overflow(MIDNIGHT + 1), 0);
  KEXPECT_EQ(ntp_adjtimex(&tx), TIME_WAIT);
  tx = request(ADJ_STATUS);
  ntp_adjtimex(&tx);
  second_overflow(MIDNIGHT + 2);
  tx = request(0);
  KEXPECT_EQ(ntp_adjtimex(&tx), TIME_OK);
  ntp_back_to_start();
}

void boot_option(const char* text) {
  static char line[64];
  strlcpy(line, text, sizeof line);
  parse_args("Booting kernel", line, builtin_params_start(), builtin_params_count(), -1, -1, unknown_bootoption);
}

KTEST(ntp, boot_option_lengthens_each_second) {
  timers_fixture fixture;
  boot_option("ntp_tick_adj=100");
  ntp_back_to_start();
  KEXPECT_EQ(ntp_tick_length(), (1000000100ull << 32) / 1000);
  boot_option("ntp_tick_adj=0x0");
  ntp_back_to_start();
  KEXPECT_EQ(ntp_tick_length(), ONE_MS);
}

}  // namespace
}  // namespace zelvo
