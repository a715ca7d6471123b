// A device and the hub port it hangs on name each other in sysfs ("port"
// in the device's directory, "device" in the port's), at a root port and
// behind a hub. The names go with the device, so a device plugged in again
// gets them again; a device whose names cannot be made does not stay
// registered.
#include <zelvo/sysfs.h>

#include "../mass-storage/ktest_usb.h"

namespace zelvo::ktest {
namespace {

constexpr int BEHIND_PORT2 = ZS_USB_BEHIND_HUB(0, 2);

// The directory the link name in dev's directory points at, or null.
sysfs_dirent* link_target(device* dev, const char* name) {
  sysfs_dirent* sd = sysfs_get_dirent(dev->kobj.sd, nullptr, name);
  if (!sd) return nullptr;
  sysfs_dirent* target = sysfs_type(sd) == SYSFS_KOBJ_LINK ? sd->s_symlink.target_sd : nullptr;
  sysfs_put(sd);
  return target;
}

usb_port* port_under(usb_device* udev) { return usb_hub_port_device(udev->parent, udev->portnum); }

bool linked_with_port(usb_device* udev) {
  usb_port* port = port_under(udev);
  return port && link_target(&udev->dev, "port") == port->dev.kobj.sd &&
         link_target(&port->dev, "device") == udev->dev.kobj.sd;
}

bool plug_linking_hub(ehci_rig& rig) {
  return zs_ktest_usb_hub(0) == 0 && rig.wait_for([&] { usb_device* d = rig.child(); return d && d->maxchild == 4; });
}

bool plug_testdev_behind_hub(ehci_rig& rig) {
  return zs_ktest_usb_testdev(BEHIND_PORT2, 1) == 0 &&
         rig.wait_for([&] { usb_device* d = rig.at(BEHIND_PORT2); return d && d->actconfig; });
}

KTEST(usb_hub, a_device_and_its_port_name_each_other_while_it_is_there) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  KASSERT(plug_linking_hub(rig));
  KASSERT(plug_testdev_behind_hub(rig));
  KEXPECT(linked_with_port(rig.child()));
  KEXPECT(linked_with_port(rig.at(BEHIND_PORT2)));
  // The root hub has no port to name.
  KEXPECT(link_target(&rig.hcd->self.root_hub->dev, "port") == nullptr);

  usb_port* port = port_under(rig.at(BEHIND_PORT2));
  KASSERT(port != nullptr);
  port->did_runtime_put = true;
  zs_ktest_usb_hub_unplug(0, 2);
  KASSERT(rig.wait_for([&] { return rig.at(BEHIND_PORT2) == nullptr; }));
  KEXPECT(link_target(&port->dev, "device") == nullptr);
  KEXPECT(!port->did_runtime_put);

  KASSERT(plug_testdev_behind_hub(rig));
  KEXPECT(linked_with_port(rig.at(BEHIND_PORT2)));
}

// A stale "device" link on the port makes every enumeration of the device
// there fail; each attempt takes the configured device out of the device
// model again, so no directory of it is left below the hub. Once the port
// is clean the device comes up.
KTEST(usb_hub, a_device_its_port_cannot_name_is_taken_out_again) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  KASSERT(plug_linking_hub(rig));
  usb_device* hdev = rig.child();
  usb_port* port = usb_hub_port_device(hdev, 2);
  KASSERT(port != nullptr);
  KASSERT_EQ(sysfs_create_link(&port->dev.kobj, &hdev->dev.kobj, "device"), 0);

  u64 mark = log_mark();
  KASSERT_EQ(zs_ktest_usb_testdev(BEHIND_PORT2, 1), 0);
  KEXPECT(rig.wait_for([&] { return strstr(log_since(mark), "unable to enumerate USB device on port 2") != nullptr; }));
  KEXPECT(rig.at(BEHIND_PORT2) == nullptr);
  char child_name[32];
  snprintf(child_name, sizeof child_name, "%s.2", dev_name(&hdev->dev));
  sysfs_dirent* left = sysfs_get_dirent(hdev->dev.kobj.sd, nullptr, child_name);
  KEXPECT(left == nullptr);
  if (left) sysfs_put(left);

  sysfs_remove_link(&port->dev.kobj, "device");
  zs_ktest_usb_hub_unplug(0, 2);
  KASSERT(plug_testdev_behind_hub(rig));
  KEXPECT(linked_with_port(rig.at(BEHIND_PORT2)));
}

}  // namespace
}  // namespace zelvo::ktest
