// For kernel tests that need the real tick: the processor's Count/Compare
// device drives the periodic tick on CPU 0, and on CPU 1 when the test
// brings it up meanwhile (its start-up registers its own device once the
// counter's rate is known). Other tests run without a tick, so the devices
// are handed back afterwards.
#pragma once

#include <asm/cpu.h>
#include <asm/irqflags.h>
#include <asm/time.h>

#include <zelvo/clockchips.h>
#include "../../../../kernel/irq/test_lines.h"
#include <zelvo/tick.h>
#include <zelvo/timer.h>

namespace zelvo::ktest {

// The tick's notifier joins the clock-event chain once per run: joining
// twice would link the block to itself.
inline void tick_init_once() {
  static bool done;
  if (done) return;
  done = true;
  tick_init();
}

// Runs body with the periodic tick on; false (and body not run) if the
// device cannot be set up.
template <typename Body>
bool with_tick(Body body) {
  u32 saved_rate = mips_hpt_frequency;
  // The board's counter runs at half the 405 MHz processor clock, as
  // start-up measures it.
  if (!mips_hpt_frequency) mips_hpt_frequency = 202500000;
  tick_init_once();
  irq_test::init_arch_once();  // the interrupt controller the timer's line goes through
  cpu_probe();  // the counter's presence
  if (!boot_tvec_bases.tv1[0].next) init_timers();  // the wheel the tick runs
  u32 flags = arch_local_irq_save();
  bool up = r4k_clockevent_init() == 0;
  arch_local_irq_restore(flags);
  if (up) body();
  int cpu = 0;
  clockevents_notify(CE_NOTIFY_CPU_DEAD, &cpu);
  mips_hpt_frequency = saved_rate;
  return up;
}

}  // namespace zelvo::ktest
