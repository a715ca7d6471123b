// A hub's own status changes: khubd reads them from the hub, acknowledges
// them and acts. An over-current of the whole hub takes power from every
// port, so what was plugged in goes; once it clears, the ports are powered
// again and the device comes back. A lost or returning local supply is
// acknowledged once. Over-current on one downstream port takes only that
// port's device.
#include "../mass-storage/ktest_usb.h"

namespace zelvo::ktest {
namespace {

constexpr int HUB_PORT = 2, WHERE = ZS_USB_BEHIND_HUB(0, HUB_PORT);

bool plug_hub(ehci_rig& rig) {
  return zs_ktest_usb_hub(0) == 0 && rig.wait_for([&] { return rig.child() && rig.child()->maxchild == 4; });
}

bool plug_testdev(ehci_rig& rig, int where) {
  return zs_ktest_usb_testdev(where, 1) == 0 &&
         rig.wait_for([&] { usb_device* d = rig.at(where); return d && d->actconfig; });
}

int count_of(const char* log, const char* text) {
  int n = 0;
  for (const char* p = strstr(log, text); p; p = strstr(p + 1, text)) ++n;
  return n;
}

KTEST(usb_hub, hub_over_current_drops_the_ports_until_it_clears) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  KASSERT(plug_hub(rig));
  KASSERT(plug_testdev(rig, WHERE));
  int devnum = rig.at(WHERE)->devnum;

  u64 mark = log_mark();
  KASSERT_EQ(zs_ktest_usb_hub_over_current(0, 1), 0);
  KEXPECT(rig.wait_for([&] { return rig.at(WHERE) == nullptr; }));
  // Still over-current after the hub's recovery time: reported.
  KEXPECT(rig.wait_for([&] { return strstr(log_since(mark), "over-current condition\n") != nullptr; }));
  KEXPECT(rig.child() != nullptr);  // the hub itself stays

  mark = log_mark();
  KASSERT_EQ(zs_ktest_usb_hub_over_current(0, 0), 0);
  KEXPECT(rig.wait_for([&] { usb_device* d = rig.at(WHERE); return d && d->actconfig; }));
  const char* log = log_since(mark);
  KEXPECT(strstr(log, "over-current condition\n") == nullptr);
  usb_device* back = rig.at(WHERE);
  KEXPECT(back != nullptr && back->devnum != devnum);  // enumerated anew
}

KTEST(usb_hub, local_power_changes_are_acknowledged_once) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  KASSERT(plug_hub(rig));
  KASSERT(plug_testdev(rig, WHERE));
  u64 mark = log_mark();
  KASSERT_EQ(zs_ktest_usb_hub_local_power_lost(0, 1), 0);
  KEXPECT(rig.wait_for([&] { return count_of(log_since(mark), "power change\n") == 1; }));
  KASSERT_EQ(zs_ktest_usb_hub_local_power_lost(0, 0), 0);
  KEXPECT(rig.wait_for([&] { return count_of(log_since(mark), "power change\n") == 2; }));
  // Acknowledged: the hub reports nothing more, so nothing more is logged,
  // and the device on the hub was left alone.
  rig.wait_for([] { return false; }, 2000);
  KEXPECT_EQ(count_of(log_since(mark), "power change\n"), 2);
  KEXPECT(rig.at(WHERE) != nullptr);
}

KTEST(usb_hub, port_over_current_takes_only_that_ports_device) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  KASSERT(plug_hub(rig));
  KASSERT(plug_testdev(rig, WHERE));
  KASSERT(plug_testdev(rig, ZS_USB_BEHIND_HUB(0, 3)));
  u64 mark = log_mark();
  KASSERT_EQ(zs_ktest_usb_hub_port_over_current(0, HUB_PORT, 1), 0);
  KEXPECT(rig.wait_for([&] { return rig.at(WHERE) == nullptr; }));
  KEXPECT(rig.wait_for([&] {
    return strstr(log_since(mark), "over-current condition on port 2\n") != nullptr;
  }));
  KEXPECT(rig.at(ZS_USB_BEHIND_HUB(0, 3)) != nullptr);
  KASSERT_EQ(zs_ktest_usb_hub_port_over_current(0, HUB_PORT, 0), 0);
}

}  // namespace
}  // namespace zelvo::ktest
