// Isochronous transfers on the board's controllers, driven by a MIPS
// program through usbfs: a high-speed device on the EHCI root port (iTDs),
// a full-speed one behind a hub (siTDs through its transaction
// translator) and a full-speed one handed to the OHCI companion
// (isochronous TDs). The program also queues bulk data that EHCI takes as
// a scatter list and OHCI, which takes no lists, as one buffer.
#include <zelvo/completion.h>
#include <zelvo/slab.h>

#include "../mass-storage/ktest_usb.h"

namespace zelvo::ktest {
namespace {

// Plugs the test device at a seam place, waits for its configuration and
// runs the program against its device file; then checks what reached it
// and that the bus holds no isochronous reservation any more. takes_lists:
// the controller takes scatter lists.
void program_loops_back_through(ehci_rig& rig, int where, bool high_speed, const char* enumerated, bool takes_lists) {
  u64 mark = log_mark();
  KASSERT_EQ(zs_ktest_usb_testdev(where, high_speed), 0);
  bool up = rig.wait_for([&] { usb_device* d = rig.at(where); return d && d->actconfig; });
  if (!up) KEXPECT_STREQ(log_since(mark), "");
  KASSERT(up);
  KEXPECT(strstr(log_since(mark), enumerated) != nullptr);
  usb_device* udev = rig.at(where);
  char minor[8], devnum[8];
  snprintf(minor, sizeof minor, "%d", (udev->bus->busnum - 1) * 128 + udev->devnum - 1);
  snprintf(devnum, sizeof devnum, "%d", udev->devnum);
  exec_env env;
  env.round = usb_tick;  // the EHCI driver\'s timer events run too
  program_run run(env, "usb_iso", minor, devnum, takes_lists ? "1" : "0");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  if (run.status) KEXPECT_STREQ(log_since(mark), "");
  u32 iso_out = 0, iso_in = 0, polls = 0;
  KASSERT_EQ(zs_ktest_usb_testdev_counts(where, &iso_out, &iso_in, &polls), 0);
  KEXPECT_EQ(iso_out, 16u);
  KEXPECT(iso_in >= 16u);
  KEXPECT(polls >= 1u);
  KEXPECT_EQ(udev->bus->bandwidth_isoc_reqs, 0);
}

KTEST(usb_periodic, a_program_loops_isochronous_packets_through_itds) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  program_loops_back_through(rig, 0, true, "new high-speed USB device number 2 using ehci_hcd", true);
}

KTEST(usb_periodic, a_program_loops_isochronous_packets_through_sitds_behind_a_hub) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  KASSERT_EQ(zs_ktest_usb_hub(0), 0);
  KASSERT(rig.wait_for([&] { return rig.child() && rig.child()->maxchild == 4; }));
  program_loops_back_through(rig, ZS_USB_BEHIND_HUB(0, 2), false,
                             "new full-speed USB device number 3 using ehci_hcd", true);
}

KTEST(usb_periodic, a_program_loops_isochronous_packets_through_the_ohci_companion) {
  ehci_rig rig(true);
  KASSERT(rig.ohcd != nullptr);
  program_loops_back_through(rig, 0, false, "new full-speed USB device number 2 using ohci_hcd", false);
}

// An isochronous URB of the kernel's own on the test device.
struct iso_urb {
  urb* u = nullptr;
  completion done;
  iso_urb(usb_device* udev, u32 pipe, int packets, u32 length, u32 flags) {
    init_completion(&done);
    u = usb_alloc_urb(packets, GFP_KERNEL);
    if (!u) return;
    u->dev = udev;
    u->pipe = pipe;
    u->interval = 1;
    u->number_of_packets = packets;
    u->transfer_buffer_length = static_cast<u32>(packets) * length;
    u->transfer_buffer = kzalloc(u->transfer_buffer_length, GFP_KERNEL);
    u->transfer_flags = flags;
    u->context = &done;
    u->complete = [](urb* v) { complete(static_cast<completion*>(v->context)); };
    for (int i = 0; i < packets; ++i) u->iso_frame_desc[i] = {static_cast<u32>(i) * length, length, 0, 0};
  }
  ~iso_urb() {
    if (!u) return;
    kfree(u->transfer_buffer);
    usb_free_urb(u);
  }
};

usb_device* plug_test_device(ehci_rig& rig, int where, bool high_speed) {
  if (zs_ktest_usb_testdev(where, high_speed)) return nullptr;
  if (!rig.wait_for([&] { usb_device* d = rig.at(where); return d && d->actconfig; })) return nullptr;
  return rig.at(where);
}

// A full-speed OUT packet of 400 bytes behind the hub needs three start
// splits: the siTD's start mask is 0x07 in its start microframe, no
// completion mask, and buffer pointer 1 counts three splits with the
// "begin" bit.
KTEST(usb_periodic, a_full_speed_out_packet_takes_three_start_splits) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  KASSERT_EQ(zs_ktest_usb_hub(0), 0);
  KASSERT(rig.wait_for([&] { return rig.child() && rig.child()->maxchild == 4; }));
  usb_device* udev = plug_test_device(rig, ZS_USB_BEHIND_HUB(0, 1), false);
  KASSERT(udev != nullptr);
  ehci_hcd* ehci = hcd_to_ehci(rig.hcd);
  run_in_thread([&] {
    iso_urb out(udev, usb_sndisocpipe(udev, 3), 1, 400, URB_ISO_ASAP);
    KASSERT_EQ(usb_submit_urb(out.u, GFP_KERNEL), 0);
    u32 flags = spin_lock_irqsave(&ehci->lock);
    auto* stream = static_cast<ehci_iso_stream*>(out.u->ep->hcpriv);
    KEXPECT(ep_has_iso_stream(out.u->ep));
    ehci_sitd* sitd = list_empty(&stream->td_list) ? nullptr : list_first_entry(&stream->td_list, ehci_sitd, sitd_list);
    KEXPECT(sitd != nullptr);
    if (sitd && !(sitd->hw.hw_results & SITD_STS_ACTIVE)) sitd = nullptr;  // already run: nothing to look at
    if (sitd) {
      u32 smask = sitd->hw.hw_uframe & 0xff, shift = static_cast<u32>(__builtin_ctz(smask | 0x100));
      KEXPECT_EQ(smask, 0x07u << shift);
      KEXPECT(shift < 6);
      KEXPECT_EQ(sitd->hw.hw_uframe >> 8, 0u);
      KEXPECT_EQ(sitd->hw.hw_buf[1] & 0xfu, 0xbu);
      KEXPECT_EQ(sitd->hw.hw_fullspeed_ep >> 31, 0u);
    }
    spin_unlock_irqrestore(&ehci->lock, flags);
    wait_for_completion(&out.done);
    KEXPECT_EQ(out.u->iso_frame_desc[0].status, 0);
    KEXPECT_EQ(out.u->iso_frame_desc[0].actual_length, 400u);
  }, 200000, usb_tick);
  u32 iso_out = 0;
  KEXPECT_EQ(zs_ktest_usb_testdev_counts(ZS_USB_BEHIND_HUB(0, 1), &iso_out, nullptr, nullptr), 0);
  KEXPECT_EQ(iso_out, 1u);
}

// A stream whose next slot the controller has passed: a URB that fits
// wholly behind the scheduling threshold fails with EXDEV, and one with
// URB_ISO_ASAP moves up by whole periods to the first slot past it. With
// interrupts off the scan cannot run, so the stream stays as late as the
// test let it fall.
KTEST(usb_periodic, a_urb_late_for_a_running_stream_moves_up_or_fails) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  usb_device* udev = plug_test_device(rig, 0, true);
  KASSERT(udev != nullptr);
  ehci_hcd* ehci = hcd_to_ehci(rig.hcd);
  constexpr u32 PERIOD = 8;  // one packet a frame
  u32 mod = ehci->periodic_size << 3;
  auto frindex = [&] { return ehci_readl(ehci, ehci_reg(ehci, EHCI_FRINDEX)) & (mod - 1); };
  auto ahead = [mod](u32 from, u32 to) { return (to - from) & (mod - 1); };
  run_in_thread([&] {
    u32 pipe = usb_sndisocpipe(udev, 3);
    iso_urb keeper(udev, pipe, 8, 64, URB_ISO_ASAP | URB_NO_INTERRUPT), whole(udev, pipe, 2, 64, 0),
        asap(udev, pipe, 4, 64, URB_ISO_ASAP);
    keeper.u->interval = whole.u->interval = asap.u->interval = PERIOD;
    KASSERT_EQ(usb_submit_urb(keeper.u, GFP_KERNEL), 0);
    auto* stream = static_cast<ehci_iso_stream*>(keeper.u->ep->hcpriv);
    u32 irq = arch_local_irq_save();
    u32 end = static_cast<u32>(stream->next_uframe);
    // The threshold runs three frames past the stream's next slot. Each
    // round tests one reading: two readings could straddle the slot, the
    // first just before it (seen as far ahead) and the second on it.
    auto threshold_past_end = [&] { return ahead(end, frindex() + ehci->i_thresh); };
    for (u32 past = threshold_past_end(); past < 3 * PERIOD || past > mod / 2; past = threshold_past_end()) udelay(20);
    KEXPECT_EQ(usb_submit_urb(whole.u, GFP_ATOMIC), -EXDEV);
    u32 threshold = frindex() + ehci->i_thresh;
    KEXPECT_EQ(usb_submit_urb(asap.u, GFP_ATOMIC), 0);
    u32 start = static_cast<u32>(asap.u->start_frame);
    KEXPECT_EQ(ahead(end, start) % PERIOD, 0u);
    KEXPECT(ahead(threshold, start) < 2 * PERIOD);
    KEXPECT(ahead(end, start) >= 3 * PERIOD);
    arch_local_irq_restore(irq);
    wait_for_completion(&keeper.done);
    wait_for_completion(&asap.done);
    KEXPECT_EQ(keeper.u->status, 0);
    for (int i = 0; i < asap.u->number_of_packets; ++i) KEXPECT_EQ(asap.u->iso_frame_desc[i].status, 0);
  }, 200000, usb_board_tick);
  KEXPECT_EQ(udev->bus->bandwidth_isoc_reqs, 0);
}

}  // namespace
}  // namespace zelvo::ktest
