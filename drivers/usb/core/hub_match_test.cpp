// The hub driver binds every hub; a hub of the vendor whose ports must be
// checked before they are auto-suspended is bound through the row that
// marks it so, and works like any other.
#include "../mass-storage/ktest_usb.h"

namespace zelvo::ktest {
namespace {

KTEST(usb_hub, a_hub_of_the_checked_vendor_is_marked_and_others_are_not) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  const struct {
    u16 vendor;
    bool marked;
  } cases[] = {
      {0x05e3, true},
      {0x1d6b, false},
      {0x05e4, false},
  };
  for (const auto& c : cases) {
    KASSERT_EQ(zs_ktest_usb_hub_from_vendor(0, c.vendor), 0);
    KASSERT(rig.wait_for([&] {
      usb_device* d = rig.child();
      return d && d->descriptor.idVendor == c.vendor && d->maxchild == 4;
    }));
    KEXPECT_EQ(usb_hub_checks_port_auto_suspend(rig.child()), c.marked);
    KASSERT_EQ(zs_ktest_usb_testdev(ZS_USB_BEHIND_HUB(0, 1), 1), 0);
    KEXPECT(rig.wait_for([&] { usb_device* d = rig.at(ZS_USB_BEHIND_HUB(0, 1)); return d && d->actconfig; }));
  }
  KEXPECT(!usb_hub_checks_port_auto_suspend(rig.hcd->self.root_hub));
}

}  // namespace
}  // namespace zelvo::ktest
