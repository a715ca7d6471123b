// The EHCI driver's event timer: it is always set for the most urgent
// armed event, and events that are not yet due wait for a later expiry;
// the doorbell watchdog ends an unlink whose async-advance interrupt was
// lost, so that cancelling a transfer never hangs.
#include <zelvo/completion.h>
#include <zelvo/slab.h>

#include "../mass-storage/ktest_usb.h"

namespace zelvo::ktest {
namespace {

bool armed(const ehci_hcd* ehci, u32 event) { return ehci->enabled_hrtimer_events & (1u << event); }

// Arming a more urgent event moves the timer to it; arming a less urgent
// one leaves the timer where it is, and that event runs at the first
// expiry after its own deadline.
KTEST(usb_ehci, the_timer_serves_the_most_urgent_armed_event) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  ehci_hcd* ehci = hcd_to_ehci(rig.hcd);
  u32 flags = spin_lock_irqsave(&ehci->lock);
  KEXPECT_EQ(ehci->enabled_hrtimer_events, 0u);
  struct {
    u32 event;
    u32 timer_for;  // the event the timer is set for afterwards
  } steps[] = {{EV_IO_WATCHDOG, EV_IO_WATCHDOG}, {EV_ASYNC_UNLINKS, EV_ASYNC_UNLINKS}, {EV_IO_WATCHDOG, EV_ASYNC_UNLINKS}};
  for (const auto& s : steps) {
    ehci_enable_event(ehci, s.event, true);
    KEXPECT_EQ(ehci->next_hrtimer_event, s.timer_for);
    KEXPECT(ktime_equal(hrtimer_get_softexpires(&ehci->timer), ehci->hr_timeouts[s.timer_for]));
  }
  ktime_t io_deadline = ehci->hr_timeouts[EV_IO_WATCHDOG];
  spin_unlock_irqrestore(&ehci->lock, flags);
  // The reaping ran (nothing to reap); the I/O watchdog waits on, its
  // deadline unmoved, with the timer now set for it.
  KEXPECT(rig.wait_for([&] { return !armed(ehci, EV_ASYNC_UNLINKS); }, 50));
  KEXPECT(armed(ehci, EV_IO_WATCHDOG));
  KEXPECT_EQ(ehci->next_hrtimer_event, static_cast<u32>(EV_IO_WATCHDOG));
  KEXPECT(ktime_equal(ehci->hr_timeouts[EV_IO_WATCHDOG], io_deadline));
  KEXPECT(ktime_equal(hrtimer_get_softexpires(&ehci->timer), io_deadline));
  KEXPECT(rig.wait_for([&] { return ehci->enabled_hrtimer_events == 0; }, 200));
  KEXPECT_EQ(ehci->next_hrtimer_event, EHCI_HRTIMER_NO_EVENT);
}

// A bulk read of the empty loopback endpoint is NAKed, so its QH stays on
// the ring; killing it unlinks the QH through the doorbell. The model
// answers the doorbell without the interrupt: the watchdog ends the
// unlink after its 10 ms, the URB comes back, and the endpoint and later
// doorbells work as before.
KTEST(usb_ehci, a_lost_doorbell_interrupt_does_not_hang_an_unlink) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  KASSERT_EQ(zs_ktest_usb_testdev(0, 1), 0);
  KASSERT(rig.wait_for([&] { usb_device* d = rig.at(0); return d && d->actconfig; }));
  usb_device* udev = rig.at(0);
  ehci_hcd* ehci = hcd_to_ehci(rig.hcd);
  run_in_thread([&] {
    u8* buf = static_cast<u8*>(kzalloc(64, GFP_KERNEL));
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    KASSERT(buf && u);
    const int lost_interrupts[] = {1, 0};
    for (int lost : lost_interrupts) {
      completion done;
      init_completion(&done);
      usb_fill_bulk_urb(u, udev, usb_rcvbulkpipe(udev, 1), buf, 64,
                        [](urb* v) { complete(static_cast<completion*>(v->context)); }, &done);
      KASSERT_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
      auto* qh = static_cast<ehci_qh*>(u->ep->hcpriv);
      for (int i = 0; i < 200 && !(qh->hw->hw_token & QTD_STS_ACTIVE); ++i) msleep(1);
      KEXPECT(qh->hw->hw_token & QTD_STS_ACTIVE);
      KEXPECT_EQ(zs_ktest_usb_ehci_drop_iaa(0, lost), 0);
      u64 start = jiffies_64;
      usb_kill_urb(u);
      u64 took = jiffies_64 - start;
      KEXPECT_EQ(u->status, -ENOENT);
      KEXPECT_EQ(zs_ktest_usb_ehci_drop_iaa(0, 0), 0);  // the drop was used up
      if (lost) KEXPECT(took >= 10);
      else KEXPECT(took < 10);
      KEXPECT(!ehci->iaa_pending);
      KEXPECT(!armed(ehci, EV_IAA_WATCHDOG));
    }
    // The endpoint runs again: what goes out comes back.
    memset(buf, 0xA5, 64);
    int actual = 0;
    KEXPECT_EQ(usb_bulk_msg(udev, usb_sndbulkpipe(udev, 1), buf, 64, &actual, 1000), 0);
    memset(buf, 0, 64);
    KEXPECT_EQ(usb_bulk_msg(udev, usb_rcvbulkpipe(udev, 1), buf, 64, &actual, 1000), 0);
    KEXPECT_EQ(actual, 64);
    KEXPECT(buf[0] == 0xA5 && buf[63] == 0xA5);
    usb_free_urb(u);
    kfree(buf);
  }, 200000, usb_board_tick);
}

}  // namespace
}  // namespace zelvo::ktest
