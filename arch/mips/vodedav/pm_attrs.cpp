// The power attributes of the board device.
#include <asm/srvt_pm.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>

namespace zelvo {

u32 srvt_pm_ddr_timeout, srvt_pm_standby_timeout;
u32 srvt_pm_halt_mode = 1;
unsigned long srvt_pm_standby_flags;

namespace {

constexpr size_t PAGE_BYTES = 4096;

long shown(int len) { return len; }

// A write must yield exactly one number.
template <typename T> bool scan_one(const char* buf, const char* fmt, T* out) {
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
  return sscanf(buf, fmt, out) == 1;
#pragma clang diagnostic pop
}

}  // namespace

long srvt_pm_show_cpu_div(char* buf) { return shown(snprintf(buf, PAGE_BYTES, "%d\n", cpu_div)); }

long srvt_pm_store_cpu_div(const char* buf, size_t count) {
  int div;
  if (!scan_one(buf, "%d", &div)) return -EINVAL;
  if (div != 1 && div != 2 && div != 4 && div != 8) return -EINVAL;
  srvt_pm_set_cpu_div(div);
  return static_cast<long>(count);
}

long srvt_pm_show_sata_power(char* buf) {
  clk* c = srvt_pm_clk_find("sata");
  return shown(snprintf(buf, PAGE_BYTES, "%d\n", c && c->refcnt ? 1 : 0));
}

long srvt_pm_store_sata_power(const char* buf, size_t count) {
  clk* c = srvt_pm_clk_find("sata");
  int on;
  if (!c || !c->cb || !scan_one(buf, "%d", &on)) return -EINVAL;
  int ret = c->cb(on ? PM_EVENT_RESUME : PM_EVENT_SUSPEND, c->cb_arg);
  return ret ? ret : static_cast<long>(count);
}

long srvt_pm_show_ddr_timeout(char* buf) {
  return shown(snprintf(buf, PAGE_BYTES, "%d\n", static_cast<int>(srvt_pm_ddr_timeout)));
}

long srvt_pm_store_ddr_timeout(const char* buf, size_t count) {
  int v;
  if (!scan_one(buf, "%d", &v)) return -EINVAL;
  srvt_pm_ddr_timeout = static_cast<u32>(v);
  return static_cast<long>(count);
}

long srvt_pm_show_standby_flags(char* buf) { return shown(snprintf(buf, PAGE_BYTES, "0x%lx\n", srvt_pm_standby_flags)); }

long srvt_pm_store_standby_flags(const char* buf, size_t count) {
  unsigned long v;
  if (!scan_one(buf, "%lx", &v)) return -EINVAL;
  srvt_pm_standby_flags = v;
  return static_cast<long>(count);
}

long srvt_pm_show_standby_timeout(char* buf) {
  return shown(snprintf(buf, PAGE_BYTES, "%lu\n", static_cast<unsigned long>(srvt_pm_standby_timeout)));
}

long srvt_pm_store_standby_timeout(const char* buf, size_t count) {
  unsigned long v;
  if (!scan_one(buf, "%lu", &v)) return -EINVAL;
  srvt_pm_standby_timeout = static_cast<u32>(v);
  return static_cast<long>(count);
}

long srvt_pm_show_time_at_wakeup(char* buf) { return shown(snprintf(buf, PAGE_BYTES, "0x%x 0x%x\n", 0, 0)); }

long srvt_pm_show_halt_mode(char* buf) {
  return shown(snprintf(buf, PAGE_BYTES, "%d\n", static_cast<int>(srvt_pm_halt_mode)));
}

long srvt_pm_store_halt_mode(const char* buf, size_t count) {
  int v;
  if (!scan_one(buf, "%d", &v)) return -EINVAL;
  srvt_pm_halt_mode = v ? 1 : 0;
  return static_cast<long>(count);
}

}  // namespace zelvo
