// The delay-loop calibration's preset path and its one-time messages.
#include <zelvo/delay.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>

namespace zelvo {

extern u32 cpu_loops_per_jiffy[];
extern bool calibrate_delay_printed;

namespace {

KTEST(calibrate, preset_value_then_already_calibrated_silently) {
  u32 saved_lpj = loops_per_jiffy, saved_preset = preset_lpj;
  int cpu = smp_processor_id();
  u32 saved_cpu = cpu_loops_per_jiffy[cpu];
  bool saved_printed = calibrate_delay_printed;
  cpu_loops_per_jiffy[cpu] = 0;
  preset_lpj = 4000000;
  // As at boot: whoever calibrated before this test (a CPU brought up by an
  // earlier one) has already had its line printed.
  calibrate_delay_printed = false;

  u64 mark = ktest::log_mark();
  calibrate_delay();
  KEXPECT_STREQ(ktest::log_since(mark), "Calibrating delay loop (skipped) preset value.. 8000.00 BogoMIPS (lpj=4000000)\n");
  KEXPECT_EQ(loops_per_jiffy, 4000000u);

  // Later calls (the second CPU's) keep the constant and print nothing.
  preset_lpj = 0;
  mark = ktest::log_mark();
  calibrate_delay();
  KEXPECT_STREQ(ktest::log_since(mark), "");
  KEXPECT_EQ(loops_per_jiffy, 4000000u);

  loops_per_jiffy = saved_lpj;
  preset_lpj = saved_preset;
  cpu_loops_per_jiffy[cpu] = saved_cpu;
  calibrate_delay_printed = saved_printed;
}

}  // namespace
}  // namespace zelvo
