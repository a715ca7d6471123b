// Clock lookup, counting through parents, callbacks, the CPU divider and
// the power attributes.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/srvt_pm.h>
#include <asm/vodedav.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

KTEST(clocks, lookup_by_name_prefix) {
  KEXPECT_STREQ(clk_get(nullptr, "enet")->name, "enet");
  KEXPECT_STREQ(clk_get(nullptr, "net")->name, "network");
  KEXPECT_STREQ(clk_get(nullptr, "moca")->name, "moca");
  KEXPECT_STREQ(clk_get(nullptr, "")->name, "sata");
  KEXPECT_EQ(PTR_ERR(clk_get(nullptr, "work")), -ENOENT);
  KEXPECT(srvt_pm_clk_find(nullptr) == nullptr);
  KEXPECT_EQ(clk_enable(nullptr), -EINVAL);
  KEXPECT_EQ(clk_enable(static_cast<clk*>(ERR_PTR(-ENOENT))), -EINVAL);
  clk_disable(nullptr);
  KEXPECT(clk_get_parent(nullptr) == nullptr);
}

KTEST(clocks, parents_follow_their_children) {
  clk* enet = clk_get(nullptr, "enet");
  clk* network = clk_get(nullptr, "network");
  clk* moca = clk_get(nullptr, "moca");
  clk* dumac = clk_get(nullptr, "moca_dumac");
  KEXPECT_EQ(clk_enable(enet), 0);
  KEXPECT_EQ(clk_enable(enet), 0);
  KEXPECT_EQ(network->refcnt, 1);
  clk_enable(moca);
  KEXPECT_EQ(dumac->refcnt, 1);
  KEXPECT_EQ(network->refcnt, 2);
  clk_disable(enet);
  KEXPECT_EQ(enet->refcnt, 1);
  KEXPECT_EQ(network->refcnt, 2);
  clk_disable(enet);
  KEXPECT_EQ(network->refcnt, 1);
  clk_disable(moca);
  KEXPECT_EQ(network->refcnt, 0);
  KEXPECT_EQ(dumac->refcnt, 0);
}

KTEST(clocks, wake_on_lan_hooks_and_nopm) {
  clk* wol = clk_get(nullptr, "enet-wol");
  clk_enable(wol);
  KEXPECT_EQ(srvt_pm_flags & 2, 2u);
  clk_disable(wol);
  KEXPECT_EQ(srvt_pm_flags & 2, 0u);

  // Without power management the counts move but nothing else does.
  srvt_pm_enabled = 0;
  clk* enet = clk_get(nullptr, "enet");
  clk_enable(enet);
  clk_enable(wol);
  KEXPECT_EQ(enet->refcnt, 1);
  KEXPECT_EQ(clk_get(nullptr, "network")->refcnt, 0);
  KEXPECT_EQ(srvt_pm_flags & 2, 0u);
  clk_disable(wol);
  clk_disable(enet);
  srvt_pm_enabled = 1;
}

int sata_events[4];
int sata_event_count;
int record_sata(int event, void* arg) {
  sata_events[sata_event_count++ & 3] = event;
  return arg ? -EIO : 0;
}

KTEST(clocks, sata_power_attribute) {
  char page[4096];
  KEXPECT_EQ(srvt_pm_store_sata_power("1", 1), -EINVAL);  // no callback yet
  KEXPECT_EQ(srvt_pm_register_cb("sata", record_sata, nullptr), 0);
  KEXPECT_EQ(srvt_pm_register_cb("nosuch", record_sata, nullptr), -ENOENT);
  sata_event_count = 0;
  KEXPECT_EQ(srvt_pm_store_sata_power("1\n", 2), 2);
  KEXPECT_EQ(srvt_pm_store_sata_power("0", 1), 1);
  KEXPECT_EQ(srvt_pm_store_sata_power("on", 2), -EINVAL);
  KEXPECT_EQ(sata_event_count, 2);
  KEXPECT_EQ(sata_events[0], PM_EVENT_RESUME);
  KEXPECT_EQ(sata_events[1], PM_EVENT_SUSPEND);
  srvt_pm_unregister_cb("sata");
  int failing = 1;
  srvt_pm_register_cb("sata", record_sata, &failing);
  KEXPECT_EQ(srvt_pm_store_sata_power("1", 1), -EIO);
  srvt_pm_unregister_cb("sata");

  srvt_pm_sata3(1);
  KEXPECT_EQ(srvt_pm_show_sata_power(page), 2);
  KEXPECT_STREQ(page, "1\n");
  srvt_pm_sata3(0);
  srvt_pm_show_sata_power(page);
  KEXPECT_STREQ(page, "0\n");
}

KTEST(clocks, plain_power_attributes) {
  char page[4096];
  KEXPECT_EQ(srvt_pm_store_standby_flags("ff", 2), 2);
  srvt_pm_show_standby_flags(page);
  KEXPECT_STREQ(page, "0xff\n");
  KEXPECT_EQ(srvt_pm_store_standby_flags("zz", 2), -EINVAL);
  KEXPECT_EQ(srvt_pm_store_halt_mode("5", 1), 1);
  srvt_pm_show_halt_mode(page);
  KEXPECT_STREQ(page, "1\n");
  KEXPECT_EQ(srvt_pm_store_ddr_timeout("", 0), -EINVAL);
  KEXPECT_EQ(srvt_pm_store_ddr_timeout("30", 2), 2);
  srvt_pm_show_ddr_timeout(page);
  KEXPECT_STREQ(page, "30\n");
  KEXPECT_EQ(srvt_pm_store_standby_timeout("x", 1), -EINVAL);
  srvt_pm_show_time_at_wakeup(page);
  KEXPECT_STREQ(page, "0x0 0x0\n");
  srvt_pm_standby_flags = 0;
  srvt_pm_halt_mode = 1;
  srvt_pm_ddr_timeout = 0;
}

u32 core_divider() { return read_c0<CP0_CORE, 5>() >> 28; }

// Halving the clock halves the delay loops and, with a counter that follows
// the divider, the pending timer event's remaining counts.
KTEST(clocks, cpu_divider) {
  cpuinfo_mips saved = cpu_data[0];
  u32 saved_khz = srvt_cpu_khz, saved_adj = srvt_adj_cpu_khz, saved_fixed = fixed_counter_freq;
  srvt_cpu_khz = srvt_adj_cpu_khz = 405000;
  fixed_counter_freq = 0;
  cpu_data[0].udelay_val = 400000;
  char page[4096];
  KEXPECT_EQ(srvt_pm_store_cpu_div("3", 1), -EINVAL);
  KEXPECT_EQ(srvt_pm_store_cpu_div("x", 1), -EINVAL);

  write_c0<CP0_COMPARE>(read_c0<CP0_COUNT>() + 1000000);
  KEXPECT_EQ(srvt_pm_store_cpu_div("2", 1), 1);
  u32 remaining = read_c0<CP0_COMPARE>() - read_c0<CP0_COUNT>();
  KEXPECT(remaining <= 500000 && remaining > 490000);
  KEXPECT_EQ(cpu_data[0].udelay_val, 200000u);
  KEXPECT_EQ(fixup_ticks_ratio, 0x8000u);
  KEXPECT_EQ(srvt_fixup_ticks(1000), 500u);
  KEXPECT_EQ(core_divider(), 3u);  // 1 + 2 log2(2)
  srvt_pm_show_cpu_div(page);
  KEXPECT_STREQ(page, "2\n");

  KEXPECT_EQ(srvt_pm_store_cpu_div("1", 1), 1);
  KEXPECT_EQ(cpu_data[0].udelay_val, 400000u);
  KEXPECT_EQ(fixup_ticks_ratio, 0u);
  KEXPECT_EQ(core_divider(), 0u);
  KEXPECT_EQ(srvt_fixup_ticks(1000), 1000u);

  cpu_data[0] = saved;
  srvt_cpu_khz = saved_khz;
  srvt_adj_cpu_khz = saved_adj;
  fixed_counter_freq = saved_fixed;
}

}  // namespace
}  // namespace zelvo
