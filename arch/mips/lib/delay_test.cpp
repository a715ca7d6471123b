// Delay loops: the loop counts, and the time they spend on the board's clock
// (Count runs at half the CPU clock; a loop turn is about two cycles).
#include <asm/cpu-info.h>
#include <asm/delay.h>
#include <asm/mipsregs.h>
#include <zelvo/ktest.h>

namespace zelvo {
namespace {

KTEST(delay, loop_counts) {
  KEXPECT_EQ(udelay_loops(1000, 500000), 500003u);  // one jiffy and the rounding excess
  KEXPECT_EQ(udelay_loops(0, 500000), 0u);
  KEXPECT_EQ(udelay_loops(1, 999), 0u);  // under one turn
  KEXPECT_EQ(udelay_loops(1000, 1000), 1000u);
  KEXPECT_EQ(ndelay_loops(0, 500000), 0u);
  KEXPECT_EQ(ndelay_loops(1000000, 500000), 582076u);  // about 16% long
}

// Count ticks spent by fn, less the cost of reading Count.
template <typename Fn> u32 count_ticks(Fn fn) {
  u32 start = read_c0_count();
  fn();
  return read_c0_count() - start;
}

KTEST(delay, loops_spend_board_time) {
  u32 read_cost = count_ticks([] {});
  u32 zero = count_ticks([] { __delay(0); });
  KEXPECT_EQ(zero, read_cost);  // returns at once

  u32 spent = count_ticks([] { __delay(100000); });
  KEXPECT(spent >= 100000);
  KEXPECT(spent < 100000 + 100000 / 20);

  cpuinfo_mips saved = cpu_data[0];
  cpu_data[0].udelay_val = 500000;
  spent = count_ticks([] { __udelay(1000); });
  KEXPECT(spent >= 500003);
  KEXPECT(spent < 500003 + 500003 / 20);
  KEXPECT_EQ(count_ticks([] { __udelay(0); }), read_cost);
  KEXPECT_EQ(count_ticks([] { __ndelay(0); }), read_cost);
  cpu_data[0] = saved;
}

}  // namespace
}  // namespace zelvo
