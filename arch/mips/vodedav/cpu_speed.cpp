// The CPU clock divider, with the delay loops and the pending timer event
// rescaled so that they keep their times.
#include <asm/cpu-info.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/srvt_pm.h>
#include <asm/vodedav.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/smp.h>
#include <zelvo/spinlock.h>

namespace zelvo {

s32 cpu_div = 1;
u32 srvt_cpu_khz, srvt_adj_cpu_khz;
u32 fixup_ticks_ratio, fixed_counter_freq;

namespace {

u32 orig_udelay_val[NR_CPUS];

struct speed_change {
  s32 old_div;
  s32 new_div;
  u32 old_khz;  // F1
  u32 new_khz;  // F2
};

constexpr u32 DIVIDER_BITS = 7u << 28;
constexpr u32 DIVIDER_CHANGE = 1u << 28;

void nops(int n) {
  for (int i = 0; i < n; ++i) {
#ifdef ZELVO_TARGET
    __asm__ __volatile__("nop");
#endif
  }
}

// A read and write-back of a core-block word lets the divider change settle.
void touch_core_block() {
  u32 addr = (read_c0<CP0_CORE, 6>() & 0xFFFC0000u) + 0xA0000000u + 4;
  __raw_writel(__raw_readl(addr), addr);
}

void program_divider(u32 log2_div) {
  if (log2_div) {
    smp_mb();
    write_c0<CP0_CORE, 5>((read_c0<CP0_CORE, 5>() & ~DIVIDER_BITS) | DIVIDER_CHANGE);
    nops(2);
    touch_core_block();
    smp_mb();
    write_c0<CP0_CORE, 5>(read_c0<CP0_CORE, 5>() | (log2_div << 29));
    nops(16);
  } else {
    write_c0<CP0_CORE, 5>((read_c0<CP0_CORE, 5>() & ~DIVIDER_BITS) | DIVIDER_CHANGE);
    nops(8);
    smp_mb();
    write_c0<CP0_CORE, 5>(read_c0<CP0_CORE, 5>() & ~DIVIDER_BITS);
    nops(2);
    touch_core_block();
    smp_mb();
  }
}

void rescale_timer_event(const speed_change& s) {
  u32 count = read_c0<CP0_COUNT>();
  s32 remaining = static_cast<s32>(read_c0<CP0_COMPARE>() - count);
  if (remaining <= 0) return;
  u64 r = static_cast<u64>(remaining);
  u64 scaled = fixed_counter_freq ? r * s.new_khz / s.old_khz
                                  : r * static_cast<u64>(s.old_div) * s.new_khz / (static_cast<u64>(s.new_div) * s.old_khz);
  write_c0<CP0_COMPARE>(count + static_cast<u32>(scaled));
}

void update_ticks_ratio(s32 div) {
  if (srvt_adj_cpu_khz == srvt_cpu_khz && (fixed_counter_freq || div == 1)) {
    fixup_ticks_ratio = 0;
  } else {
    u64 ratio = (static_cast<u64>(srvt_adj_cpu_khz) << 16) / srvt_cpu_khz;
    if (!fixed_counter_freq) ratio /= static_cast<u32>(div);
    fixup_ticks_ratio = static_cast<u32>(ratio);
  }
  printk(KERN_DEBUG "ratio=%lu adj=%lu freq=%lu new_div=%d\n", static_cast<unsigned long>(fixup_ticks_ratio),
         static_cast<unsigned long>(srvt_adj_cpu_khz), static_cast<unsigned long>(srvt_cpu_khz), div);
}

void srvt_set_cpu_speed(void* arg) {
  const speed_change& s = *static_cast<const speed_change*>(arg);
  u32 flags = arch_local_irq_save();
  int cpu = smp_processor_id();
  if (!orig_udelay_val[cpu]) orig_udelay_val[cpu] = cpu_data[cpu].udelay_val;
  if (s.new_khz == srvt_cpu_khz)
    cpu_data[cpu].udelay_val = orig_udelay_val[cpu] / static_cast<u32>(s.new_div);
  else
    cpu_data[cpu].udelay_val = static_cast<u32>(static_cast<u64>(orig_udelay_val[cpu]) * s.new_khz /
                                                (static_cast<u64>(s.new_div) * s.old_khz));
  rescale_timer_event(s);
  if (cpu == 0) {
    update_ticks_ratio(s.new_div);
    program_divider(static_cast<u32>(__builtin_ctz(static_cast<u32>(s.new_div))));
  }
  arch_local_irq_restore(flags);
}

}  // namespace

void srvt_pm_set_cpu_div(s32 div) {
  speed_change s = {cpu_div, div, srvt_adj_cpu_khz, srvt_adj_cpu_khz};
  on_each_cpu(srvt_set_cpu_speed, &s, 1);
  cpu_div = div;
}

u32 srvt_fixup_ticks(u32 delta) {
  if (!srvt_adj_cpu_khz) srvt_adj_cpu_khz = srvt_cpu_khz;
  if (!fixup_ticks_ratio) return delta;
  return static_cast<u32>((static_cast<u64>(delta) * fixup_ticks_ratio) >> 16);
}

int srvt_pm_check_caps() {
  fixed_counter_freq = (read_c0<CP0_CORE, 0>() >> 6) & 1;
  printk(KERN_INFO "PM: CP0 COUNT/COMPARE frequency %s on divisor\n", fixed_counter_freq ? "does not depend" : "depends");
  return 0;
}
late_initcall(srvt_pm_check_caps);

void srvt_pm_save_restore_rts(u32 reg_addr, u32* buf, int restore) {
  for (u32 i = 0; i < 128; ++i) {
    u32 addr = KSEG1ADDR(reg_addr + 4 + i * 4);
    if (restore) {
      __raw_writel(buf[i], addr);
      __raw_readl(addr);
    } else {
      buf[i] = __raw_readl(addr);
    }
  }
}

}  // namespace zelvo
