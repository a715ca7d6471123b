// The board's clocks: each CPU's count/compare timer as a clock-event
// device, and the time set-up that measures it.
#pragma once

#include <zelvo/clockchips.h>
#include <zelvo/irqreturn.h>
#include <zelvo/time.h>
#include <zelvo/types.h>
#include <asm/irq.h>

namespace zelvo {

struct clocksource;

// The Count frequency in Hz, measured at start-up.
extern u32 mips_hpt_frequency;
// The CPU interrupt line of the count/compare timer and the interrupt
// number it is served as (97 + line).
inline constexpr int CP0_COMPARE_IRQ = 7;
inline constexpr int CP0_COMPARE_IRQ_SHIFT = 7;

// The performance-counter line, negative when it shares the timer's.
extern int cp0_perfcount_irq;
// A performance-counter handler sharing the timer's line: 1 when it
// handled the interrupt.
extern int (*perf_irq)();

// Each CPU's device.
clock_event_device* mips_clockevent_device_of(int cpu);

// Start-up on the boot CPU: measurement, clock source, this CPU's device.
void time_init();
void plat_time_init();
// Sets up and registers this CPU's device: 0 or -ENXIO.
int r4k_clockevent_init();
int c0_compare_int_usable();
int mips_next_event(u32 delta, clock_event_device* evt);
// The interrupt action's handler for interrupt 104: 1 (handled).
irqreturn_t c0_compare_interrupt(int irq, void* dev_id);
// Installs the handler on interrupt 104 (once, for both CPUs).
void mips_install_timer_irq();
// There is no battery-backed clock: the board hooks accept and drop the
// time. 0.
int update_persistent_clock(timespec now);
int rtc_mips_set_mmss(u32 nowtime);
int rtc_mips_set_time(u32 sec);
// Not used on this platform; a bug if called.
void plat_timer_setup();

// The board's free-running counter as a clock source ("pbk").
extern clocksource clocksource_pbk;

}  // namespace zelvo
