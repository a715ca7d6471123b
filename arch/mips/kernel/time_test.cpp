#include <zelvo/clockchips.h>
#include <zelvo/clocksource.h>
#include <zelvo/errno.h>
#include <zelvo/hrtimer.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/tick.h>
#include <zelvo/timekeeping.h>
#include <zelvo/timer.h>
#include <asm/cpu.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/tick_ktest.h>
#include <asm/time.h>

#include "../../../kernel/irq/test_lines.h"
#include "../../../kernel/time/ktest_wheel_aside.h"

namespace zelvo {

// The board's 405 MHz CPU: Count runs at 202.5 MHz against the 27 MHz
// reference. The measured device then drives the periodic tick when its
// interrupt handler runs.
KTEST(mips_timer, measured_device_drives_the_tick) {
  irq_test::init_arch_once();  // the device's set-up installs its interrupt action
  ktest::wheel_aside aside;  // the timers pending before wait out the test
  u64 saved_jiffies = jiffies_64;
  u32 saved_rate = mips_hpt_frequency;
  timekeeping_init();
  init_timers();
  if (!hrtimer_cpu_base_of(0)->clock_base[0].get_time) hrtimers_init();
  ktest::tick_init_once();
  cpu_probe();
  plat_time_init();
  // Within the polling loop's granularity of the 20 ms window.
  KEXPECT(mips_hpt_frequency >= 202500000u && mips_hpt_frequency < 202510000u);
  KEXPECT_EQ(clocksource_pbk.shift, 26u);
  KEXPECT_EQ(c0_compare_int_usable(), 1);

  u32 flags = arch_local_irq_save();
  KASSERT_EQ(r4k_clockevent_init(), 0);
  clock_event_device* cd = mips_clockevent_device_of(0);
  KEXPECT_EQ(cd->irq, 104);
  KEXPECT_EQ(tick_get_device(0)->evtdev, cd);
  KEXPECT_EQ(tick_do_timer_cpu, 0);
  KEXPECT_EQ(cd->mode, CE_MODE_ONESHOT);  // the periodic tick, programmed each period
  KEXPECT(cd->event_handler == tick_handle_periodic);

  u64 j0 = jiffies_64;
  for (int i = 0; i < 3; i++) c0_compare_interrupt(104, nullptr);
  KEXPECT_EQ(jiffies_64, j0 + 3);
  // Each tick programs Compare for the next period, ahead of Count.
  KEXPECT(static_cast<s32>(read_c0<CP0_COMPARE>() - read_c0_count()) > 0);
  KEXPECT(local_softirq_pending() & (1u << TIMER_SOFTIRQ));
  KEXPECT_EQ(mips_next_event(0, cd), -ETIME);
  KEXPECT_EQ(mips_next_event(100000, cd), 0);

  // Hand the device back so that later tests run without a tick.
  int cpu = 0;
  clockevents_notify(CE_NOTIFY_CPU_DEAD, &cpu);
  KEXPECT(tick_get_device(0)->evtdev == nullptr);
  arch_local_irq_restore(flags);
  do_softirq();
  clocksource_unregister(&clocksource_pbk);
  // The measured rate goes too: with it known, every later start of CPU 1
  // registers that CPU's device and sets up a periodic tick there, which
  // the tests after this one do not run.
  mips_hpt_frequency = saved_rate;
  jiffies_64 = saved_jiffies;
  timekeeping_init();
}

}  // namespace zelvo
