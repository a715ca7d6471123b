// Translator buffer clearing behind a high-speed hub: a full-speed bulk
// transfer that EHCI abandons or that fails in the translator makes the
// hub driver send CLEAR_TT_BUFFER for that endpoint, and the endpoint is
// held off the schedule until the hub has answered; a stall, the device's
// own answer, clears nothing.
#include <zelvo/completion.h>
#include <zelvo/slab.h>

#include "../mass-storage/ktest_usb.h"

namespace zelvo::ktest {
namespace {

constexpr int HUB_PORT = 2, WHERE = ZS_USB_BEHIND_HUB(0, HUB_PORT);

bool plug_hub(ehci_rig& rig) {
  return zs_ktest_usb_hub(0) == 0 && rig.wait_for([&] { return rig.child() && rig.child()->maxchild == 4; });
}

// The endpoint word the hub is sent: endpoint, address, type (2 bulk), IN.
u16 bulk_in_devinfo(usb_device* udev, u32 ep) {
  return static_cast<u16>(ep | static_cast<u32>(udev->devnum) << 4 | 2u << 11 | 0x8000u);
}

int tt_clears(u16* devinfo = nullptr) { return zs_ktest_usb_hub_tt_clears(0, devinfo); }

// A bulk read of the empty loopback endpoint is NAKed, so the controller
// holds it in the QH's overlay; killing it abandons the transaction the
// translator had started. The hub is told to clear that endpoint's buffer
// once, and afterwards the endpoint moves data again.
KTEST(usb_tt, an_abandoned_full_speed_read_clears_the_translator_buffer) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  KASSERT(plug_hub(rig));
  KASSERT_EQ(zs_ktest_usb_testdev(WHERE, 0), 0);
  KASSERT(rig.wait_for([&] { usb_device* d = rig.at(WHERE); return d && d->actconfig; }));
  usb_device* udev = rig.at(WHERE);
  KASSERT(udev->tt != nullptr);
  int before = tt_clears();
  run_in_thread([&] {
    u8* buf = static_cast<u8*>(kzalloc(64, GFP_KERNEL));
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    KASSERT(buf && u);
    completion done;
    init_completion(&done);
    usb_fill_bulk_urb(u, udev, usb_rcvbulkpipe(udev, 1), buf, 64,
                      [](urb* v) { complete(static_cast<completion*>(v->context)); }, &done);
    KASSERT_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
    auto* qh = static_cast<ehci_qh*>(u->ep->hcpriv);
    // Until the controller has tried it and been NAKed.
    for (int i = 0; i < 200 && !(qh->hw->hw_token & QTD_STS_ACTIVE); ++i) msleep(1);
    KEXPECT(qh->hw->hw_token & QTD_STS_ACTIVE);
    usb_kill_urb(u);
    KEXPECT_EQ(u->status, -ENOENT);
    // The clear is sent by a work item; the endpoint waits for it.
    for (int i = 0; i < 200 && tt_clears() == before; ++i) msleep(1);
    u16 devinfo = 0;
    KEXPECT_EQ(tt_clears(&devinfo), before + 1);
    KEXPECT_EQ(devinfo, bulk_in_devinfo(udev, 1));
    for (int i = 0; i < 200 && qh->clearing_tt; ++i) msleep(1);
    KEXPECT(!qh->clearing_tt);
    // The endpoint runs again: what goes out comes back.
    memset(buf, 0x5A, 64);
    int actual = 0;
    KEXPECT_EQ(usb_bulk_msg(udev, usb_sndbulkpipe(udev, 1), buf, 64, &actual, 1000), 0);
    memset(buf, 0, 64);
    KEXPECT_EQ(usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 1), buf, 64, &actual, 1000), 0);
    KEXPECT_EQ(actual, 64);
    KEXPECT_EQ(buf[0], 0x5A);
    KEXPECT_EQ(buf[63], 0x5A);
    KEXPECT_EQ(tt_clears(), before + 1);
    usb_free_urb(u);
    kfree(buf);
  }, 200000, usb_board_tick);
}

// A full-speed stick behind the hub fails a command: a device that does
// not answer leaves a transaction error (the translator is cleared), a
// stalled data stage does not. Either way the next command works.
KTEST(usb_tt, only_failures_in_the_translator_clear_its_buffer) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  KASSERT(plug_hub(rig));
  char words[64];
  snprintf(words, sizeof words, "size=%llu speed=full", static_cast<unsigned long long>(STICK_BYTES));
  KASSERT_EQ(zs_ktest_usb_hub_stick(0, HUB_PORT, words), 0);
  KASSERT(rig.wait_for([&] { return rig.disk(WHERE) != nullptr; }));
  struct {
    const char* fault;
    bool clears;
  } cases[] = {{"stall", false}, {"silent", true}};
  for (const auto& c : cases) {
    scsi_device* sdev = __scsi_device_lookup(us_to_host(ehci_rig::storage_of(rig.at(WHERE))), 0, 0, 0);
    KASSERT(sdev != nullptr);
    int before = tt_clears();
    KEXPECT_EQ(zs_ktest_usb_fault(WHERE, c.fault), 0);
    u8 buf[512];
    int result = read_sector_of(sdev, 3, buf);
    KEXPECT(result != 0 && result != -1);
    KEXPECT_EQ(zs_ktest_usb_fault(WHERE, "none"), 0);
    u16 devinfo = 0;
    if (c.clears) {
      KEXPECT(tt_clears(&devinfo) > before);
      KEXPECT_EQ((devinfo >> 11) & 3u, 2u);  // a bulk endpoint
      KEXPECT_EQ((devinfo >> 4) & 0x7fu, static_cast<u32>(rig.at(WHERE)->devnum));
    } else {
      KEXPECT_EQ(tt_clears(), before);
    }
    KEXPECT_EQ(read_sector_of(sdev, 3, buf), 0);
  }
}

}  // namespace
}  // namespace zelvo::ktest
