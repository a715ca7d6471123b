// How a hub port is wired: nothing in the system learns it, but what is
// set is kept and marks a hard-wired port non-removable in the hub
// descriptor the root hub answers with; wake-up notifications for devices
// that are no hubs are ignored.
#include "../mass-storage/ktest_usb.h"

namespace zelvo::ktest {
namespace {

// The root hub's descriptor as a hub driver reads it; byte 7 holds the
// DeviceRemovable bits of ports 1 to 7.
u8 root_hub_removable_bits(usb_device* root) {
  u8 desc[16] = {};
  run_in_thread([&] {
    usb_control_msg(root, usb_rcvctrlpipe(root, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN | USB_RT_HUB,
                    USB_DT_HUB << 8, 0, desc, sizeof desc, USB_CTRL_GET_TIMEOUT);
  }, 200000, usb_tick);
  return desc[7];
}

KTEST(usb_hub, a_hard_wired_port_is_kept_and_marked_non_removable) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  usb_device* root = rig.hcd->self.root_hub;
  KEXPECT_EQ(usb_get_hub_port_connect_type(root, 1), USB_PORT_CONNECT_TYPE_UNKNOWN);
  KEXPECT_EQ(root_hub_removable_bits(root) & 0x02, 0);
  const struct {
    usb_port_connect_type type;
    u8 removable_bit;
  } cases[] = {
      {USB_PORT_CONNECT_TYPE_HARD_WIRED, 0x02},
      {USB_PORT_CONNECT_TYPE_HOT_PLUG, 0},
  };
  for (const auto& c : cases) {
    usb_set_hub_port_connect_type(root, 1, c.type);
    KEXPECT_EQ(usb_get_hub_port_connect_type(root, 1), c.type);
    KEXPECT_EQ(root_hub_removable_bits(root) & 0x02, c.removable_bit);
  }
  // A port the hub does not have keeps no type.
  usb_set_hub_port_connect_type(root, 2, USB_PORT_CONNECT_TYPE_HARD_WIRED);
  KEXPECT_EQ(usb_get_hub_port_connect_type(root, 2), USB_PORT_CONNECT_TYPE_UNKNOWN);
  // Wake-ups reported for no device or for a device that is no hub change
  // nothing; one for the root hub has khubd look at the port, where the
  // device stays.
  KASSERT_EQ(zs_ktest_usb_testdev(0, 1), 0);
  KASSERT(rig.wait_for([&] { usb_device* d = rig.child(); return d && d->actconfig; }));
  usb_wakeup_notification(nullptr, 1);
  usb_wakeup_notification(rig.child(), 1);
  usb_wakeup_notification(root, 1);
  KEXPECT(!rig.wait_for([&] { return rig.child() == nullptr; }, 200));
}

}  // namespace
}  // namespace zelvo::ktest
