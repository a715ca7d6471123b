// The board's time set-up: the CPU counter's frequency is measured against
// timer 0 of the peripheral block (27 MHz reference), and the block's
// free-running 30-bit timer 3 becomes the clock source "pbk".
#include <zelvo/clocksource.h>
#include <zelvo/printk.h>
#include <asm/io.h>
#include <asm/mipsregs.h>
#include <asm/time.h>
#include <asm/vodedav.h>

namespace zelvo {

namespace {

constexpr u32 PBK_TIMER_BASE = 0x104007C0;
constexpr u32 PBK_TIMER_STATUS = PBK_TIMER_BASE + 0x00;
constexpr u32 PBK_TIMER0_CTRL = PBK_TIMER_BASE + 0x08;
constexpr u32 PBK_TIMER3_CTRL = PBK_TIMER_BASE + 0x14;
constexpr u32 PBK_TIMER_COUNT = PBK_TIMER_BASE + 0x24;

constexpr u32 TIMER0_EXPIRED = 1u << 0;
constexpr u32 TIMER3_EXPIRED = 1u << 3;
// Running, limit 540000 reference ticks: 20 ms at 27 MHz.
constexpr u32 TIMER0_20MS = 0xc0083d60;
// Running, the full 30-bit range.
constexpr u32 TIMER3_FREE_RUNNING = 0xbfffffff;

u32 reg(u32 phys) { return KSEG1ADDR(phys); }

u64 pbk_clocksource_read(clocksource*) { return pbk_cs_read(); }

// Stops timer 3 and clears its expiry, reading each write back.
void reset_timer3() {
  __raw_writel(0, reg(PBK_TIMER3_CTRL));
  __raw_readl(reg(PBK_TIMER3_CTRL));
  __raw_writel(TIMER3_EXPIRED, reg(PBK_TIMER_STATUS));
  __raw_readl(reg(PBK_TIMER_STATUS));
}

}  // namespace

u64 pbk_cs_read() { return __raw_readl(KSEG1ADDR(PBK_TIMER_COUNT)) & 0x3FFFFFFFu; }

clocksource clocksource_pbk = {
    .read = pbk_clocksource_read,
    .cycle_last = 0,
    .mask = 0x3fffffff,
    .mult = 0,
    .shift = 0,
    .max_idle_ns = 0,
    .maxadj = 0,
    .name = "pbk",
    .list = {nullptr, nullptr},
    .rating = 250,
    .enable = nullptr,
    .disable = nullptr,
    .flags = CLOCKSOURCE_CONTINUOUS,
    .suspend = nullptr,
    .resume = nullptr,
};

void plat_time_init() {
  printk(KERN_DEBUG "Measuring MIPS counter frequency...\n");
  reset_timer3();

  __raw_writel(TIMER0_20MS, reg(PBK_TIMER0_CTRL));
  write_c0<CP0_COUNT>(0);
  while (!(__raw_readl(reg(PBK_TIMER_STATUS)) & TIMER0_EXPIRED)) {
  }
  u32 c = read_c0_count();
  __raw_writel(0, reg(PBK_TIMER0_CTRL));

  mips_hpt_frequency = c * 50;
  srvt_cpu_khz = (2 * c * 50) / 1000;
  printk(KERN_INFO "Detected MIPS clock frequency: %lu MHz (%u.%03u MHz counter)\n",
         static_cast<unsigned long>(srvt_cpu_khz / 1000), mips_hpt_frequency / 1000000,
         (mips_hpt_frequency / 1000) % 1000);

  reset_timer3();
  __raw_writel(TIMER3_FREE_RUNNING, reg(PBK_TIMER3_CTRL));
  clocksource_pbk.rating = 250;
  __clocksource_register_scale(&clocksource_pbk, 1, 27000000);
}

}  // namespace zelvo
