// The delay-loop constant: measured against the tick at boot, or taken from
// the "lpj=" option.
#include <zelvo/config.h>
#include <zelvo/delay.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/smp.h>
#include <zelvo/seam_checkpoint.h>

namespace zelvo {

// Until the calibration measures it, the constant assumes 4096 loops per tick.
u32 loops_per_jiffy = 1 << 12;
u32 preset_lpj;
u32 cpu_loops_per_jiffy[NR_CPUS];
// The result is printed once, by the first CPU to calibrate.
bool calibrate_delay_printed;

namespace {

int lpj_setup(char* str) {
  preset_lpj = static_cast<u32>(simple_strtoul(str, nullptr, 0));
  return 1;
}
__setup("lpj=", lpj_setup);

// Spins until the tick count moves and returns the new count.
u32 wait_for_tick_edge() {
  u32 start = jiffies;
  u32 now;
  while ((now = jiffies) == start) checkpoint();
  return now;
}

// Coarse phase: delays of growing length until one of them crosses a tick;
// returns the loops known to fit into a tick and the step found.
void coarse_estimate(u32* lpj_base, u32* loopadd_base) {
  constexpr u32 lpj = 1 << 12;
  u32 band = 0, trial_in_band = 0, trials = 0;
  u32 tick = wait_for_tick_edge();
  for (;;) {
    if (++trial_in_band == (1u << band)) {
      ++band;
      trial_in_band = 0;
    }
    __delay(lpj * band);
    if (jiffies != tick) break;
    trials += band;
  }
  *loopadd_base = lpj * band;
  *lpj_base = lpj * trials;
}

// Fine phase: a binary approximation to 8 bits of precision, started again
// from a wider step when every step fitted (the coarse estimate was far too
// low).
u32 fine_estimate(u32 lpj_base, u32 loopadd_base) {
  for (;;) {
    u32 lpj = lpj_base, loopadd = loopadd_base;
    u32 chop_limit = lpj_base >> 8;
    while (loopadd > chop_limit) {
      u32 tick = wait_for_tick_edge();
      __delay(lpj + loopadd);
      if (jiffies == tick) lpj += loopadd;
      loopadd >>= 1;
    }
    if (lpj + 2 * loopadd != lpj_base + 2 * loopadd_base) return lpj;
    lpj_base = lpj;
    loopadd_base *= 4;
  }
}

u32 measure_lpj() {
  u32 lpj_base, loopadd_base;
  coarse_estimate(&lpj_base, &loopadd_base);
  return fine_estimate(lpj_base, loopadd_base);
}

}  // namespace

// No CPU of this board has its constant known in advance.
unsigned long calibrate_delay_is_known() { return 0; }

void calibrate_delay() {
  int cpu = smp_processor_id();
  u32 lpj;
  if (cpu_loops_per_jiffy[cpu]) {
    lpj = cpu_loops_per_jiffy[cpu];
    if (!calibrate_delay_printed) printk(KERN_INFO "Calibrating delay loop (skipped) already calibrated this CPU");
  } else if (preset_lpj) {
    lpj = preset_lpj;
    if (!calibrate_delay_printed) printk(KERN_INFO "Calibrating delay loop (skipped) preset value.. ");
  } else if ((lpj = static_cast<u32>(calibrate_delay_is_known())) != 0) {
  } else {
    if (!calibrate_delay_printed) printk(KERN_INFO "Calibrating delay loop... ");
    lpj = measure_lpj();
  }
  cpu_loops_per_jiffy[cpu] = lpj;
  if (!calibrate_delay_printed)
    printk("%lu.%02lu BogoMIPS (lpj=%lu)\n", static_cast<unsigned long>(lpj / 500),
           static_cast<unsigned long>((lpj / 5) % 100), static_cast<unsigned long>(lpj));
  loops_per_jiffy = lpj;
  calibrate_delay_printed = true;
}

}  // namespace zelvo
