// What buses offer beside binding: the clock notifier, the links between
// drivers and their modules, CPU devices and their files, and the
// system-core shutdown order.
#include <asm/srvt_pm.h>
#include <zelvo/clk.h>
#include <zelvo/cpu.h>
#include <zelvo/cpumask.h>
#include <zelvo/errno.h>
#include <zelvo/device.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/module.h>
#include <zelvo/moduleparam.h>
#include <zelvo/pm_clock.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/syscore_ops.h>

#include "base.h"
#include "ktest_sysfs_view.h"

namespace zelvo {
namespace {

int accept(device*) { return 0; }
void free_device(device* dev) { kfree(dev); }

device* bus_device(bus_type* bus, const char* name) {
  auto* dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
  dev->bus = bus;
  dev->release = free_device;
  dev_set_name(dev, "%s", name);
  return dev;
}

int count_of(const char* text, const char* what) {
  int n = 0;
  for (const char* p = text; (p = strstr(p, what)); p += strlen(what)) n++;
  return n;
}

KTEST(bus_clocks, named_clocks_are_forced_on_at_bind_and_off_at_unbind) {
  ktest::driver_model_up();
  static bus_type clk_bus = {.name = "zt_clk"};
  KASSERT_EQ(bus_register(&clk_bus), 0);
  static const char* const names[] = {"enet", "usb", "zt_missing", nullptr};
  static bus_clk_block block = {.con_ids = names};
  pm_clk_add_notifier(nullptr, &block);  // ignored
  pm_clk_add_notifier(&clk_bus, nullptr);
  pm_clk_add_notifier(&clk_bus, &block);
  static device_driver drv = {.name = "zt_clkdrv", .bus = &clk_bus, .probe = accept};
  KASSERT_EQ(driver_register(&drv), 0);
  clk* enet = clk_get(nullptr, "enet");
  clk* usb = clk_get(nullptr, "usb");
  s32 enet_before = enet->refcnt, usb_before = usb->refcnt;
  u64 mark = ktest::log_mark();
  device* dev = bus_device(&clk_bus, "zt_clk0");
  KASSERT_EQ(device_register(dev), 0);
  KEXPECT_EQ(enet->refcnt, enet_before + 1);
  KEXPECT_EQ(usb->refcnt, usb_before + 1);
  KEXPECT_EQ(count_of(ktest::log_since(mark), "zt_clkdrv zt_clk0: Runtime PM disabled, clock forced on.\n"), 2);
  device_release_driver(dev);
  KEXPECT_EQ(enet->refcnt, enet_before);
  KEXPECT_EQ(usb->refcnt, usb_before);
  KEXPECT_EQ(count_of(ktest::log_since(mark), "Runtime PM disabled, clock forced off.\n"), 2);
  device_unregister(dev);
  driver_unregister(&drv);
  bus_unregister_notifier(&clk_bus, &block.nb);
  bus_unregister(&clk_bus);
}

KTEST(driver_modules, built_in_drivers_link_to_their_module_directory) {
  ktest::driver_model_up();
  if (!module_kset) KASSERT_EQ(param_sysfs_init(), 0);
  ktest::sysfs_view sys;
  auto* mk = static_cast<module_kobject*>(kzalloc(sizeof(module_kobject), GFP_KERNEL));
  mk->kobj.kset = module_kset;
  KASSERT_EQ(kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "zt_foo"), 0);
  static bus_type mod_bus = {.name = "zt_modbus"};
  KASSERT_EQ(bus_register(&mod_bus), 0);
  static device_driver foo = {.name = "zt_foo", .bus = &mod_bus, .mod_name = "zt_foo"};
  static device_driver foo2 = {.name = "zt_foo2", .bus = &mod_bus, .mod_name = "zt_foo"};
  static device_driver orphan = {.name = "zt_orphan", .bus = &mod_bus, .mod_name = "zt_nomodule"};
  KASSERT_EQ(driver_register(&foo), 0);
  KASSERT_EQ(driver_register(&foo2), 0);  // the same "drivers" directory again
  KASSERT_EQ(driver_register(&orphan), 0);
  KEXPECT_STREQ(sys.link("/bus/zt_modbus/drivers/zt_foo/module"), "../../../../module/zt_foo");
  KEXPECT_STREQ(sys.link("/module/zt_foo/drivers/zt_modbus:zt_foo"), "../../../bus/zt_modbus/drivers/zt_foo");
  KEXPECT_STREQ(sys.link("/module/zt_foo/drivers/zt_modbus:zt_foo2"), "../../../bus/zt_modbus/drivers/zt_foo2");
  KEXPECT(!sys.exists("/bus/zt_modbus/drivers/zt_orphan/module"));
  driver_unregister(&foo);
  KEXPECT(!sys.exists("/module/zt_foo/drivers/zt_modbus:zt_foo"));
  driver_unregister(&foo2);
  driver_unregister(&orphan);
  bus_unregister(&mod_bus);
  kobject_put(mk->drivers_dir);
  kobject_put(&mk->kobj);
  kfree(mk);
}

KTEST(cpu_devices, masks_topology_and_lookups) {
  ktest::driver_model_up();
  ktest::sysfs_view sys;
  // Both hardware threads get devices; the topology files are made for the
  // CPUs online at the time, here cpu1 alone.
  static cpu records[2];
  cpumask saved_possible = cpu_possible_bits, saved_online = cpu_online_bits;
  set_cpu_possible(0, true);
  set_cpu_possible(1, true);
  register_cpu(&records[0], 0);  // -EEXIST when registered before
  register_cpu(&records[1], 1);
  init_cpu_online(&saved_online);
  set_cpu_online(0, false);
  set_cpu_online(1, true);
  topology_sysfs_init();
  KEXPECT_STREQ(sys.text("/devices/system/cpu/online"), "1\n");
  KEXPECT_STREQ(sys.text("/devices/system/cpu/possible"), "0-1\n");
  KEXPECT_STREQ(sys.text("/devices/system/cpu/offline"), "0\n");
  init_cpu_online(&saved_online);
  const struct {
    const char* file;
    const char* text;
  } files[] = {
      {"/devices/system/cpu/kernel_max", "1\n"},
      {"/devices/system/cpu/cpu1/topology/thread_siblings", "2\n"},
      {"/devices/system/cpu/cpu1/topology/thread_siblings_list", "1\n"},
      {"/devices/system/cpu/cpu1/topology/core_siblings_list", "1\n"},
      {"/devices/system/cpu/cpu1/topology/core_id", "0\n"},
      {"/devices/system/cpu/cpu1/topology/physical_package_id", "-1\n"},
  };
  for (auto& f : files) KEXPECT_STREQ(sys.text(f.file), f.text);
  KEXPECT_STREQ(sys.link("/devices/system/cpu/cpu1/subsystem"), "../../../../bus/cpu");
  KEXPECT(get_cpu_device(1) != nullptr);
  KEXPECT(get_cpu_device(NR_CPUS) == nullptr);
  KEXPECT(get_cpu_device(-1) == nullptr);
  KEXPECT_EQ(register_cpu(&records[1], 1), -EEXIST);
  cpu_possible_bits = saved_possible;
}

char shutdown_order[4];
int nshutdown;
void shut_a() { shutdown_order[nshutdown++] = 'a'; }
void shut_b() { shutdown_order[nshutdown++] = 'b'; }

KTEST(syscore, shutdown_runs_the_newest_first_and_skips_empty_records) {
  static syscore_ops a = {.shutdown = shut_a};
  static syscore_ops empty = {};
  static syscore_ops b = {.shutdown = shut_b};
  register_syscore_ops(&a);
  register_syscore_ops(&empty);
  register_syscore_ops(&b);
  nshutdown = 0;
  syscore_shutdown();
  shutdown_order[nshutdown] = 0;
  KEXPECT_STREQ(shutdown_order, "ba");
  unregister_syscore_ops(&b);
  unregister_syscore_ops(&empty);
  unregister_syscore_ops(&a);
}

}  // namespace
}  // namespace zelvo
