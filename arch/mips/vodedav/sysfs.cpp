// The board device "vodedav" and its attributes: chip, processor, cache and
// reserved-memory information, and the power settings.
#include <asm/cpu.h>
#include <asm/emulation.h>
#include <asm/mipsregs.h>
#include <asm/setup.h>
#include <asm/srvt_board.h>
#include <asm/srvt_pm.h>
#include <asm/vodedav.h>
#include <asm/io.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

platform_device* srvt_pdev;

namespace {

constexpr size_t PAGE_BYTES = 4096;

long show_unaligned_fp_count(device*, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_BYTES, "%d\n", unaligned_fp_count);
}
long show_rdhwr_count(device*, device_attribute*, char* buf) { return snprintf(buf, PAGE_BYTES, "%d\n", rdhwr_count); }
long show_chip_id(device*, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_BYTES, "%04x\n", bchip_id(bchip_read_id_word()));
}
long show_chip_rev(device*, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_BYTES, "%02X\n", bchip_rev(bchip_read_id_word()) + 0xA0);
}
long show_cpu_name(device*, device_attribute*, char* buf) { return snprintf(buf, PAGE_BYTES, "%s\n", __cpu_name[0]); }
long show_cpu_khz(device*, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_BYTES, "%ld\n", static_cast<long>(srvt_adj_cpu_khz));
}
long show_cp0_config_regs(device*, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_BYTES, "0x%08x 0x%08x 0x%08x\n", read_c0<CP0_CONFIG, 0>(), read_c0<CP0_CONFIG, 1>(),
                  read_c0<CP0_CONFIG, 7>());
}
long show_ocap_partition(device*, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_BYTES, "0x%08lx 0x%08lx\n", static_cast<unsigned long>(srvt_mtd_ocap_start),
                  static_cast<unsigned long>(srvt_mtd_ocap_len));
}
long show_tlx_boardname(device*, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_BYTES, "%s\n", srvt_tlx_boardname);
}
long show_cache_max_writeback(device*, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_BYTES, "%d\n", srvt_cache_info.max_writeback);
}
long show_cache_max_writethrough(device*, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_BYTES, "%d\n", srvt_cache_info.max_writethrough);
}
long show_cache_prefetch_enabled(device*, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_BYTES, "%d\n", srvt_cache_info.prefetch_enabled);
}
long show_cp0_srvt_regs(device*, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_BYTES, "0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x\n",
                  read_c0<CP0_CORE, 0>(), read_c0<CP0_CORE, 1>(), read_c0<CP0_CORE, 2>(), read_c0<CP0_CORE, 3>(),
                  read_c0<CP0_CORE, 4>(), read_c0<CP0_CORE, 5>(), read_c0<CP0_CORE, 6>(), read_c0<CP0_CORE, 7>());
}

long show_core_regs(device*, device_attribute*, char* buf) {
  static constexpr u32 offsets[] = {0x0,     0x4,     0x8,     0xC,     0x1C,    0x20,    0x20000, 0x20004,
                                    0x20008, 0x20010, 0x20014, 0x20018, 0x2001C, 0x30000, 0x38000};
  u32 block = (read_c0<CP0_CORE, 6>() & 0x1FFC0000u) | 0xA0000000u;
  int len = 0;
  for (u32 off : offsets)
    len += scnprintf(buf + len, PAGE_BYTES - static_cast<size_t>(len), "0x%08lx ",
                     static_cast<unsigned long>(__raw_readl(block + off)));
  buf[len - 1] = '\n';
  return len;
}

// The power attributes, through their handlers.
long show_cpu_div(device*, device_attribute*, char* buf) { return srvt_pm_show_cpu_div(buf); }
long store_cpu_div(device*, device_attribute*, const char* buf, size_t n) { return srvt_pm_store_cpu_div(buf, n); }
long show_sata_power(device*, device_attribute*, char* buf) { return srvt_pm_show_sata_power(buf); }
long store_sata_power(device*, device_attribute*, const char* buf, size_t n) {
  return srvt_pm_store_sata_power(buf, n);
}
long show_ddr_timeout(device*, device_attribute*, char* buf) { return srvt_pm_show_ddr_timeout(buf); }
long store_ddr_timeout(device*, device_attribute*, const char* buf, size_t n) {
  return srvt_pm_store_ddr_timeout(buf, n);
}
long show_standby_flags(device*, device_attribute*, char* buf) { return srvt_pm_show_standby_flags(buf); }
long store_standby_flags(device*, device_attribute*, const char* buf, size_t n) {
  return srvt_pm_store_standby_flags(buf, n);
}
long show_standby_timeout(device*, device_attribute*, char* buf) { return srvt_pm_show_standby_timeout(buf); }
long store_standby_timeout(device*, device_attribute*, const char* buf, size_t n) {
  return srvt_pm_store_standby_timeout(buf, n);
}
long show_time_at_wakeup(device*, device_attribute*, char* buf) { return srvt_pm_show_time_at_wakeup(buf); }
long show_halt_mode(device*, device_attribute*, char* buf) { return srvt_pm_show_halt_mode(buf); }
long store_halt_mode(device*, device_attribute*, const char* buf, size_t n) { return srvt_pm_store_halt_mode(buf, n); }

device_attribute srvt_attrs[] = {
    {{"unaligned_fp_count", 0444}, show_unaligned_fp_count, nullptr},
    {{"rdhwr_count", 0444}, show_rdhwr_count, nullptr},
    {{"chip_id", 0444}, show_chip_id, nullptr},
    {{"chip_rev", 0444}, show_chip_rev, nullptr},
    {{"cpu_name", 0444}, show_cpu_name, nullptr},
    {{"cpu_khz", 0444}, show_cpu_khz, nullptr},
    {{"cp0_config_regs", 0444}, show_cp0_config_regs, nullptr},
    {{"ocap_partition", 0444}, show_ocap_partition, nullptr},
    {{"tlx_boardname", 0444}, show_tlx_boardname, nullptr},
    {{"cache_max_writeback", 0444}, show_cache_max_writeback, nullptr},
    {{"cache_max_writethrough", 0444}, show_cache_max_writethrough, nullptr},
    {{"cache_prefetch_enabled", 0444}, show_cache_prefetch_enabled, nullptr},
    {{"cp0_srvt_regs", 0444}, show_cp0_srvt_regs, nullptr},
    {{"svmips-d_core_regs", 0444}, show_core_regs, nullptr},
    {{"cpu_div", 0644}, show_cpu_div, store_cpu_div},
    {{"sata_power", 0644}, show_sata_power, store_sata_power},
    {{"ddr_timeout", 0644}, show_ddr_timeout, store_ddr_timeout},
    {{"standby_flags", 0644}, show_standby_flags, store_standby_flags},
    {{"standby_timeout", 0644}, show_standby_timeout, store_standby_timeout},
    {{"time_at_wakeup", 0444}, show_time_at_wakeup, nullptr},
    {{"halt_mode", 0644}, show_halt_mode, store_halt_mode},
};

// N comes from the attribute's own name: the number at its first digit.
long show_bmem_region(device*, device_attribute* attr, char* buf) {
  const char* p = attr->attr.name;
  while (*p && (*p < '0' || *p > '9')) ++p;
  int idx = *p ? static_cast<int>(simple_strtoul(p, nullptr, 10)) : 0;
  u32 start = 0, size = 0;
  if (bmem_region_info(idx, &start, &size)) start = size = 0;
  return snprintf(buf, PAGE_BYTES, "0x%08lx 0x%08lx\n", static_cast<unsigned long>(start),
                  static_cast<unsigned long>(size));
}

void create_bmem_attributes(device* dev) {
  u32 start, size;
  for (int i = 0; bmem_region_info(i, &start, &size) == 0; ++i) {
    auto* attr = static_cast<device_attribute*>(kzalloc(sizeof(device_attribute), GFP_KERNEL));
    auto* name = static_cast<char*>(kzalloc(32, GFP_KERNEL));
    if (!attr || !name) {
      kfree(attr);
      kfree(name);
      return;
    }
    snprintf(name, 16, "bmem.%d", i);
    attr->attr = {name, 0444};
    attr->show = show_bmem_region;
    if (device_create_file(dev, attr)) WARN_ON(true);
  }
}

}  // namespace

int srvt_pdev_init() {
  srvt_pdev = platform_device_alloc("vodedav", -1);
  if (!srvt_pdev) {
    printk(KERN_WARNING "%s: can't allocate device\n", "srvt_pdev_init");
    return -ENODEV;
  }
  // A device that could not be added has no directory to hold the files.
  int err = platform_device_add(srvt_pdev);
  if (err) {
    platform_device_put(srvt_pdev);
    srvt_pdev = nullptr;
    return err;
  }
  for (device_attribute& attr : srvt_attrs)
    if (device_create_file(&srvt_pdev->dev, &attr)) printk(KERN_WARNING "Can't create sysfs file\n");
  create_bmem_attributes(&srvt_pdev->dev);
  return 0;
}
arch_initcall(srvt_pdev_init);

}  // namespace zelvo
