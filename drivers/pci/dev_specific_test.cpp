// Device-specific resets, the DMA source of functions that borrow another's
// requester ID, and the secondary-bus reset of a function alone behind a
// bridge.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>

#include "ktest_pci.h"

namespace zelvo {
namespace {

using ktest::fake_function;
using ktest::fake_host;

int refs(pci_dev* d) { return atomic_read(&d->dev.kobj.kref.refcount); }

KTEST(pci_dev_specific, reset_rows_first_match_wins) {
  fake_host host;
  struct {
    u16 vendor, device;
    u32 class_rev;
    bool pcie, vendor_cap;
    int probe;     // pci_dev_specific_reset in probe mode
    int written;   // offset that the real reset sets a bit at (0: none)
    u32 bit;
  } cases[] = {
      {0x8086, 0x10ed, 0x02000001, true, true, 0, 0x40 + PCI_EXP_DEVCTL, 0x8000},  // the 82599 row, not the generic one
      {0x8086, 0x0156, 0x03000009, false, false, 0, 0, 0},                        // graphics: probe only
      {0x8086, 0x1234, 0x0c032000, false, true, 0, 0x50 + 4, 1},                   // USB controller, vendor capability
      {0x8086, 0x1235, 0x0c032000, false, false, -ENOTTY, 0, 0},                   // no vendor capability
      {0x8086, 0x1236, 0x02000000, false, true, -ENOTTY, 0, 0},                    // not a USB controller
      {0x1234, 0x10ed, 0x02000000, true, true, -ENOTTY, 0, 0},                     // another vendor
  };
  u32 slot = 1;
  for (auto& c : cases) {
    fake_function& f = host.add(0, slot++);
    f.ids(c.vendor, c.device, c.class_rev);
    int last = 0;
    if (c.pcie) {
      f.cap(0x40, PCI_CAP_ID_EXP, last);
      f.set(0x40 + PCI_EXP_DEVCTL, 0, 2, 0xffff);
    }
    if (c.vendor_cap) {
      f.cap(0x50, PCI_CAP_ID_VNDR, last);
      f.set(0x54, 0, 1, 0xff);
    }
  }
  KASSERT(host.scan());
  slot = 1;
  for (auto& c : cases) {
    fake_function& f = host.fn[slot - 1];
    pci_dev* d = host.dev(slot++);
    KASSERT(d);
    int writes = f.writes;
    if (!KEXPECT_EQ(pci_dev_specific_reset(d, 1), c.probe)) printk("%04x:%04x\n", c.vendor, c.device);
    KEXPECT_EQ(f.writes, writes);  // probing touches nothing
    if (!c.written) continue;
    int rc = -1;
    KASSERT(ktest::pci_sleeping([&] { rc = pci_dev_specific_reset(d, 0); }));
    KEXPECT_EQ(rc, 0);
    if (!KEXPECT((f.dword(c.written & ~3) >> (8 * (c.written & 3)) & c.bit) == c.bit))
      printk("%04x:%04x\n", c.vendor, c.device);
  }
}

KTEST(pci_dev_specific, dma_source_is_function_0_of_listed_devices) {
  fake_host host;
  host.add(0, 1, 0).ids(0x1180, 0xe822, 0x08050000, 0x80);
  host.add(0, 1, 2).ids(0x1180, 0xe822, 0x08050000, 0x80);
  host.add(0, 2, 0).ids(0x1180, 0xe230, 0x08050000, 0x80);
  host.add(0, 2, 1).ids(0x1180, 0xe231, 0x08050000, 0x80);  // not listed
  KASSERT(host.scan());
  pci_dev* f0 = host.dev(1, 0);
  pci_dev* f2 = host.dev(1, 2);
  pci_dev* other = host.dev(2, 1);
  KASSERT(f0 && f2 && other);
  int before = refs(f0);
  pci_dev* src = pci_get_dma_source(f2);
  KEXPECT_EQ(src, f0);
  KEXPECT_EQ(refs(f0), before + 1);
  pci_dev_put(src);
  src = pci_get_dma_source(f0);
  KEXPECT_EQ(src, f0);
  pci_dev_put(src);
  before = refs(other);
  src = pci_get_dma_source(other);
  KEXPECT_EQ(src, other);
  KEXPECT_EQ(refs(other), before + 1);
  pci_dev_put(src);
  KEXPECT_EQ(pci_dev_specific_acs_enabled(f0, 0x1d), -ENOTTY);
}

// A function with no reset of its own, alone behind a bridge, is reset by
// the bridge's secondary-bus reset; with a second function beside it,
// nothing applies.
KTEST(pci_dev_specific, secondary_bus_reset_for_a_lone_function) {
  fake_host host;
  fake_function& lone_br = host.add(0, 1);
  lone_br.bridge(0x104c, 0xac23, 0x06040000, 1);
  fake_function& lone = host.add_behind(lone_br, 0);
  lone.ids(0x1111, 0x2222, 0x02000000);
  fake_function& pair_br = host.add(0, 2);
  pair_br.bridge(0x104c, 0xac23, 0x06040000, 1);
  host.add_behind(pair_br, 0).ids(0x1111, 0x3333, 0x02000000);
  host.add_behind(pair_br, 1).ids(0x1111, 0x4444, 0x02000000);
  KASSERT(host.scan());
  pci_dev* l = host.dev_of(lone);
  pci_dev* p = host.dev_of(host.fn[3]);
  KASSERT(l && p);
  KEXPECT_EQ(pci_probe_reset_function(l), 0);
  KEXPECT_EQ(pci_probe_reset_function(p), -ENOTTY);
  KEXPECT_EQ(pci_probe_reset_function(host.dev(1)), -ENOTTY);  // a bridge on the root bus
  int writes = lone_br.writes;
  int rc = -1;
  KASSERT(ktest::pci_sleeping([&] { rc = pci_reset_function(l); }));
  KEXPECT_EQ(rc, 0);
  KEXPECT_EQ(lone_br.writes, writes + 2);  // the reset bit set, then cleared
  KEXPECT_EQ(lone_br.cfg[0x3e] & PCI_BRIDGE_CTL_BUS_RESET, 0u);
}

}  // namespace
}  // namespace zelvo
