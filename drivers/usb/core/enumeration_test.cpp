// Enumeration and resets of sticks on the board: the BOS set that USB 2.01
// devices describe themselves with, and what a reset of a device in place
// does to it and to its interface drivers.
#include "../mass-storage/ktest_usb.h"

namespace zelvo::ktest {
namespace {

// Only devices of USB 2.01 and later are asked for their BOS set; a
// high-speed one offering LPM in its USB 2.0 extension is LPM-capable, a
// full-speed one lacks the exit latencies and is not.
KTEST(usb_devices, devices_from_usb_2_01_on_describe_their_capabilities) {
  const struct {
    const char* words;
    bool bos;
    bool lpm;
    const char* log;
  } cases[] = {
      {"speed=high", false, false, ""},
      {"speed=high usb_version=0x0210", true, true, ""},
      {"speed=full usb_version=0x0210", true, false, "No LPM exit latency info found.  Power management will be impacted."},
  };
  for (const auto& c : cases) {
    ehci_rig rig(true);
    KASSERT(rig.hcd != nullptr);
    char words[96];
    snprintf(words, sizeof words, "size=%llu %s", static_cast<unsigned long long>(STICK_BYTES), c.words);
    u64 mark = log_mark();
    KASSERT_EQ(zs_ktest_usb_stick(0, words), 0);
    KEXPECT(rig.wait_for([&] { return rig.disk() != nullptr; }));
    usb_device* udev = rig.child();
    KASSERT(udev != nullptr);
    KEXPECT_EQ(udev->bos != nullptr, c.bos);
    KEXPECT_EQ(static_cast<bool>(udev->lpm_capable), c.lpm);
    KEXPECT(strstr(log_since(mark), c.log) != nullptr);
    if (!udev->bos) continue;
    KEXPECT(udev->bos->ext_cap != nullptr);
    KEXPECT(udev->bos->ss_cap == nullptr);
    KEXPECT(udev->bos->ss_id && udev->bos->ss_id->ContainerID[15] == 0xAF);
  }
}

}  // namespace
}  // namespace zelvo::ktest
