// The board's clocks and power settings.
#pragma once

#include <zelvo/clk.h>
#include <zelvo/list.h>
#include <zelvo/types.h>

namespace zelvo {

// Events passed to a clock's power-management callback.
inline constexpr int PM_EVENT_SUSPEND = 0x0002;
inline constexpr int PM_EVENT_RESUME = 0x0010;

using srvt_pm_cb = int (*)(int event, void* arg);

struct clk {
  char name[16];
  s32 refcnt;
  clk* parent;
  srvt_pm_cb cb;
  void* cb_arg;
  void (*disable)(u32 flags);
  void (*enable)(u32 flags);
  u32 flags;
  list_head list;
};

extern u32 srvt_pm_hash_enabled;
extern s32 cpu_div;
extern u32 fixup_ticks_ratio, fixed_counter_freq;
extern u32 srvt_pm_ddr_timeout, srvt_pm_standby_timeout, srvt_pm_halt_mode;
extern unsigned long srvt_pm_standby_flags;
extern const void* dram_encoder_ops;

clk* srvt_pm_clk_find(const char* name);
int srvt_pm_register_cb(const char* name, srvt_pm_cb cb, void* arg);
void srvt_pm_unregister_cb(const char* name);
int srvt_pm_deep_sleep();
void srvt_pm_set_dram_encoder(const void* ops);
void srvt_pm_sata3(int on);
void srvt_pm_save_restore_rts(u32 reg_addr, u32* buf, int restore);
u32 srvt_fixup_ticks(u32 delta);
int srvt_pm_check_caps();

// Changes the CPU clock divisor (1, 2, 4 or 8) on every CPU.
void srvt_pm_set_cpu_div(s32 div);

// The power attributes of the board device: show into a 4096-byte page,
// store from text; the byte count, or a negative error.
long srvt_pm_show_cpu_div(char* buf);
long srvt_pm_store_cpu_div(const char* buf, size_t count);
long srvt_pm_show_sata_power(char* buf);
long srvt_pm_store_sata_power(const char* buf, size_t count);
long srvt_pm_show_ddr_timeout(char* buf);
long srvt_pm_store_ddr_timeout(const char* buf, size_t count);
long srvt_pm_show_standby_flags(char* buf);
long srvt_pm_store_standby_flags(const char* buf, size_t count);
long srvt_pm_show_standby_timeout(char* buf);
long srvt_pm_store_standby_timeout(const char* buf, size_t count);
long srvt_pm_show_time_at_wakeup(char* buf);
long srvt_pm_show_halt_mode(char* buf);
long srvt_pm_store_halt_mode(const char* buf, size_t count);

}  // namespace zelvo
