// A hub's start-up on the board's hub model: the ports are powered at
// once, and the scan for devices waits for power to be good (the model's
// 100 ms) and for connections to settle (100 ms more) in delayed work, so
// devices already plugged in when the hub arrives are found afterwards. A
// hub pulled out while its start-up is still pending goes cleanly (ASan
// sees any late work on the freed hub), and the next hub starts as usual.
#include "../mass-storage/ktest_usb.h"

namespace zelvo::ktest {
namespace {

constexpr int HIGH_PORT = 1, FULL_PORT = 3;

// A hub on the root port with a high-speed test device on one port and a
// full-speed one on another, all there before the hub is enumerated.
bool plug_populated_hub() {
  return zs_ktest_usb_hub(0) == 0 && zs_ktest_usb_testdev(ZS_USB_BEHIND_HUB(0, HIGH_PORT), 1) == 0 &&
         zs_ktest_usb_testdev(ZS_USB_BEHIND_HUB(0, FULL_PORT), 0) == 0;
}

// The hub is configured and has switched its ports on: the first stage ran.
bool wait_for_port_power(ehci_rig& rig) {
  return rig.wait_for([&] {
    usb_device* d = rig.child();
    if (!d || d->maxchild != 4) return false;
    for (int port = 1; port <= 4; ++port)
      if (zs_ktest_usb_hub_port_powered(0, port) != 1) return false;
    return true;
  });
}

bool configured(usb_device* udev) { return udev && udev->actconfig; }

bool wait_ms(ehci_rig& rig, u64 ms) {
  u64 until = get_jiffies_64() + msecs_to_jiffies(static_cast<u32>(ms));
  return rig.wait_for([&] { return get_jiffies_64() >= until; });
}

KTEST(usb_hub, devices_present_at_start_up_are_found_once_power_is_good) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  KASSERT(plug_populated_hub());
  KASSERT(wait_for_port_power(rig));
  u64 powered_at = get_jiffies_64();
  // Power is not good yet: nobody has looked at the ports.
  KEXPECT(rig.at(ZS_USB_BEHIND_HUB(0, HIGH_PORT)) == nullptr);
  KEXPECT(rig.at(ZS_USB_BEHIND_HUB(0, FULL_PORT)) == nullptr);
  KASSERT(rig.wait_for([&] {
    return configured(rig.at(ZS_USB_BEHIND_HUB(0, HIGH_PORT))) && configured(rig.at(ZS_USB_BEHIND_HUB(0, FULL_PORT)));
  }));
  // Power-good (100 ms) and the settling of the connect changes (100 ms)
  // passed before the first device was enumerated.
  KEXPECT(jiffies_to_msecs(static_cast<u32>(get_jiffies_64() - powered_at)) >= 200u);
  KEXPECT_EQ(rig.at(ZS_USB_BEHIND_HUB(0, HIGH_PORT))->speed, USB_SPEED_HIGH);
  KEXPECT_EQ(rig.at(ZS_USB_BEHIND_HUB(0, FULL_PORT))->speed, USB_SPEED_FULL);
  KEXPECT(usb_hub_find_child(rig.child(), 2) == nullptr);
}

// Pulled out before the port scan (0 ms after power-up) and between the
// scan and the start of event handling (150 ms): nothing of the hub runs
// afterwards, and a hub plugged in next finds its devices.
KTEST(usb_hub, a_hub_pulled_out_during_its_start_up_goes_cleanly) {
  static const u32 pulled_after_ms[] = {0, 150};
  for (u32 after : pulled_after_ms) {
    ehci_rig rig;
    KASSERT(rig.hcd != nullptr);
    KASSERT(plug_populated_hub());
    KASSERT(wait_for_port_power(rig));
    if (after) KASSERT(wait_ms(rig, after));
    KEXPECT(rig.at(ZS_USB_BEHIND_HUB(0, HIGH_PORT)) == nullptr);
    zs_ktest_usb_unplug(0);
    KEXPECT(rig.wait_for([&] { return rig.child() == nullptr; }));
    // Well past the stages the hub had left.
    KEXPECT(wait_ms(rig, 400));
    KEXPECT(rig.child() == nullptr);

    KASSERT(plug_populated_hub());
    KEXPECT(rig.wait_for([&] {
      return configured(rig.at(ZS_USB_BEHIND_HUB(0, HIGH_PORT))) &&
             configured(rig.at(ZS_USB_BEHIND_HUB(0, FULL_PORT)));
    }));
  }
}

}  // namespace
}  // namespace zelvo::ktest
