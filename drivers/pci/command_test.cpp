// Command-register services on the software host bridge: the latency timer,
// the cache-line size, INTx test-and-mask and interrupt pins across bridges.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/pci.h>
#include <zelvo/string.h>

#include "ktest_pci.h"

namespace zelvo {
namespace {

using ktest::fake_function;
using ktest::fake_host;

KTEST(pci_command, latency_timer_and_cache_line_size) {
  fake_host host;
  fake_function& f = host.add(0, 1);
  f.ids(0x1111, 0x2222, 0x02000000);
  f.set(0x0d, 0, 1, 0xff);
  KASSERT(host.scan_only());
  pci_dev* dev = host.dev(1);
  struct {
    u8 max, before, after;
  } latency[] = {{255, 0, 64}, {255, 32, 32}, {255, 250, 250}, {128, 200, 128}, {32, 8, 32}};
  u8 saved_max = pcibios_max_latency;
  for (auto& c : latency) {
    pcibios_max_latency = c.max;
    f.cfg[0x0d] = c.before;
    pcibios_set_master(dev);
    if (!KEXPECT_EQ(f.cfg[0x0d], c.after)) printk("latency %u with max %u\n", c.before, c.max);
  }
  pcibios_max_latency = saved_max;

  struct {
    u8 system, before, wmask;
    int rc;
    u8 after;
  } cls[] = {
      {8, 16, 0xff, 0, 16},         // a multiple is kept
      {8, 4, 0xff, 0, 8},           // too small: the system's
      {8, 4, 0x00, -EINVAL, 4},     // a register that does not take it
      {0, 4, 0xff, -EINVAL, 4},     // no size decided yet
  };
  u8 saved_cls = pci_cache_line_size;
  for (auto& c : cls) {
    pci_cache_line_size = c.system;
    f.set(PCI_CACHE_LINE_SIZE, c.before, 1, c.wmask);
    KEXPECT_EQ(pci_set_cacheline_size(dev), c.rc);
    KEXPECT_EQ(f.cfg[PCI_CACHE_LINE_SIZE], c.after);
  }
  pci_cache_line_size = 8;
  f.set(PCI_CACHE_LINE_SIZE, 0, 1, 0xff);
  f.set(PCI_COMMAND, 0, 2, 0x0557);
  KEXPECT_EQ(pci_set_mwi(dev), 0);
  KEXPECT_EQ(f.cfg[PCI_COMMAND] & PCI_COMMAND_INVALIDATE, PCI_COMMAND_INVALIDATE);
  pci_clear_mwi(dev);
  KEXPECT_EQ(f.cfg[PCI_COMMAND] & PCI_COMMAND_INVALIDATE, 0u);
  pci_cache_line_size = saved_cls;
}

KTEST(pci_command, intx_test_and_mask) {
  fake_host host;
  fake_function& f = host.add(0, 1);
  f.ids(0x1111, 0x2222, 0x02000000);
  KASSERT(host.scan_only());
  pci_dev* dev = host.dev(1);
  struct {
    bool pending, mask, changed;
    u16 cmd_before, cmd_after;
  } cases[] = {
      {false, true, false, 0x0006, 0x0006},  // nothing pending: nothing masked
      {true, true, true, 0x0006, 0x0406},
      {true, false, false, 0x0406, 0x0406},  // still pending: stays masked
      {false, false, true, 0x0406, 0x0006},
  };
  for (auto& c : cases) {
    f.cfg[0x06] = c.pending ? 0x08 : 0;
    f.set(PCI_COMMAND, c.cmd_before, 2, 0x0547);
    KEXPECT_EQ(c.mask ? pci_check_and_mask_intx(dev) : pci_check_and_unmask_intx(dev), c.changed);
    KEXPECT_EQ(f.cfg[PCI_COMMAND] | f.cfg[PCI_COMMAND + 1] << 8, c.cmd_after);
  }
  f.set(PCI_COMMAND, 0x0002, 2, 0x0547);
  KEXPECT(pci_intx_mask_supported(dev));
  KEXPECT_EQ(f.cfg[PCI_COMMAND + 1], 0);  // the probe's toggle undone
  f.set(PCI_COMMAND, 0x0002, 2, 0x0143);  // the disable bit does not stick
  KEXPECT(!pci_intx_mask_supported(dev));
  f.set(PCI_COMMAND, 0x0002, 2, 0x0547);
  dev->broken_intx_masking = 1;
  KEXPECT(!pci_intx_mask_supported(dev));
}

KTEST(pci_command, interrupt_pins_across_bridges) {
  fake_host host;
  fake_function& bridge = host.add(0, 2);
  bridge.bridge(0x104c, 0xac23, 0x06040000, 1);
  fake_function& leaf = host.add_behind(bridge, 3);
  leaf.ids(0x1111, 0x2222, 0x02000000);
  leaf.set(PCI_INTERRUPT_PIN, 2, 1);
  KASSERT(host.scan_only());
  pci_dev* dev = host.dev_of(leaf);
  KASSERT(dev);
  KEXPECT_EQ(pci_swizzle_interrupt_pin(dev, 2), 1);  // INTB of device 3 is INTA above
  pci_dev* root_dev = nullptr;
  KEXPECT_EQ(pci_get_interrupt_pin(dev, &root_dev), 1);
  KEXPECT(root_dev == host.dev(2));
  u8 pin = 2;
  KEXPECT_EQ(pci_common_swizzle(dev, &pin), 2);
  KEXPECT_EQ(pin, 1);
  host.dev(2)->ari_enabled = 1;  // behind an ARI port the slot counts as 0
  KEXPECT_EQ(pci_swizzle_interrupt_pin(dev, 2), 2);
  pci_dev* none = nullptr;
  dev->pin = 0;
  KEXPECT_EQ(pci_get_interrupt_pin(dev, &none), -1);
}

}  // namespace
}  // namespace zelvo
