// Taking queue heads out of the EHCI schedules: an async QH is let go only
// after two doorbell cycles, an interrupt QH keeps the periodic schedule
// in use until the controller has left it, and stopping the controller
// turns both schedules off before it halts.
#include <zelvo/completion.h>
#include <zelvo/slab.h>

#include "../mass-storage/ktest_usb.h"

namespace zelvo::ktest {
namespace {

void complete_context(urb* u) { complete(static_cast<completion*>(u->context)); }

// The state of the URB's QH while the URB is given back, lock dropped.
u8 state_at_giveback = 0xFF;
void complete_noting_qh_state(urb* u) {
  state_at_giveback = static_cast<ehci_qh*>(u->ep->hcpriv)->qh_state;
  complete_context(u);
}

// Reads under the controller's lock, so that no timer event or interrupt
// moves the schedule while a state is checked.
template <typename F>
auto locked(ehci_hcd* ehci, F f) {
  u32 flags = spin_lock_irqsave(&ehci->lock);
  auto r = f();
  spin_unlock_irqrestore(&ehci->lock, flags);
  return r;
}

// Plugs the loopback test device on port 1 and waits for its configuration.
usb_device* plug_testdev(ehci_rig& rig) {
  if (zs_ktest_usb_testdev(0, 1) != 0) return nullptr;
  if (!rig.wait_for([&] { usb_device* d = rig.at(0); return d && d->actconfig; })) return nullptr;
  return rig.at(0);
}

// A bulk read of the empty loopback endpoint is NAKed, so its QH stays on
// the ring; cancelling it unlinks the QH. With the interrupts of both
// doorbell answers lost, each cycle ends on its 10 ms watchdog and the two
// steps can be watched: after the first the QH is still unlinking and the
// URB still queued; only the second makes the QH idle and gives the URB
// back; while it goes back the QH shows as completing, so that it is
// neither linked nor freed underneath. A read queued meanwhile relinks
// the QH and gets the data.
KTEST(usb_ehci, a_cancelled_qh_is_let_go_only_after_two_doorbell_cycles) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  usb_device* udev = plug_testdev(rig);
  KASSERT(udev != nullptr);
  ehci_hcd* ehci = hcd_to_ehci(rig.hcd);
  run_in_thread([&] {
    u8* buf = static_cast<u8*>(kzalloc(128, GFP_KERNEL));
    urb* first = usb_alloc_urb(0, GFP_KERNEL);
    urb* second = usb_alloc_urb(0, GFP_KERNEL);
    KASSERT(buf && first && second);
    completion first_done, second_done;
    init_completion(&first_done);
    init_completion(&second_done);
    usb_fill_bulk_urb(first, udev, usb_rcvbulkpipe(udev, 1), buf, 64, complete_noting_qh_state, &first_done);
    usb_fill_bulk_urb(second, udev, usb_rcvbulkpipe(udev, 1), buf + 64, 64, complete_context, &second_done);
    KASSERT_EQ(usb_submit_urb(first, GFP_KERNEL), 0);
    auto* qh = static_cast<ehci_qh*>(first->ep->hcpriv);
    for (int i = 0; i < 200 && !(qh->hw->hw_token & QTD_STS_ACTIVE); ++i) msleep(1);
    KEXPECT(qh->hw->hw_token & QTD_STS_ACTIVE);
    KEXPECT_EQ(zs_ktest_usb_ehci_drop_iaa(0, 2), 0);
    u64 start = jiffies_64;
    int rc = usb_unlink_urb(first);
    KEXPECT(rc == 0 || rc == -EINPROGRESS);
    // The first doorbell rang for it: it waits for its second cycle.
    KEXPECT(locked(ehci, [&] {
      return qh->qh_state == QH_STATE_UNLINK && ehci->iaa_pending && list_empty(&ehci->async_iaa) &&
             !list_empty(&ehci->async_unlink);
    }));
    KEXPECT(!completion_done(&first_done));
    KASSERT_EQ(usb_submit_urb(second, GFP_KERNEL), 0);
    // The watchdog ended the first cycle and rang for the second.
    for (int i = 0; i < 100 && list_empty(&ehci->async_iaa); ++i) msleep(1);
    KEXPECT(locked(ehci, [&] { return qh->qh_state == QH_STATE_UNLINK && !list_empty(&ehci->async_iaa); }));
    KEXPECT(!completion_done(&first_done));
    KEXPECT(jiffies_64 - start >= 10);
    KEXPECT(wait_for_completion_timeout(&first_done, 200) != 0);
    KEXPECT(jiffies_64 - start >= 20);
    KEXPECT_EQ(first->status, -ECONNRESET);
    KEXPECT_EQ(state_at_giveback, QH_STATE_COMPLETING);
    KEXPECT_EQ(zs_ktest_usb_ehci_drop_iaa(0, 0), 0);  // both drops were used up
    // Relinked for the read still queued, which the loopback now answers.
    KEXPECT(locked(ehci, [&] { return qh->qh_state == QH_STATE_LINKED; }));
    memset(buf, 0x5C, 64);
    int actual = 0;
    KEXPECT_EQ(usb_bulk_msg(udev, usb_sndbulkpipe(udev, 1), buf, 64, &actual, 1000), 0);
    KEXPECT(wait_for_completion_timeout(&second_done, 1000) != 0);
    KEXPECT_EQ(second->status, 0);
    KEXPECT_EQ(second->actual_length, 64u);
    KEXPECT(buf[64] == 0x5C && buf[127] == 0x5C);
    usb_free_urb(second);
    usb_free_urb(first);
    kfree(buf);
  }, 200000, usb_board_tick);
}

// A count of async QHs that is one too low (injected while a QH waits
// in its second doorbell cycle) reaches 0 while endpoint 0's QH is still
// on the ring or waiting to leave it: the controller warns instead of
// losing that QH silently.
KTEST(usb_ehci, an_async_count_reaching_0_with_qhs_left_warns) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  usb_device* udev = plug_testdev(rig);
  KASSERT(udev != nullptr);
  ehci_hcd* ehci = hcd_to_ehci(rig.hcd);
  run_in_thread([&] {
    u8* buf = static_cast<u8*>(kzalloc(64, GFP_KERNEL));
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    KASSERT(buf && u);
    completion done;
    init_completion(&done);
    usb_fill_bulk_urb(u, udev, usb_rcvbulkpipe(udev, 1), buf, 64, complete_context, &done);
    KASSERT_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
    auto* qh = static_cast<ehci_qh*>(u->ep->hcpriv);
    for (int i = 0; i < 200 && !(qh->hw->hw_token & QTD_STS_ACTIVE); ++i) msleep(1);
    KEXPECT_EQ(zs_ktest_usb_ehci_drop_iaa(0, 2), 0);
    usb_unlink_urb(u);
    for (int i = 0; i < 100 && locked(ehci, [&] { return list_empty(&ehci->async_iaa); }); ++i) msleep(1);
    // Endpoint 0 gets a QH on the ring beside the one leaving it.
    KEXPECT_EQ(usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), USB_REQ_GET_STATUS, USB_DIR_IN, 0, 0, buf, 2,
                               1000), 2);
    u64 mark = log_mark();
    bool injected = locked(ehci, [&] {
      if (qh->qh_state != QH_STATE_UNLINK || list_empty(&ehci->async_iaa) || ehci->async_count != 2) return false;
      --ehci->async_count;
      return true;
    });
    KASSERT(injected);
    KEXPECT(wait_for_completion_timeout(&done, 200) != 0);
    KEXPECT(strstr(log_since(mark), "WARNING: at ") != nullptr);
    KEXPECT(strstr(log_since(mark), "ehci_q.cpp") != nullptr);
    // Mended: counted again, and the schedule kept on for it.
    locked(ehci, [&] {
      ++ehci->async_count;
      ehci_cancel_event(ehci, EV_DISABLE_ASYNC);
      ehci_poll_ASS(ehci);
      return 0;
    });
    zs_ktest_usb_ehci_drop_iaa(0, 0);
    // Endpoint 0 still works and its QH leaves the ring in due course.
    KEXPECT_EQ(usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), USB_REQ_GET_STATUS, USB_DIR_IN, 0, 0, buf, 2,
                               1000), 2);
    for (int i = 0; i < 200 && locked(ehci, [&] { return ehci->async_count != 0; }); ++i) msleep(1);
    KEXPECT(locked(ehci, [&] { return ehci->async_count == 0 && !ehci->async->qh_next; }));
    usb_free_urb(u);
    kfree(buf);
  }, 200000, usb_board_tick);
}

// An interrupt QH that leaves the frame lists still counts as interrupt
// work and as a user of the periodic schedule until the controller has
// let go of it; only then may the schedule turn off, 10 ms later.
KTEST(usb_ehci, the_periodic_schedule_turns_off_only_after_the_last_interrupt_unlink_ends) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  usb_device* udev = plug_testdev(rig);
  KASSERT(udev != nullptr);
  ehci_hcd* ehci = hcd_to_ehci(rig.hcd);
  run_in_thread([&] {
    u8* buf = static_cast<u8*>(kzalloc(8, GFP_KERNEL));
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    KASSERT(buf && u);
    bool seen_unlinking = false;
    // The device answers every poll, so the URB may finish before it is
    // cancelled; either way its QH is unlinked. Tries until the unlink is
    // caught under way.
    for (int attempt = 0; attempt < 5 && !seen_unlinking; ++attempt) {
      completion done;
      init_completion(&done);
      usb_fill_int_urb(u, udev, usb_rcvintpipe(udev, 2), buf, 8, complete_context, &done, 8);
      KASSERT_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
      auto* qh = static_cast<ehci_qh*>(u->ep->hcpriv);
      usb_unlink_urb(u);
      seen_unlinking = locked(ehci, [&] {
        if (qh->qh_state != QH_STATE_UNLINK) return false;
        KEXPECT_EQ(ehci->intr_count, 1u);
        KEXPECT_EQ(ehci->periodic_count, 1u);
        KEXPECT(ehci->command & CMD_PSE);
        KEXPECT(ehci->enabled_hrtimer_events & (1u << EV_UNLINK_INTR));
        return true;
      });
      KEXPECT(wait_for_completion_timeout(&done, 1000) != 0);
      for (int i = 0; i < 50 && locked(ehci, [&] { return qh->qh_state != QH_STATE_IDLE; }); ++i) msleep(1);
      KEXPECT(locked(ehci, [&] {
        return qh->qh_state == QH_STATE_IDLE && ehci->intr_count == 0 && ehci->periodic_count == 0 &&
               (ehci->enabled_hrtimer_events & (1u << EV_DISABLE_PERIODIC));
      }));
    }
    KEXPECT(seen_unlinking);
    for (int i = 0; i < 50 && locked(ehci, [&] { return ehci->command & CMD_PSE; }); ++i) msleep(1);
    KEXPECT(!(ehci->command & CMD_PSE));
    usb_free_urb(u);
    kfree(buf);
  }, 200000, usb_board_tick);
}

// Quiescing waits for a schedule that was just turned on to run, then
// turns both off and waits for the controller to follow.
KTEST(usb_ehci, quiescing_turns_both_schedules_off) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  ehci_hcd* ehci = hcd_to_ehci(rig.hcd);
  run_in_thread([&] {
    locked(ehci, [&] {
      ehci->command |= CMD_ASE | CMD_PSE;
      ehci_writel(ehci, ehci->command, ehci_reg(ehci, EHCI_USBCMD));
      return 0;
    });
    ehci_quiesce(ehci);
    KEXPECT_EQ(ehci->command & (CMD_ASE | CMD_PSE), 0u);
    KEXPECT_EQ(ehci_readl(ehci, ehci_reg(ehci, EHCI_USBCMD)) & (CMD_ASE | CMD_PSE), 0u);
    KEXPECT_EQ(ehci_readl(ehci, ehci_reg(ehci, EHCI_USBSTS)) & (STS_ASS | STS_PSS), 0u);
  }, 200000, usb_board_tick);
}

}  // namespace
}  // namespace zelvo::ktest
