// Ids given to an interface driver at run time: a program adds and removes
// them through the driver's files and the driver binds the device they
// name; a probe keeps working on its id when the entry goes meanwhile.
#include "../../../arch/mips/pci/ktest_board_pci.h"
#include "../mass-storage/ktest_usb.h"

namespace zelvo::ktest {
namespace {

// What the last probe was given.
struct probe_record {
  int probes = 0;
  usb_device_id id = {};
};
probe_record probed;

int keep_probe(usb_interface*, const usb_device_id* id) {
  probed.probes++;
  probed.id = *id;
  return 0;
}

void disconnect_nothing(usb_interface*) {}

// A fresh driver with no id table, so that only dynamic ids bind it.
usb_driver test_driver(const char* name, int (*probe)(usb_interface*, const usb_device_id*)) {
  return {
      .name = name,
      .probe = probe,
      .disconnect = disconnect_nothing,
      .unlocked_ioctl = nullptr,
      .suspend = nullptr,
      .resume = nullptr,
      .reset_resume = nullptr,
      .pre_reset = nullptr,
      .post_reset = nullptr,
      .id_table = nullptr,
      .dynids = {},
      .drvwrap = {},
      .no_dynamic_id = false,
      .supports_autosuspend = false,
      .disable_hub_initiated_lpm = false,
      .soft_unbind = false,
  };
}

usb_driver keeping_driver;

// A probe during which every dynamic id is removed, as a concurrent
// remove_id would: it reads its id only afterwards.
usb_driver freeing_driver;
int freeing_probe(usb_interface* intf, const usb_device_id* id) {
  usb_free_dynids(&freeing_driver);
  return keep_probe(intf, id);
}

usb_device* plug_test_device(ehci_rig& rig) {
  if (zs_ktest_usb_testdev(0, 1)) return nullptr;
  if (!rig.wait_for([&] { usb_device* d = rig.child(); return d && d->actconfig; })) return nullptr;
  return rig.child();
}

KTEST(usb_dynid, a_program_adds_and_removes_ids_and_the_named_device_binds) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  usb_device* udev = plug_test_device(rig);
  KASSERT(udev != nullptr);
  usb_interface* intf = usb_ifnum_to_if(udev, 0);
  KASSERT(intf != nullptr);
  KEXPECT(intf->dev.driver == nullptr);
  keeping_driver = test_driver("usb-dynid-test", keep_probe);
  int registered = -1;
  run_in_thread([&] { registered = usb_register(&keeping_driver); }, 200000, usb_tick);
  KASSERT_EQ(registered, 0);
  probed = {};
  char vendor[8], product[8], listed[16];
  snprintf(vendor, sizeof vendor, "%x", udev->descriptor.idVendor);
  snprintf(product, sizeof product, "%x", udev->descriptor.idProduct);
  snprintf(listed, sizeof listed, "%04x %04x", udev->descriptor.idVendor, udev->descriptor.idProduct);
  {
    program_root root;
    program_run run(root.env, "usb_new_id", "usb-dynid-test", vendor, product, listed);
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
  }
  // The test device was bound by its vendor and product.
  KEXPECT(intf->dev.driver == &keeping_driver.drvwrap.driver);
  KEXPECT_EQ(probed.probes, 1);
  KEXPECT_EQ(probed.id.match_flags, USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT);
  KEXPECT_EQ(probed.id.idVendor, udev->descriptor.idVendor);
  KEXPECT_EQ(probed.id.idProduct, udev->descriptor.idProduct);
  KEXPECT_EQ(intf->condition, USB_INTERFACE_BOUND);
  // Going, the driver lets go of the device and of its ids.
  run_in_thread([&] { usb_deregister(&keeping_driver); }, 200000, usb_tick);
  KEXPECT(intf->dev.driver == nullptr);
  KEXPECT(list_empty(&keeping_driver.dynids.list));
}

KTEST(usb_dynid, a_probe_keeps_its_id_when_the_entry_is_removed_meanwhile) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  usb_device* udev = plug_test_device(rig);
  KASSERT(udev != nullptr);
  usb_interface* intf = usb_ifnum_to_if(udev, 0);
  KASSERT(intf != nullptr);
  freeing_driver = test_driver("usb-dynid-free", freeing_probe);
  int registered = -1;
  run_in_thread([&] { registered = usb_register(&freeing_driver); }, 200000, usb_tick);
  KASSERT_EQ(registered, 0);
  probed = {};
  char id[24];
  int length = snprintf(id, sizeof id, "%x %x ff", udev->descriptor.idVendor, udev->descriptor.idProduct);
  long stored = 0;
  device_driver* drv = &freeing_driver.drvwrap.driver;
  run_in_thread([&] { stored = usb_store_new_id(&freeing_driver.dynids, drv, id, static_cast<size_t>(length)); },
                200000, usb_tick);
  KEXPECT_EQ(stored, length);
  KEXPECT(intf->dev.driver == drv);
  KEXPECT_EQ(probed.probes, 1);
  KEXPECT_EQ(probed.id.match_flags,
             USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT | USB_DEVICE_ID_MATCH_INT_CLASS);
  KEXPECT_EQ(probed.id.bInterfaceClass, 0xff);
  KEXPECT(list_empty(&freeing_driver.dynids.list));
  run_in_thread([&] { usb_deregister(&freeing_driver); }, 200000, usb_tick);
  KEXPECT(intf->dev.driver == nullptr);
}

}  // namespace
}  // namespace zelvo::ktest

namespace zelvo::ktest {
namespace {

// An open of a class minor finds its interface among the bound ones: by
// driver and minor both.
KTEST(usb_dynid, an_interface_is_found_by_its_driver_and_minor) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  usb_device* udev = plug_test_device(rig);
  KASSERT(udev != nullptr);
  usb_interface* intf = usb_ifnum_to_if(udev, 0);
  KASSERT(intf != nullptr);
  usb_driver claimer = test_driver("usb-find-test", keep_probe);
  usb_driver other = test_driver("usb-find-other", keep_probe);
  int registered = -1, claimed = -1;
  run_in_thread([&] {
    registered = usb_register(&claimer) | usb_register(&other);
    usb_lock_device(udev);
    claimed = usb_driver_claim_interface(&claimer, intf, nullptr);
    usb_unlock_device(udev);
  }, 200000, usb_tick);
  KASSERT_EQ(registered, 0);
  KASSERT_EQ(claimed, 0);
  intf->minor = 7;  // as the class-minor registration would leave it
  KEXPECT(usb_find_interface(&claimer, 7) == intf);
  KEXPECT(usb_find_interface(&claimer, 8) == nullptr);
  KEXPECT(usb_find_interface(&other, 7) == nullptr);
  intf->minor = -1;
  run_in_thread([&] {
    usb_deregister(&claimer);
    usb_deregister(&other);
  }, 200000, usb_tick);
  KEXPECT(intf->dev.driver == nullptr);
}

}  // namespace
}  // namespace zelvo::ktest
