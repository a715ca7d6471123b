// Each CPU's count/compare timer as the clock-event device "MIPS": Count
// runs at half the CPU clock and a match with Compare raises CPU interrupt
// line 7 (interrupt 104).
#include <zelvo/bug.h>
#include <zelvo/clockchips.h>
#include <zelvo/clocksource.h>
#include <zelvo/errno.h>
#include <zelvo/smp.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/srvt_pm.h>
#include <asm/time.h>

namespace zelvo {

u32 mips_hpt_frequency;
int cp0_perfcount_irq = -1;

namespace {

int null_perf_irq() { return 0; }

clock_event_device mips_clockevent_device[NR_CPUS];
cpumask mips_clockevent_mask[NR_CPUS];

// Ticks allowed for the pending bit to follow a Compare write.
constexpr u32 COMPARE_INT_SEEN_TICKS = 50;

u32 read_c0_compare() { return read_c0<CP0_COMPARE>(); }
void write_c0_compare(u32 v) { write_c0<CP0_COMPARE>(v); }

bool c0_compare_int_pending() { return (read_c0<CP0_CAUSE>() >> (8 + CP0_COMPARE_IRQ_SHIFT)) & 1; }

void mips_set_clock_mode(clock_event_mode, clock_event_device*) {}

void mips_event_handler(clock_event_device*) {}

// Waits until Count has moved on by COMPARE_INT_SEEN_TICKS from start or
// the pending bit is as wanted; whether it is.
bool wait_for_pending(u32 start, bool wanted) {
  while (static_cast<s32>(read_c0_count() - start) < static_cast<s32>(COMPARE_INT_SEEN_TICKS))
    if (c0_compare_int_pending() == wanted) return true;
  return c0_compare_int_pending() == wanted;
}

}  // namespace

int (*perf_irq)() = null_perf_irq;

clock_event_device* mips_clockevent_device_of(int cpu) { return &mips_clockevent_device[cpu]; }

int mips_next_event(u32 delta, clock_event_device*) {
  u32 cnt = read_c0_count();
  cnt += srvt_fixup_ticks(delta);
  write_c0_compare(cnt);
  return static_cast<s32>(read_c0_count() - cnt) >= 0 ? -ETIME : 0;
}

irqreturn_t c0_compare_interrupt(int, void*) {
  if (cp0_perfcount_irq < 0 && perf_irq() == 1) return IRQ_HANDLED;
  // Writing Compare acknowledges the interrupt.
  write_c0_compare(read_c0_compare());
  clock_event_device* cd = &mips_clockevent_device[smp_processor_id()];
  // A CPU whose timer failed its probe registered no device: the line is
  // shared by every CPU, so its match is only acknowledged.
  if (cd->event_handler) cd->event_handler(cd);
  return IRQ_HANDLED;
}

int c0_compare_int_usable() {
  if (c0_compare_int_pending()) {
    u32 cnt = read_c0_count();
    write_c0_compare(cnt);
    irq_enable_hazard();
    if (!wait_for_pending(cnt, false)) return 0;
  }
  u32 cnt = 0;
  for (u32 delta = 0x10; delta <= 0x400000; delta <<= 1) {
    cnt = read_c0_count() + delta;
    write_c0_compare(cnt);
    irq_enable_hazard();
    if (static_cast<s32>(cnt - read_c0_count()) > 0) break;
  }
  while (static_cast<s32>(read_c0_count() - cnt) <= 0) {
  }
  if (!wait_for_pending(read_c0_count(), true)) return 0;
  u32 now = read_c0_count();
  write_c0_compare(now);
  irq_enable_hazard();
  if (!wait_for_pending(now, false)) return 0;
  return 1;
}

int r4k_clockevent_init() {
  int cpu = smp_processor_id();
  if (!(cpu_data[cpu].options & MIPS_CPU_COUNTER) || !mips_hpt_frequency) return -ENXIO;
  if (!c0_compare_int_usable()) return -ENXIO;

  clock_event_device* cd = &mips_clockevent_device[cpu];
  *cd = clock_event_device{};
  cd->name = "MIPS";
  cd->features = CE_FEAT_ONESHOT;
  // Nanoseconds to Count ticks over a range of 4 seconds.
  clocks_calc_mult_shift(&cd->mult, &cd->shift, NSEC_PER_SEC, mips_hpt_frequency, 4);
  cd->max_delta_ns = clockevent_delta2ns(0x7fffffff, cd);
  cd->min_delta_ns = clockevent_delta2ns(0x300, cd);
  cd->rating = 300;
  cd->irq = MIPS_CPU_IRQ_BASE + CP0_COMPARE_IRQ;
  mips_clockevent_mask[cpu] = cpumask{};
  mips_clockevent_mask[cpu].bits[cpu / 32] |= 1u << (cpu % 32);
  cd->cpumask = &mips_clockevent_mask[cpu];
  cd->set_next_event = mips_next_event;
  cd->set_mode = mips_set_clock_mode;
  cd->event_handler = mips_event_handler;
  clockevents_register_device(cd);

  mips_install_timer_irq();
  return 0;
}

int rtc_mips_set_time(u32) { return 0; }
int rtc_mips_set_mmss(u32 nowtime) { return rtc_mips_set_time(nowtime); }
int update_persistent_clock(timespec now) { return rtc_mips_set_mmss(static_cast<u32>(now.tv_sec)); }

void plat_timer_setup() { BUG(); }

void time_init() {
  plat_time_init();
  r4k_clockevent_init();
}

}  // namespace zelvo
