// The controller operations for drivers that keep device state of their
// own (addressing, port resets, the end of enumeration, a hub's translator,
// bulk streams, raw port numbers): the core calls them where a device's
// life passes those points, and does without them when they are absent.
#include "../mass-storage/ktest_usb.h"

namespace zelvo::ktest {
namespace {

// The EHCI driver with device-state operations that count their calls;
// the address and hub operations answer address_result and hub_result
// (an address operation that succeeds sends SET_ADDRESS itself).
struct device_hooks_driver {
  static inline int addresses, resets, updates, hub_updates, address_result, hub_result;
  static inline usb_device *hub_dev, *tt_hub;
  static int address(usb_hcd*, usb_device* udev) {
    ++addresses;
    if (address_result) return address_result;
    return usb_control_msg(udev, usb_sndaddr0pipe(), USB_REQ_SET_ADDRESS, 0, 2, 0, nullptr, 0, USB_CTRL_SET_TIMEOUT);
  }
  static int reset(usb_hcd*, usb_device*) { return ++resets, -EIO; }
  static int update(usb_hcd*, usb_device*) { return ++updates, -EIO; }
  static int update_hub(usb_hcd*, usb_device* hdev, usb_tt* tt, gfp_t) {
    hub_dev = hdev;
    tt_hub = tt ? tt->hub : nullptr;
    return ++hub_updates, hub_result;
  }
  hc_driver driver;
  usb_hcd* hcd;
  const hc_driver* saved;
  device_hooks_driver(usb_hcd* h, bool with_address) : driver(*h->driver), hcd(h), saved(h->driver) {
    addresses = resets = updates = hub_updates = address_result = hub_result = 0;
    hub_dev = tt_hub = nullptr;
    if (with_address) driver.address_device = address;
    driver.reset_device = reset;
    driver.update_device = update;
    driver.update_hub_device = update_hub;
    hcd->driver = &driver;
  }
  ~device_hooks_driver() { hcd->driver = saved; }
};

// A stick is enumerated through the controller's operations: each port
// reset is reported (a failure there changes nothing) and the end of
// enumeration once. A controller that addresses devices itself is asked
// instead of SET_ADDRESS being sent; when it refuses, the attempts fail
// with the usual message and no device stays on the port.
KTEST(usb_devices, a_controller_that_keeps_device_state_is_told_of_each_step) {
  const struct {
    bool with_address;
    int address_result;
    bool enumerated;
  } cases[] = {
      {false, 0, true},
      {true, 0, true},
      {true, -EPROTO, false},
  };
  for (const auto& c : cases) {
    ehci_rig rig;
    KASSERT(rig.hcd != nullptr);
    device_hooks_driver hooks(rig.hcd, c.with_address);
    device_hooks_driver::address_result = c.address_result;
    u64 mark = log_mark();
    char words[64];
    snprintf(words, sizeof words, "size=%llu", static_cast<unsigned long long>(STICK_BYTES));
    KASSERT_EQ(zs_ktest_usb_stick(0, words), 0);
    if (!c.enumerated) {
      KEXPECT(rig.wait_for([&] { return strstr(log_since(mark), "unable to enumerate USB device") != nullptr; }));
      KEXPECT(strstr(log_since(mark), "device not accepting address") != nullptr);
      KEXPECT(rig.child() == nullptr);
      KEXPECT(device_hooks_driver::addresses >= 2);
      KEXPECT_EQ(device_hooks_driver::updates, 0);
      continue;
    }
    KEXPECT(rig.wait_for([&] { return rig.disk() != nullptr; }));
    KEXPECT_EQ(device_hooks_driver::addresses, c.with_address ? 1 : 0);
    KEXPECT(device_hooks_driver::resets >= 1);
    KEXPECT_EQ(device_hooks_driver::updates, 1);
    KEXPECT(rig.child() && rig.child()->state == USB_STATE_CONFIGURED);
  }
}

// A hub's translator is shown to the controller while the hub is set up;
// a controller that refuses it leaves the hub unconfigured, with the reason.
KTEST(usb_hub, the_controller_is_told_of_a_hubs_translator) {
  const int results[] = {0, -ENOMEM};
  for (int result : results) {
    ehci_rig rig;
    KASSERT(rig.hcd != nullptr);
    device_hooks_driver hooks(rig.hcd, false);
    device_hooks_driver::hub_result = result;
    u64 mark = log_mark();
    KASSERT_EQ(zs_ktest_usb_hub(0), 0);
    KEXPECT(rig.wait_for([&] { return device_hooks_driver::hub_updates == 1; }));
    usb_device* hdev = rig.child();
    KASSERT(hdev != nullptr);
    KEXPECT(device_hooks_driver::hub_dev == hdev);
    KEXPECT(device_hooks_driver::tt_hub == hdev);
    usb_interface* intf = usb_ifnum_to_if(hdev, 0);
    KASSERT(intf != nullptr);
    if (result == 0) {
      KEXPECT(rig.wait_for([&] { return intf->dev.driver != nullptr; }));
      continue;
    }
    KEXPECT(rig.wait_for([&] {
      return strstr(log_since(mark), "config failed, can't update HCD hub info (err -12)") != nullptr;
    }));
    KEXPECT(intf->dev.driver == nullptr);
  }
}

// Streams: the stub operations count what reaches them.
struct streams_driver {
  static inline int allocs, frees;
  static int alloc(usb_hcd*, usb_device*, usb_host_endpoint**, u32, u32 num_streams, gfp_t) {
    return ++allocs, static_cast<int>(num_streams);
  }
  static int free_all(usb_hcd*, usb_device*, usb_host_endpoint**, u32, gfp_t) { return ++frees, 0; }
};

// Only SuperSpeed bulk endpoints get streams, and only from a controller
// that offers both halves; anything else is -EINVAL for the request and
// nothing for the release. The stick's two bulk endpoints serve, with its
// speed set by hand (this board has no SuperSpeed bus).
KTEST(usb_core, streams_are_asked_for_only_on_superspeed_bulk_endpoints) {
  stick_rig rig;
  KASSERT(rig.ready);
  usb_device* udev = rig.child();
  usb_interface* intf = usb_ifnum_to_if(udev, 0);
  KASSERT(intf != nullptr && intf->cur_altsetting->desc.bNumEndpoints >= 2);
  usb_host_endpoint* bulk[] = {&intf->cur_altsetting->endpoint[0], &intf->cur_altsetting->endpoint[1]};
  usb_host_endpoint* with_control[] = {&intf->cur_altsetting->endpoint[0], &udev->ep0};
  const struct {
    bool alloc_op, free_op, super;
    usb_host_endpoint** eps;
    int result, allocs, frees;
  } cases[] = {
      {true, true, true, bulk, 16, 1, 1},
      {true, true, false, bulk, -EINVAL, 0, 0},
      {true, true, true, with_control, -EINVAL, 0, 0},
      {true, false, true, bulk, -EINVAL, 0, 0},
      {false, true, true, bulk, -EINVAL, 0, 1},
  };
  hc_driver driver = *rig.hcd->driver;
  const hc_driver* saved = rig.hcd->driver;
  usb_device_speed speed = udev->speed;
  for (const auto& c : cases) {
    streams_driver::allocs = streams_driver::frees = 0;
    driver.alloc_streams = c.alloc_op ? streams_driver::alloc : nullptr;
    driver.free_streams = c.free_op ? streams_driver::free_all : nullptr;
    rig.hcd->driver = &driver;
    udev->speed = c.super ? USB_SPEED_SUPER : speed;
    KEXPECT_EQ(usb_alloc_streams(intf, c.eps, 2, 16, GFP_KERNEL), c.result);
    usb_free_streams(intf, c.eps, 2, GFP_KERNEL);
    udev->speed = speed;
    rig.hcd->driver = saved;
    KEXPECT_EQ(streams_driver::allocs, c.allocs);
    KEXPECT_EQ(streams_driver::frees, c.frees);
  }
}

// A root-hub port keeps its number unless the driver numbers it otherwise.
KTEST(usb_core, raw_port_numbers_come_from_the_driver_when_it_has_them) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  KEXPECT_EQ(usb_hcd_find_raw_port_number(rig.hcd, 1), 1);
  hc_driver driver = *rig.hcd->driver;
  const hc_driver* saved = rig.hcd->driver;
  driver.find_raw_port_number = [](usb_hcd*, int port1) { return port1 - 1; };
  rig.hcd->driver = &driver;
  KEXPECT_EQ(usb_hcd_find_raw_port_number(rig.hcd, 1), 0);
  rig.hcd->driver = saved;
}

}  // namespace
}  // namespace zelvo::ktest
