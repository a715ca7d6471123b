// Buses and binding: probe results, duplicate drivers, the bus's and the
// drivers' files (autoprobe, drivers_probe, bind, unbind) with hostile
// input, deferral retried at the end of start-up and after every later
// binding, unbinding with managed resources, notifier events, interfaces
// and the bus's walkers.
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>

#include "../../kernel/ktest_signals.h"
#include "../../kernel/ktest_tasks.h"
#include "../../kernel/workqueue_internal.h"
#include "ktest_sysfs_view.h"

namespace zelvo {
namespace {

// Drivers match devices whose name starts with the driver's name.
int prefix_match(device* dev, device_driver* drv) {
  return strncmp(dev_name(dev), drv->name, strlen(drv->name)) == 0;
}

bus_type dd_bus = {.name = "zt_dd", .match = prefix_match};

void free_device(device* dev) { kfree(dev); }

void up() {
  ktest::driver_model_up();
  if (!dd_bus.p) KASSERT_EQ(bus_register(&dd_bus), 0);
}

device* new_device(const char* name) {
  auto* dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
  dev->bus = &dd_bus;
  dev->release = free_device;
  dev_set_name(dev, "%s", name);
  return dev;
}

// Probes answer what the test asks for, and count their calls.
int probe_result[4];
int probe_calls[4];
char removed[8];
int nremoved;

template <int N> int probe_n(device*) {
  probe_calls[N]++;
  return probe_result[N];
}
template <int N> int remove_n(device* dev) {
  removed[nremoved++] = static_cast<char>('0' + N);
  return 0;
}

KTEST(driver_binding, probe_errors_try_the_next_driver_and_are_reported_as_asked) {
  up();
  static device_driver first = {.name = "zt_p", .bus = &dd_bus, .probe = probe_n<0>, .remove = remove_n<0>};
  static device_driver second = {.name = "zt_p", .bus = &dd_bus, .probe = probe_n<1>, .remove = remove_n<1>};
  static device_driver other = {.name = "zt_pr", .bus = &dd_bus, .probe = probe_n<1>, .remove = remove_n<1>};
  KASSERT_EQ(driver_register(&first), 0);
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(driver_register(&second), -EBUSY);  // the same name on the bus
  KEXPECT(strstr(ktest::log_since(mark), "Error: Driver 'zt_p' is already registered, aborting...\n"));
  KASSERT_EQ(driver_register(&other), 0);
  const struct {
    int first_result;
    bool warned;
    bool bound_to_other;
  } cases[] = {
      {-ENODEV, false, true},
      {-ENXIO, false, true},
      {-EIO, true, true},
      {0, false, false},
  };
  for (auto& c : cases) {
    probe_result[0] = c.first_result;
    probe_result[1] = 0;
    probe_calls[0] = probe_calls[1] = 0;
    mark = ktest::log_mark();
    device* dev = new_device("zt_probe");
    KASSERT_EQ(device_register(dev), 0);
    KEXPECT_EQ(probe_calls[0], 1);
    KEXPECT_EQ(dev->driver == &other, c.bound_to_other);
    bool warned = strstr(ktest::log_since(mark), "zt_p: probe of zt_probe failed with error -5\n") != nullptr;
    KEXPECT_EQ(warned, c.warned);
    KEXPECT_EQ(strstr(ktest::log_since(mark), "probe of") != nullptr, c.warned);
    device_unregister(dev);
  }
  driver_unregister(&other);
  driver_unregister(&first);
  u64 before = ktest::log_mark();
  driver_unregister(&first);  // not registered any more
  KEXPECT(strstr(ktest::log_since(before), "Unexpected driver unregister!\n"));
}

KTEST(driver_binding, bus_and_driver_files_bind_and_unbind_and_refuse_junk) {
  up();
  ktest::sysfs_view sys;
  static device_driver drv = {.name = "zt_f", .bus = &dd_bus, .probe = probe_n<2>};
  static device_driver rival = {.name = "zt_g", .bus = &dd_bus, .probe = probe_n<2>};
  probe_result[2] = 0;
  KASSERT_EQ(sys.store("/bus/zt_dd/drivers_autoprobe", "0\n"), 2);
  KEXPECT_STREQ(sys.text("/bus/zt_dd/drivers_autoprobe"), "0\n");
  KASSERT_EQ(driver_register(&drv), 0);
  KASSERT_EQ(driver_register(&rival), 0);
  device* dev = new_device("zt_f1");
  KASSERT_EQ(device_register(dev), 0);
  KEXPECT(dev->driver == nullptr);  // no automatic binding
  const struct {
    const char* file;
    const char* text;
    s32 result;
    device_driver* bound;
  } steps[] = {
      {"/bus/zt_dd/drivers_probe", "zt_nothing", -ENODEV, nullptr},
      {"/bus/zt_dd/drivers_probe", "\xff\xfe", -ENODEV, nullptr},
      {"/bus/zt_dd/drivers/zt_f/bind", "zt_nothing\n", -ENODEV, nullptr},
      {"/bus/zt_dd/drivers/zt_g/bind", "zt_f1", -ENODEV, nullptr},  // does not match
      {"/bus/zt_dd/drivers/zt_f/unbind", "zt_f1", -ENODEV, nullptr},  // not bound to it
      {"/bus/zt_dd/drivers/zt_f/bind", "zt_f1\n", 6, &drv},
      {"/bus/zt_dd/drivers/zt_f/bind", "zt_f1", -ENODEV, &drv},  // bound already
      {"/bus/zt_dd/drivers/zt_g/unbind", "zt_f1", -ENODEV, &drv},
      {"/bus/zt_dd/drivers/zt_f/unbind", "zt_f1\n", 6, nullptr},
      {"/bus/zt_dd/drivers_probe", "zt_f1\n", 6, &drv},
      {"/bus/zt_dd/uevent", "junk", 4, &drv},  // the bus's own events ignore junk
  };
  for (auto& s : steps) {
    KEXPECT_EQ(sys.store(s.file, s.text), s.result);
    KEXPECT(dev->driver == s.bound);
  }
  KEXPECT_STREQ(sys.link("/bus/zt_dd/devices/zt_f1/driver"), "../../bus/zt_dd/drivers/zt_f");
  KEXPECT_STREQ(sys.link("/bus/zt_dd/drivers/zt_f/zt_f1"), "../../../../devices/zt_f1");
  // A probe that fails through "bind" leaves the device unbound.
  device_release_driver(dev);
  probe_result[2] = -EIO;
  KEXPECT_EQ(sys.store("/bus/zt_dd/drivers/zt_f/bind", "zt_f1"), -ENODEV);
  probe_result[2] = -ENXIO;
  KEXPECT_EQ(sys.store("/bus/zt_dd/drivers/zt_f/bind", "zt_f1"), -ENODEV);
  KEXPECT_EQ(sys.store("/bus/zt_dd/drivers_autoprobe", "1"), 1);
  device_unregister(dev);
  driver_unregister(&rival);
  driver_unregister(&drv);
}

// Deferral: the device waits until the driver it needs has been bound.
bool supplier_ready;
int deferring_probe(device*) {
  probe_calls[3]++;
  return supplier_ready ? 0 : -EPROBE_DEFER;
}
int supplier_probe(device*) {
  supplier_ready = true;
  return 0;
}

KTEST(driver_binding, deferred_devices_retry_at_late_start_and_after_each_binding) {
  up();
  ktest::signals_up();
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  if (!system_wq) KASSERT(ktest::run_in_thread([] { init_workqueues(); }, 200000, ktest::tick_once));
  static device_driver consumer = {.name = "zt_consumer", .bus = &dd_bus, .probe = deferring_probe};
  static device_driver supplier = {.name = "zt_supplier", .bus = &dd_bus, .probe = supplier_probe};
  static device_driver bystander = {.name = "zt_by", .bus = &dd_bus, .probe = probe_n<0>};
  supplier_ready = false;
  probe_calls[3] = 0;
  probe_result[0] = 0;
  device* dev = nullptr;
  device* by = nullptr;
  device* sup = nullptr;
  (void)KEXPECT(ktest::run_in_thread(
      [&] {
        u64 mark = ktest::log_mark();
        KEXPECT_EQ(driver_register(&consumer), 0);
        KEXPECT_EQ(driver_register(&supplier), 0);
        KEXPECT_EQ(driver_register(&bystander), 0);
        dev = new_device("zt_consumer0");
        KEXPECT_EQ(device_register(dev), 0);
        (void)KEXPECT(strstr(ktest::log_since(mark), "zt_dd zt_consumer0: Driver zt_consumer requests probe deferral\n"));
        (void)KEXPECT(dev->driver == nullptr);
        int calls = probe_calls[3];
        // The late initcall retries the device once (still deferring).
        KEXPECT_EQ(deferred_probe_initcall(), 0);
        KEXPECT_EQ(probe_calls[3], calls + 1);
        // Every binding retries it: one that does not help ...
        by = new_device("zt_by0");
        KEXPECT_EQ(device_register(by), 0);
        (void)KEXPECT(by->driver == &bystander);
        flush_workqueue(system_wq);
        int settle = 0;
        while (probe_calls[3] < calls + 2 && settle++ < 1000) schedule();
        KEXPECT_EQ(probe_calls[3], calls + 2);
        (void)KEXPECT(dev->driver == nullptr);
        // ... and the one it was waiting for.
        sup = new_device("zt_supplier0");
        KEXPECT_EQ(device_register(sup), 0);
        settle = 0;
        while (!dev->driver && settle++ < 1000) schedule();
        (void)KEXPECT(dev->driver == &consumer);
        KEXPECT_EQ(probe_calls[3], calls + 3);
      },
      1000000, ktest::tick_once));
  device* all[] = {dev, by, sup};
  for (device* d : all)
    if (d) device_unregister(d);
  driver_unregister(&bystander);
  driver_unregister(&supplier);
  driver_unregister(&consumer);
}

// Unbinding: remove first, then the managed resources newest first.
char events[16];
int nevents;
void note_release(device*, void* res) { events[nevents++] = *static_cast<char*>(res); }
int probe_with_resources(device* dev) {
  for (char c = 'a'; c <= 'c'; c++) {
    auto* r = static_cast<char*>(devres_alloc(note_release, 1, GFP_KERNEL));
    *r = c;
    devres_add(dev, r);
  }
  dev_set_drvdata(dev, dev);
  return 0;
}
int remove_noting(device*) {
  events[nevents++] = 'R';
  return 0;
}

int note_event(notifier_block*, u32 action, void*) {
  events[nevents++] = static_cast<char>('0' + action);
  return 0;
}

KTEST(driver_binding, unbinding_runs_remove_then_releases_resources_and_notifies) {
  up();
  static device_driver drv = {.name = "zt_res", .bus = &dd_bus, .probe = probe_with_resources, .remove = remove_noting};
  static notifier_block nb = {.notifier_call = note_event};
  KASSERT_EQ(bus_register_notifier(&dd_bus, &nb), 0);
  KASSERT_EQ(driver_register(&drv), 0);
  nevents = 0;
  device* dev = new_device("zt_res0");
  KASSERT_EQ(device_register(dev), 0);
  KEXPECT(dev_get_drvdata(dev) == dev);
  device_release_driver(dev);
  KEXPECT(dev_get_drvdata(dev) == nullptr);
  KEXPECT(dev->driver == nullptr);
  device_unregister(dev);
  events[nevents] = 0;
  // added, bind, bound, unbind, remove, c, b, a, unbound, deleted
  KEXPECT_STREQ(events, "1345Rcba62");
  bus_unregister_notifier(&dd_bus, &nb);
  driver_unregister(&drv);
}

// A bus method takes precedence over the driver's, with a warning.
int bus_probe_calls;
int counting_bus_probe(device*) {
  bus_probe_calls++;
  return 0;
}

KTEST(driver_binding, bus_probe_method_wins_and_driver_is_told_to_update) {
  up();
  static bus_type method_bus = {.name = "zt_method", .probe = counting_bus_probe};
  KASSERT_EQ(bus_register(&method_bus), 0);
  static device_driver drv = {.name = "zt_m", .bus = &method_bus, .probe = probe_n<0>};
  probe_calls[0] = 0;
  u64 mark = ktest::log_mark();
  KASSERT_EQ(driver_register(&drv), 0);
  KEXPECT(strstr(ktest::log_since(mark), "Driver 'zt_m' needs updating - please use bus_type methods\n"));
  device* dev = new_device("zt_m0");
  dev->bus = &method_bus;
  bus_probe_calls = 0;
  KASSERT_EQ(device_register(dev), 0);
  KEXPECT_EQ(bus_probe_calls, 1);
  KEXPECT_EQ(probe_calls[0], 0);
  KEXPECT(dev->driver == &drv);
  device_unregister(dev);
  driver_unregister(&drv);
  bus_unregister(&method_bus);
}

KTEST(driver_binding, failed_bus_attribute_leaves_nothing_behind) {
  up();
  ktest::sysfs_view sys;
  static bus_attribute twice[] = {{{"zt_x", 0444}, nullptr, nullptr}, {{"zt_x", 0444}, nullptr, nullptr}, {}};
  static bus_type bad = {.name = "zt_bad", .bus_attrs = twice};
  KEXPECT_EQ(bus_register(&bad), -EEXIST);
  KEXPECT(bad.p == nullptr);
  KEXPECT(!sys.exists("/bus/zt_bad"));
}

int count_add(device*, subsys_interface*) {
  events[nevents++] = '+';
  return 0;
}
int count_remove(device*, subsys_interface*) {
  events[nevents++] = '-';
  return 0;
}
int by_id_order(const device* a, const device* b) { return static_cast<int>(a->id) - static_cast<int>(b->id); }
int collect(device* dev, void* data) {
  char* s = static_cast<char*>(data);
  s[strlen(s)] = static_cast<char>('0' + dev->id);
  return 0;
}

KTEST(driver_binding, walkers_finders_interfaces_and_sorting) {
  up();
  static bus_type walk_bus = {.name = "zt_walk", .dev_name = "w"};
  KASSERT_EQ(bus_register(&walk_bus), 0);
  static subsys_interface sif = {.name = "zt_sif", .subsys = &walk_bus, .add_dev = count_add,
                                 .remove_dev = count_remove};
  nevents = 0;
  device* devs[3];
  const u32 ids[] = {2, 0, 1};
  for (int i = 0; i < 3; i++) {
    devs[i] = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
    devs[i]->bus = &walk_bus;
    devs[i]->id = ids[i];
    devs[i]->release = free_device;
    KASSERT_EQ(device_register(devs[i]), 0);
  }
  KEXPECT_EQ(subsys_interface_register(&sif), 0);  // sees the three devices
  KEXPECT_EQ(subsys_interface_register(nullptr), -ENODEV);
  device* found = subsys_find_device_by_id(&walk_bus, 1, devs[1]);  // the one after the hint
  KEXPECT(found == devs[2]);
  put_device(found);
  found = bus_find_device_by_name(&walk_bus, nullptr, "w0\n");
  KEXPECT(found == devs[1]);
  put_device(found);
  KEXPECT(bus_find_device_by_name(&walk_bus, nullptr, "w9") == nullptr);
  char order[8] = {};
  bus_for_each_dev(&walk_bus, nullptr, order, collect);
  KEXPECT_STREQ(order, "201");
  bus_sort_breadthfirst(&walk_bus, by_id_order);
  memset(order, 0, sizeof(order));
  bus_for_each_dev(&walk_bus, nullptr, order, collect);
  KEXPECT_STREQ(order, "012");
  subsys_interface_unregister(&sif);
  events[nevents] = 0;
  KEXPECT_STREQ(events, "+++---");
  for (device* dev : devs) device_unregister(dev);
  bus_unregister(&walk_bus);
}

}  // namespace
}  // namespace zelvo
