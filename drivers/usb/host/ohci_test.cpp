// The OHCI driver's arithmetic without a controller: how many TDs an URB
// takes, and where the interrupt tree finds room for a periodic endpoint.
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ohci.h"

namespace zelvo::ktest {
namespace {

KTEST(usb_ohci, urbs_take_one_td_per_4k_with_setup_status_and_zero_packets) {
  usb_host_endpoint ep;
  memset(&ep, 0, sizeof ep);
  ep.desc.wMaxPacketSize = 64;
  constexpr u32 CTRL = PIPE_CONTROL << 30, BULK = PIPE_BULK << 30, INT = PIPE_INTERRUPT << 30;
  struct {
    u32 pipe;
    u32 length;
    u32 flags;
    int tds;
  } cases[] = {
      {CTRL, 4097, 0, -EMSGSIZE},               // one data TD at most
      {CTRL, 4096, 0, 3},                        // setup, data, status
      {CTRL, 0, 0, 2},                           // no data stage
      {BULK, 8192, URB_ZERO_PACKET, 3},          // two full TDs and a zero-length one
      {BULK, 8200, URB_ZERO_PACKET, 3},          // not a multiple of the packet: no extra
      {BULK, 8192, 0, 2},
      {BULK, 0, 0, 1},                           // a zero-length transfer still has a TD
      {BULK, 4097, 0, 2},
      {INT | USB_DIR_IN, 8, 0, 1},
  };
  for (const auto& c : cases) {
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    KASSERT(u != nullptr);
    u->pipe = c.pipe;
    u->ep = &ep;
    u->transfer_buffer_length = c.length;
    u->transfer_flags = c.flags;
    int tds = ohci_td_count(u);
    if (tds != c.tds) printk(KERN_ERR "pipe %08x length %u: %d TDs\n", c.pipe, c.length, tds);
    KEXPECT_EQ(tds, c.tds);
    usb_free_urb(u);
  }
  urb* iso = usb_alloc_urb(5, GFP_KERNEL);
  KASSERT(iso != nullptr);
  iso->pipe = PIPE_ISOCHRONOUS << 30 | USB_DIR_IN;
  iso->ep = &ep;
  iso->number_of_packets = 5;
  KEXPECT_EQ(ohci_td_count(iso), 5);
  usb_free_urb(iso);
}

KTEST(usb_ohci, the_interrupt_tree_balances_its_slots_and_refuses_when_full) {
  auto* ohci = static_cast<ohci_hcd*>(kzalloc(sizeof(ohci_hcd), GFP_KERNEL));
  KASSERT(ohci != nullptr);
  // An empty tree: the first slot; an interval above 32 counts as 32 and
  // one of 0 is refused.
  KEXPECT_EQ(balance(ohci, 8, 100), 0);
  KEXPECT_EQ(balance(ohci, 64, 100), 0);
  KEXPECT_EQ(balance(ohci, 0, 100), -ENOSPC);
  // The least loaded slot among those below the interval wins.
  for (int i = 0; i < NUM_INTS; ++i) ohci->load[i] = 300;
  ohci->load[2] = 100;
  ohci->load[3] = 50;
  KEXPECT_EQ(balance(ohci, 4, 100), 3);
  // A slot is taken only when every frame it serves stays within 900 us:
  // slot 3 has a full frame at 3 + 4k.
  ohci->load[19] = 850;
  KEXPECT_EQ(balance(ohci, 4, 100), 2);
  // Nothing left anywhere.
  for (int i = 0; i < NUM_INTS; ++i) ohci->load[i] = 850;
  KEXPECT_EQ(balance(ohci, 1, 100), -ENOSPC);
  KEXPECT_EQ(balance(ohci, 32, 100), -ENOSPC);
  KEXPECT_EQ(balance(ohci, 32, 50), 0);
  kfree(ohci);
}

}  // namespace
}  // namespace zelvo::ktest
