// Which configuration the generic driver installs, over made-up
// configuration sets: power budget, vendor-specific first interfaces and
// the vendor networking protocols that a later configuration replaces.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../base/ktest_base.h"
#include "usb_priv.h"

namespace zelvo::ktest {
namespace {

int choose_no_start(usb_hcd*) { return 0; }
void choose_no_stop(usb_hcd*) {}
const hc_driver choose_driver = {.description = "choose_hcd", .hcd_priv_size = 0, .flags = HCD_USB2,
                                 .start = choose_no_start, .stop = choose_no_stop};

constexpr int NO_INTF = -1;

struct config_spec {
  u8 value;
  u8 max_power;  // bMaxPower, in units of 2 mA (8 mA at SuperSpeed)
  int intf_class;  // NO_INTF: the configuration has no interfaces
  u8 intf_subclass;
  u8 intf_protocol;
};

struct choose_case {
  const char* name;
  u8 device_class;
  usb_device_speed speed;
  u16 bus_mA;
  int nconfigs;
  config_spec configs[3];
  int want;
  const char* want_log;  // a line the choice logs, or null
};

const choose_case choose_cases[] = {
    {"the first plain configuration wins", 0, USB_SPEED_HIGH, 500, 2, {{1, 50, 8, 6, 0x50}, {2, 50, 8, 6, 0x50}}, 1,
     nullptr},
    {"a vendor-specific first interface yields to a later class one", 0, USB_SPEED_HIGH, 500, 2,
     {{1, 50, 0xff, 0, 0}, {2, 50, 3, 1, 1}}, 2, nullptr},
    {"only vendor-specific configurations: the first is kept", 0, USB_SPEED_HIGH, 500, 2,
     {{3, 50, 0xff, 0, 0}, {4, 50, 0xff, 0, 0}}, 3, nullptr},
    {"a vendor-specific device takes its first configuration", 0xff, USB_SPEED_HIGH, 500, 2,
     {{1, 50, 8, 6, 0x50}, {2, 50, 8, 6, 0x50}}, 1, nullptr},
    {"a configuration without interfaces is a last resort", 0, USB_SPEED_HIGH, 500, 2,
     {{1, 50, NO_INTF, 0, 0}, {2, 50, 8, 6, 0x50}}, 2, nullptr},
    {"RNDIS first yields to the standard configuration", 0, USB_SPEED_HIGH, 500, 2,
     {{1, 50, 0x02, 0x02, 0xff}, {2, 50, 0x02, 0x06, 0x00}}, 2, nullptr},
    {"ActiveSync first yields to the standard configuration", 0, USB_SPEED_HIGH, 500, 2,
     {{1, 50, 0xef, 0x01, 0x01}, {2, 50, 0x02, 0x06, 0x00}}, 2, nullptr},
    {"RNDIS is kept when nothing better follows", 0, USB_SPEED_HIGH, 500, 2,
     {{1, 50, 0x02, 0x02, 0xff}, {2, 50, 0xff, 0, 0}}, 1, nullptr},
    {"a lone RNDIS configuration is taken at once", 0, USB_SPEED_HIGH, 500, 1, {{7, 50, 0x02, 0x02, 0xff}}, 7,
     nullptr},
    {"RNDIS in a later configuration is an ordinary class", 0, USB_SPEED_HIGH, 500, 2,
     {{1, 50, 0xff, 0, 0}, {2, 50, 0x02, 0x02, 0xff}}, 2, nullptr},
    {"a configuration drawing more than the port gives is skipped", 0, USB_SPEED_HIGH, 100, 2,
     {{1, 250, 8, 6, 0x50}, {2, 50, 8, 6, 0x50}}, 2,
     "rejected 1 configuration due to insufficient available bus power\n"},
    {"exactly the port's current is enough", 0, USB_SPEED_HIGH, 100, 1, {{1, 50, 8, 6, 0x50}}, 1, nullptr},
    {"SuperSpeed counts bMaxPower in 8 mA units", 0, USB_SPEED_SUPER, 900, 2,
     {{1, 125, 8, 6, 0x50}, {2, 112, 8, 6, 0x50}}, 2,
     "rejected 1 configuration due to insufficient available bus power\n"},
    {"every configuration over budget: none is chosen", 0, USB_SPEED_FULL, 100, 2,
     {{1, 100, 8, 6, 0x50}, {2, 250, 8, 6, 0x50}}, -1,
     "rejected 2 configurations due to insufficient available bus power\n"},
    {"a device without configurations gets none", 0, USB_SPEED_FULL, 500, 0, {}, -1,
     "no configuration chosen from 0 choices\n"},
};

// One made-up configuration: descriptor and, unless it has none, a first
// interface cache with a single altsetting.
struct choose_fake_config {
  usb_interface_cache* cache = nullptr;
  void fill(usb_host_config* c, const config_spec& spec) {
    memset(c, 0, sizeof *c);
    c->desc.bConfigurationValue = spec.value;
    c->desc.bMaxPower = spec.max_power;
    if (spec.intf_class == NO_INTF) return;
    cache = static_cast<usb_interface_cache*>(kzalloc(sizeof(usb_interface_cache) + sizeof(usb_host_interface),
                                                       GFP_KERNEL));
    cache->num_altsetting = 1;
    usb_interface_descriptor* d = &cache->altsetting[0].desc;
    d->bInterfaceClass = static_cast<u8>(spec.intf_class);
    d->bInterfaceSubClass = spec.intf_subclass;
    d->bInterfaceProtocol = spec.intf_protocol;
    c->desc.bNumInterfaces = 1;
    c->intf_cache[0] = cache;
  }
  ~choose_fake_config() { kfree(cache); }
};

struct choose_rig {
  device controller{};
  usb_hcd* hcd;
  usb_device* root;
  choose_rig() {
    driver_model_up();
    device_initialize(&controller);
    dev_set_name(&controller, "usb-choose-controller");
    hcd = usb_create_hcd(&choose_driver, &controller, "choose");
    hcd->self.busnum = 7;
    hcd->authorized_default = true;
    root = usb_alloc_dev(nullptr, &hcd->self, 0);
  }
  ~choose_rig() {
    usb_put_dev(root);
    usb_put_hcd(hcd);
    put_device(&controller);
  }
};

int choose_for(choose_rig& rig, const choose_case& c, const char** log) {
  usb_device* udev = usb_alloc_dev(rig.root, &rig.hcd->self, 1);
  usb_host_config configs[3];
  choose_fake_config fakes[3];
  for (int i = 0; i < c.nconfigs; ++i) fakes[i].fill(&configs[i], c.configs[i]);
  udev->descriptor.bDeviceClass = c.device_class;
  udev->descriptor.bNumConfigurations = static_cast<u8>(c.nconfigs);
  udev->config = configs;
  udev->speed = c.speed;
  udev->bus_mA = c.bus_mA;
  udev->authorized = true;
  u64 mark = log_mark();
  int got = usb_choose_configuration(udev);
  *log = log_since(mark);
  // The records are the test's own: the release must not free them.
  udev->config = nullptr;
  udev->descriptor.bNumConfigurations = 0;
  usb_put_dev(udev);
  return got;
}

KTEST(usb_core, the_generic_driver_chooses_a_configuration_by_the_rules) {
  choose_rig rig;
  KASSERT(rig.root != nullptr);
  for (const choose_case& c : choose_cases) {
    const char* log = nullptr;
    int got = choose_for(rig, c, &log);
    if (got != c.want) fail(__FILE__, __LINE__, c.name);
    if (c.want_log && !strstr(log, c.want_log)) fail(__FILE__, __LINE__, c.name);
    if (!c.want_log && strstr(log, "configuration")) fail(__FILE__, __LINE__, c.name);
  }
}

}  // namespace
}  // namespace zelvo::ktest
