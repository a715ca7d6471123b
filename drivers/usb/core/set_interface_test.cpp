// Altsetting changes on the board's test device, with and without the
// device quirk that forbids SET_INTERFACE: what the device sees and which
// altsetting the host ends up with.
#include "../mass-storage/ktest_usb.h"

namespace zelvo::ktest {
namespace {

constexpr int SETUP_CLEAR_FEATURE = 1, SETUP_SET_INTERFACE = 11;

// The quirk comes from the device table, by vendor and product. With it,
// a move to altsetting 1 of a two-altsetting interface fails as a refused
// request would and altsetting 0 stays; an interface with one altsetting
// is switched by hand, clearing the halt of each of its five endpoints.
// The device never sees SET_INTERFACE.
KTEST(usb_devices, a_device_with_the_no_set_interface_quirk_never_gets_the_request) {
  const struct {
    const char* name;
    u16 vendor, product;
    bool second_altsetting;
    int alternate;
    int result;
    int altsetting_after;
    int set_interface_requests;
    int halt_clears;
  } cases[] = {
      {"plain device, two altsettings", 0x5A4C, 0x7E57, true, 1, 0, 1, 1, 0},
      {"quirky device, two altsettings", 0x0971, 0x2000, true, 1, -EPIPE, 0, 0, 0},
      {"quirky device, one altsetting", 0x0971, 0x2000, false, 0, 0, 0, 0, 5},
  };
  for (const auto& c : cases) {
    ehci_rig rig;
    KASSERT(rig.hcd != nullptr);
    KASSERT_EQ(zs_ktest_usb_testdev_ids(0, c.vendor, c.product, c.second_altsetting), 0);
    KASSERT(rig.wait_for([&] { usb_device* d = rig.child(); return d && d->actconfig; }));
    usb_device* udev = rig.child();
    KEXPECT_EQ((udev->quirks & QUIRK_NO_SET_INTF) != 0, c.vendor == 0x0971);
    int set_before = zs_ktest_usb_standard_requests(0, SETUP_SET_INTERFACE);
    int clear_before = zs_ktest_usb_standard_requests(0, SETUP_CLEAR_FEATURE);
    int ret = 1;
    run_in_thread([&] {
      usb_lock_device(udev);
      ret = usb_set_interface(udev, 0, c.alternate);
      usb_unlock_device(udev);
    }, 200000, usb_tick);
    if (ret != c.result) fail(__FILE__, __LINE__, c.name);
    KEXPECT_EQ(ret, c.result);
    usb_interface* intf = usb_ifnum_to_if(udev, 0);
    KASSERT(intf != nullptr);
    KEXPECT_EQ(intf->cur_altsetting->desc.bAlternateSetting, c.altsetting_after);
    KEXPECT_EQ(zs_ktest_usb_standard_requests(0, SETUP_SET_INTERFACE) - set_before, c.set_interface_requests);
    KEXPECT_EQ(zs_ktest_usb_standard_requests(0, SETUP_CLEAR_FEATURE) - clear_before, c.halt_clears);
  }
}

// A driver for the test device that binds to anything offered.
struct plain_driver {
  static int probe(usb_interface*, const usb_device_id*) { return 0; }
  static void disconnect(usb_interface*) {}
  static inline const usb_device_id ids[] = {
      {.match_flags = USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT, .idVendor = 0x5A4C, .idProduct = 0x7E57},
      {},
  };
  usb_driver drv{};
  plain_driver() {
    drv.name = "altsetting-user";
    drv.probe = probe;
    drv.disconnect = disconnect;
    drv.id_table = ids;
    run_in_thread([&] { usb_register(&drv); }, 200000, usb_tick);
  }
  void deregister() { run_in_thread([&] { usb_deregister(&drv); }, 200000, usb_tick); }
};

// A driver that moved its interface to altsetting 1 leaves it at
// altsetting 0 when it lets go, so the next driver starts where a fresh
// configuration would: the device is told, and the host's altsetting
// follows.
KTEST(usb_devices, a_driver_letting_go_puts_its_interface_back_to_altsetting_0) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  plain_driver driver;
  KASSERT_EQ(zs_ktest_usb_testdev_with_altsetting(0), 0);
  usb_device* udev = nullptr;
  usb_interface* intf = nullptr;
  KASSERT(rig.wait_for([&] {
    udev = rig.child();
    intf = udev && udev->actconfig ? usb_ifnum_to_if(udev, 0) : nullptr;
    return intf && intf->dev.driver == &driver.drv.drvwrap.driver;
  }));
  int ret = 1;
  run_in_thread([&] {
    usb_lock_device(udev);
    ret = usb_set_interface(udev, 0, 1);
    usb_unlock_device(udev);
  }, 200000, usb_tick);
  KASSERT_EQ(ret, 0);
  int set_before = zs_ktest_usb_standard_requests(0, SETUP_SET_INTERFACE);
  driver.deregister();
  KEXPECT(intf->dev.driver != &driver.drv.drvwrap.driver);
  KEXPECT_EQ(intf->cur_altsetting->desc.bAlternateSetting, 0);
  KEXPECT(!intf->needs_altsetting0);
  KEXPECT_EQ(zs_ktest_usb_standard_requests(0, SETUP_SET_INTERFACE) - set_before, 1);
}

}  // namespace
}  // namespace zelvo::ktest
