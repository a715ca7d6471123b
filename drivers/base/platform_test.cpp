// The platform bus: names from instance ids, automatic ids, resource
// claims and conflicts, id tables, resource look-ups, probing once, and
// the device's files.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ioport.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/platform_device.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ktest_sysfs_view.h"

namespace zelvo {
namespace {

KTEST(platform_bus, names_follow_the_instance_id_and_automatic_ids_come_back) {
  ktest::driver_model_up();
  const struct {
    int id;
    const char* name;
  } cases[] = {{-1, "zt_pn"}, {3, "zt_pn.3"}, {-2, "zt_pn.0.auto"}};
  platform_device* devs[3];
  for (int i = 0; i < 3; i++) {
    devs[i] = platform_device_alloc("zt_pn", cases[i].id);
    KASSERT_EQ(platform_device_add(devs[i]), 0);
    KEXPECT_STREQ(dev_name(&devs[i]->dev), cases[i].name);
    KEXPECT(devs[i]->dev.parent == &platform_bus);
  }
  KEXPECT_EQ(devs[2]->id, 0);
  platform_device_del(devs[2]);
  KEXPECT_EQ(devs[2]->id, -2);
  platform_device_put(devs[2]);
  platform_device* again = platform_device_alloc("zt_pn", -2);
  KASSERT_EQ(platform_device_add(again), 0);
  KEXPECT_STREQ(dev_name(&again->dev), "zt_pn.0.auto");  // the id was returned
  platform_device_unregister(again);
  platform_device_unregister(devs[1]);
  platform_device_unregister(devs[0]);
}

KTEST(platform_bus, overlapping_windows_fail_and_release_what_was_claimed) {
  ktest::driver_model_up();
  const resource first[] = {{0x1e100000, 0x1e1000ff, nullptr, IORESOURCE_MEM, nullptr, nullptr, nullptr}};
  const resource second[] = {
      {0x1e200000, 0x1e2000ff, nullptr, IORESOURCE_MEM, nullptr, nullptr, nullptr},
      {0x1e1000f0, 0x1e10010f, nullptr, IORESOURCE_MEM, nullptr, nullptr, nullptr},
      {7, 7, nullptr, IORESOURCE_IRQ, nullptr, nullptr, nullptr},
  };
  platform_device* a = platform_device_alloc("zt_res", 1);
  platform_device* b = platform_device_alloc("zt_res", 2);
  KASSERT_EQ(platform_device_add_resources(a, first, 1), 0);
  KASSERT_EQ(platform_device_add_resources(b, second, 3), 0);
  KASSERT_EQ(platform_device_add(a), 0);
  KEXPECT_STREQ(a->resource[0].name, "zt_res.1");  // unnamed windows take the device's name
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(platform_device_add(b), -EBUSY);
  KEXPECT(strstr(ktest::log_since(mark), "zt_res.2: failed to claim resource 1\n"));
  KEXPECT(b->resource[0].parent == nullptr);  // its first window went back
  resource probe = {0x1e200000, 0x1e2000ff, "zt", IORESOURCE_MEM, nullptr, nullptr, nullptr};
  KEXPECT_EQ(insert_resource(&iomem_resource, &probe), 0);
  release_resource(&probe);
  // Look-ups count only resources of the asked type.
  KEXPECT(platform_get_resource(b, IORESOURCE_MEM, 1) == &b->resource[1]);
  KEXPECT(platform_get_resource(b, IORESOURCE_MEM, 2) == nullptr);
  KEXPECT_EQ(platform_get_irq(b, 0), 7);
  KEXPECT_EQ(platform_get_irq(a, 0), -ENXIO);
  platform_device_put(b);
  platform_device_unregister(a);
}

int probed;
const platform_device_id* seen_entry;
int record_probe(platform_device* pdev) {
  probed++;
  seen_entry = pdev->id_entry;
  return 0;
}

KTEST(platform_bus, id_tables_match_listed_names_only) {
  ktest::driver_model_up();
  static const platform_device_id ids[] = {{"zt_alpha", 1}, {"zt_beta", 2}, {}};
  static platform_driver drv = {.probe = record_probe, .driver = {.name = "zt_table"}, .id_table = ids};
  KASSERT_EQ(platform_driver_register(&drv), 0);
  probed = 0;
  const char* names[] = {"zt_beta", "zt_table", "zt_gamma"};
  platform_device* devs[3];
  for (int i = 0; i < 3; i++) {
    devs[i] = platform_device_alloc(names[i], -1);
    KASSERT_EQ(platform_device_add(devs[i]), 0);
  }
  KEXPECT_EQ(probed, 1);
  KEXPECT(seen_entry == &ids[1]);
  KEXPECT(devs[0]->dev.driver == &drv.driver);
  KEXPECT(devs[1]->dev.driver == nullptr);  // the driver's own name is not in its table
  for (platform_device* p : devs) platform_device_unregister(p);
  platform_driver_unregister(&drv);
}

KTEST(platform_bus, probing_once_refuses_later_devices) {
  ktest::driver_model_up();
  static platform_driver lonely = {.driver = {.name = "zt_once"}};
  KEXPECT_EQ(platform_driver_probe(&lonely, record_probe), -ENODEV);
  KEXPECT(driver_find("zt_once", &platform_bus_type) == nullptr);  // not left registered
  static platform_driver once = {.driver = {.name = "zt_once2"}};
  platform_device* first = platform_device_alloc("zt_once2", 1);
  KASSERT_EQ(platform_device_add(first), 0);
  probed = 0;
  KEXPECT_EQ(platform_driver_probe(&once, record_probe), 0);
  KEXPECT_EQ(probed, 1);
  platform_device* later = platform_device_alloc("zt_once2", 2);
  KASSERT_EQ(platform_device_add(later), 0);
  KEXPECT_EQ(probed, 1);
  KEXPECT(later->dev.driver == nullptr);
  platform_device_unregister(later);
  platform_device_unregister(first);
  platform_driver_unregister(&once);
}

KTEST(platform_bus, devices_show_modalias_and_register_in_full) {
  ktest::sysfs_view sys;
  const u32 data = 0x5a5a;
  platform_device_info info = {.name = "zt_full", .id = 4, .data = &data, .size_data = sizeof(data),
                               .dma_mask = 0xffffffff};
  platform_device* pdev = platform_device_register_full(&info);
  KASSERT(!IS_ERR(pdev));
  KEXPECT_EQ(*static_cast<u32*>(pdev->dev.platform_data), 0x5a5au);
  KEXPECT_EQ(*pdev->dev.dma_mask, 0xffffffffull);
  KEXPECT_STREQ(sys.text("/devices/platform/zt_full.4/modalias"), "platform:zt_full\n");
  KEXPECT_STREQ(sys.text("/bus/platform/devices/zt_full.4/uevent"), "MODALIAS=platform:zt_full\n");
  platform_device_unregister(pdev);
  KEXPECT(!sys.exists("/devices/platform/zt_full.4"));
}

char early_probed[8];
int nearly;
int note_early(platform_device* pdev) {
  early_probed[nearly++] = static_cast<char>('0' + pdev->id);
  return 0;
}

KTEST(platform_bus, early_drivers_probe_the_requested_id_first) {
  static platform_device devs[2] = {{.name = "zt_early", .id = 0}, {.name = "zt_early", .id = 1}};
  static platform_driver pdrv = {.probe = note_early, .driver = {.name = "zt_early"}};
  static char options[32];
  static early_platform_driver epdrv = {.class_str = "zt_class", .pdrv = &pdrv, .buffer = options, .bufsize = 32};
  platform_device* list[] = {&devs[0], &devs[1]};
  early_platform_add_devices(list, 2);
  early_platform_add_devices(list, 2);  // once only
  const struct {
    const char* option;
    int requested;
    const char* rest;
    const char* order;
    bool parse_warning;
  } cases[] = {
      {"zt_early.1,fast", 1, "fast", "10", false},
      {"zt_early", -1, "", "01", false},
      {"zt_early.x", EARLY_PLATFORM_ID_ERROR, "zt_early.x", "01", true},
  };
  for (auto& c : cases) {
    char buf[32];
    strlcpy(buf, c.option, sizeof(buf));
    KEXPECT_EQ(early_platform_driver_register(&epdrv, buf), 0);
    KEXPECT_EQ(epdrv.requested_id, c.requested);
    KEXPECT_STREQ(options, c.rest);
    nearly = 0;
    u64 mark = ktest::log_mark();
    KEXPECT_EQ(early_platform_driver_probe("zt_class", 2, 0), 2);
    early_probed[nearly] = 0;
    KEXPECT_STREQ(early_probed, c.order);
    KEXPECT_EQ(strstr(ktest::log_since(mark), "zt_class: unable to parse zt_early parameter\n") != nullptr,
               c.parse_warning);
  }
  KEXPECT_STREQ(dev_name(&devs[1].dev), "zt_early.1");
  KEXPECT_EQ(early_platform_driver_probe("zt_other", 2, 0), 0);
  early_platform_cleanup();
  KEXPECT(devs[0].dev.devres_head.next == nullptr);
  list_del(&epdrv.list);
  for (auto& d : devs) kfree(d.dev.init_name);
}

}  // namespace
}  // namespace zelvo
