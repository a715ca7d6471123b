// PCI Express and PCI-X features on the software host bridge: payload and
// read request tuning over a port and its endpoint, ARI forwarding, latency
// tolerance, buffer flush/fill, ID-based ordering, access control and the
// PCI-X read byte count.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "ktest_pci.h"

namespace zelvo {
namespace {

using ktest::fake_function;
using ktest::fake_host;

constexpr int CAP = 0x40;  // where the PCI Express capability sits in these functions

// A PCI Express capability of a port type, supported payload code mpss,
// current payload code mps and device capabilities 2.
void pcie(fake_function& f, int type, u32 mpss, u32 mps, u32 devcap2 = 0, u16 devctl2 = 0) {
  int last = 0;
  f.cap(CAP, PCI_CAP_ID_EXP, last);
  f.set(CAP + 2, 2 | type << 4, 2);
  f.set(CAP + 4, mpss, 4);
  f.set(CAP + 8, mps << 5, 2, 0x7fff);
  f.set(CAP + 0x24, devcap2, 4);
  f.set(CAP + 0x28, devctl2, 2, 0xffff);
}

u16 word(const fake_function& f, int at) { return static_cast<u16>(f.cfg[at] | f.cfg[at + 1] << 8); }

KTEST(pcie_features, payload_tuning_by_policy) {
  struct {
    const char* name;
    int policy;
    u32 port_mpss, port_mps, ep_mpss;
    int port_after, ep_after, ep_readrq;  // bytes
  } cases[] = {
      {"safe: the smallest supported size everywhere", PCIE_BUS_SAFE, 1, 1, 0, 128, 128, 512},
      {"performance: the endpoint below its port", PCIE_BUS_PERFORMANCE, 1, 1, 2, 256, 256, 256},
      {"peer to peer: 128 bytes", PCIE_BUS_PEER2PEER, 2, 2, 2, 128, 128, 512},
      {"tuning off: nothing changes", PCIE_BUS_TUNE_OFF, 2, 1, 2, 256, 128, 512},
  };
  int saved = pcie_bus_config;
  for (auto& c : cases) {
    fake_host host;
    fake_function& port = host.add(0, 1);
    port.bridge(0x104c, 0x8232, 0x06040000, 1);
    pcie(port, PCI_EXP_TYPE_ROOT_PORT, c.port_mpss, c.port_mps);
    fake_function& ep = host.add_behind(port, 0);
    ep.ids(0x1111, 0x2222, 0x02000000);
    pcie(ep, PCI_EXP_TYPE_ENDPOINT, c.ep_mpss, 0);
    ep.set(CAP + 8, 2 << 12, 2, 0x7fff);  // read requests of 512 bytes
    KASSERT(host.scan());
    pcie_bus_config = c.policy;
    pcie_bus_configure_settings(host.dev(1)->child_bus, 5);
    pcie_bus_config = saved;
    pci_dev* e = host.dev_of(ep);
    bool ok = KEXPECT_EQ(pcie_get_mps(host.dev(1)), c.port_after);
    ok &= KEXPECT_EQ(pcie_get_mps(e), c.ep_after);
    ok &= KEXPECT_EQ(pcie_get_readrq(e), c.ep_readrq);
    if (!ok) printk("case: %s\n", c.name);
  }
}

KTEST(pcie_features, payload_and_read_request_limits) {
  fake_host host;
  fake_function& ep = host.add(0, 1);
  ep.ids(0x1111, 0x2222, 0x02000000);
  pcie(ep, PCI_EXP_TYPE_ENDPOINT, 1, 1);
  KASSERT(host.scan());
  pci_dev* d = host.dev(1);
  struct {
    int (*set)(pci_dev*, int);
    int bytes, policy, result;
    int (*get)(pci_dev*);
    int after;
  } cases[] = {
      {pcie_set_readrq, 300, PCIE_BUS_TUNE_OFF, -EINVAL, pcie_get_readrq, 128},
      {pcie_set_readrq, 64, PCIE_BUS_TUNE_OFF, -EINVAL, pcie_get_readrq, 128},
      {pcie_set_readrq, 4096, PCIE_BUS_TUNE_OFF, 0, pcie_get_readrq, 4096},
      {pcie_set_readrq, 4096, PCIE_BUS_PERFORMANCE, 0, pcie_get_readrq, 256},  // lowered to the payload size
      {pcie_set_mps, 512, PCIE_BUS_TUNE_OFF, -EINVAL, pcie_get_mps, 256},     // above what it supports
      {pcie_set_mps, 128, PCIE_BUS_TUNE_OFF, 0, pcie_get_mps, 128},
  };
  int saved = pcie_bus_config;
  for (auto& c : cases) {
    pcie_bus_config = c.policy;
    int rc = c.set(d, c.bytes);
    pcie_bus_config = saved;
    if (!KEXPECT_EQ(rc, c.result) || !KEXPECT_EQ(c.get(d), c.after)) printk("size %d\n", c.bytes);
  }
  // Each setter changes its own field only.
  KEXPECT_EQ(word(ep, CAP + 8) & ~0x70e0u, 0u);
}

KTEST(pcie_features, ari_forwarding_on_the_port_above) {
  fake_host host;
  struct {
    u32 port_devcap2;
    u16 port_devctl2;
    bool ari;
    u16 expect;
    bool enabled;
  } ports[] = {
      {0, 0x0020, true, 0x0020, false},      // no ARI support: left unchanged
      {0x20, 0x0000, true, 0x0020, true},    // function 0 with ARI: forwarding on
      {0x20, 0x0020, false, 0x0000, false},  // function 0 without ARI: forwarding off
  };
  u32 slot = 1;
  for (auto& p : ports) {
    fake_function& port = host.add(0, slot++);
    port.bridge(0x104c, 0x8232, 0x06040000, 1);
    pcie(port, PCI_EXP_TYPE_ROOT_PORT, 0, 0, p.port_devcap2, p.port_devctl2);
    fake_function& ep = host.add_behind(port, 0);
    ep.ids(0x1111, 0x2222, 0x02000000);
    pcie(ep, PCI_EXP_TYPE_ENDPOINT, 0, 0);
    if (p.ari) {
      host.ext_fn = &ep;
      host.ext[0] = 0x0e;  // ARI, version 1, no next
      host.ext[2] = 0x01;
    }
  }
  KASSERT(host.scan());
  slot = 1;
  for (auto& p : ports) {
    pci_dev* d = host.dev(slot);
    KEXPECT_EQ(word(host.fn[2 * (slot - 1)], CAP + 0x28), p.expect);
    KEXPECT_EQ(d->ari_enabled, p.enabled ? 1u : 0u);
    ++slot;
  }
}

KTEST(pcie_features, latency_tolerance_flush_fill_and_ordering) {
  fake_host host;
  fake_function& port = host.add(0, 1);
  port.bridge(0x104c, 0x8232, 0x06040000, 1);
  pcie(port, PCI_EXP_TYPE_ROOT_PORT, 0, 0, 0x40000);  // buffer flush/fill messages, no LTR
  fake_function& ep = host.add_behind(port, 0);
  ep.ids(0x1111, 0x2222, 0x02000000);
  pcie(ep, PCI_EXP_TYPE_ENDPOINT, 0, 0, 0x800 | 0x40000);
  host.ext_fn = &ep;
  // ARI at 0x100, then LTR at 0x110 with writable latency words.
  const u8 ext[] = {0x0e, 0, 0x01, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x18, 0, 0x01, 0};
  memcpy(host.ext, ext, sizeof(ext));
  memset(host.ext_wmask + 0x14, 0xff, 4);
  KASSERT(host.scan());
  pci_dev* e = host.dev_of(ep);
  KASSERT(e);

  KEXPECT_EQ(pci_set_ltr(e, 1048576, 500), 0);
  KEXPECT_EQ(host.ext[0x14] | host.ext[0x15] << 8, 3 << 10 | 32);  // 1048576 ns: 32 x 32^3
  KEXPECT_EQ(host.ext[0x16] | host.ext[0x17] << 8, 500);
  KEXPECT_EQ(pci_enable_ltr(e), -ENOTSUPP);  // the port above cannot
  KEXPECT_EQ(word(ep, CAP + 0x28) & 0x400, 0);
  KEXPECT_EQ(pci_set_ltr(host.dev(1), 100, 100), -ENOTSUPP);

  // Buffer flush/fill: the port first, then the endpoint.
  struct {
    u32 devcap2;
    u16 before;
    int kind;
    int result;
    u16 after;
  } obff[] = {
      {0x80000, 0x0000, PCI_EXP_OBFF_SIGNAL_L0, 0, 0x6000},      // WAKE# signalling wins
      {0x40000, 0x0000, PCI_EXP_OBFF_SIGNAL_L0, 0, 0x2000},
      {0x40000, 0x4000, PCI_EXP_OBFF_SIGNAL_L0, 0, 0x4000},      // already on: kept
      {0x40000, 0x2000, PCI_EXP_OBFF_SIGNAL_ALWAYS, 0, 0x4000},
      {0x40000, 0x0000, 7, -ENOTSUPP, 0x0000},
      {0, 0x0000, PCI_EXP_OBFF_SIGNAL_L0, -ENOTSUPP, 0x0000},
  };
  for (auto& o : obff) {
    ep.set(CAP + 0x24, o.devcap2, 4);
    ep.set(CAP + 0x28, o.before, 2, 0xffff);
    port.set(CAP + 0x28, 0, 2, 0xffff);
    u64 mark = ktest::log_mark();
    if (!KEXPECT_EQ(pci_enable_obff(e, o.kind), o.result) || !KEXPECT_EQ(word(ep, CAP + 0x28), o.after))
      printk("devcap2 %#x kind %d\n", o.devcap2, o.kind);
    if (o.kind == 7) KEXPECT(strstr(ktest::log_since(mark), "bad OBFF signal type"));
  }
  ep.set(CAP + 0x24, 0x40000, 4);
  port.set(CAP + 0x28, 0, 2, 0xffff);
  KEXPECT_EQ(pci_enable_obff(e, PCI_EXP_OBFF_SIGNAL_L0), 0);
  KEXPECT_EQ(word(port, CAP + 0x28), 0x2000);  // the port was enabled on the way
  pci_disable_obff(e);
  KEXPECT_EQ(word(ep, CAP + 0x28) & 0x6000, 0);

  ep.set(CAP + 0x28, 0, 2, 0xffff);
  pci_enable_ido(e, PCI_EXP_IDO_REQUEST | PCI_EXP_IDO_COMPLETION);
  KEXPECT_EQ(word(ep, CAP + 0x28), 0x0300);
  pci_disable_ido(e, PCI_EXP_IDO_REQUEST);
  KEXPECT_EQ(word(ep, CAP + 0x28), 0x0200);

  // Access control: an endpoint counts as enabled, a root port without the
  // capability does not, so the path up to the root fails at the port.
  KEXPECT(pci_acs_enabled(e, 0x1d));
  KEXPECT(!pci_acs_enabled(host.dev(1), 0x1d));
  KEXPECT(pci_acs_path_enabled(e, host.dev(1), 0x1d));
  KEXPECT(!pci_acs_path_enabled(e, nullptr, 0x1d));
}

KTEST(pcie_features, pcix_read_byte_count) {
  fake_host host;
  fake_function& f = host.add(0, 1);
  f.ids(0x1111, 0x2222, 0x02000000);
  int last = 0;
  f.cap(0x50, PCI_CAP_ID_PCIX, last);
  f.set(0x52, 0, 2, 0x000c);
  fake_function& plain = host.add(0, 2);
  plain.ids(0x1111, 0x3333, 0x02000000);
  KASSERT(host.scan());
  pci_dev* d = host.dev(1);
  struct {
    u32 max_code, cur_code;
    bool no_raise;
    int request, result;
    u32 code_after;
  } cases[] = {
      {0, 0, false, 1024, -E2BIG, 0},   // the status allows 512 only
      {3, 0, false, 2048, 0, 2},
      {3, 2, false, 2048, 0, 2},
      {3, 0, false, 768, -EINVAL, 0},
      {3, 0, false, 8192, -EINVAL, 0},
      {3, 1, true, 4096, -EIO, 1},      // the bus forbids raising it
      {3, 2, true, 512, 0, 0},          // lowering is allowed
  };
  for (auto& c : cases) {
    f.set(0x54, c.max_code << 21, 4);
    f.set(0x52, c.cur_code << 2, 2, 0x000c);
    d->bus->bus_flags = c.no_raise ? 2 : 0;
    int rc = pcix_set_mmrbc(d, c.request);
    if (!KEXPECT_EQ(rc, c.result) || !KEXPECT_EQ((word(f, 0x52) >> 2) & 3u, c.code_after))
      printk("request %d\n", c.request);
    KEXPECT_EQ(pcix_get_max_mmrbc(d), 512 << c.max_code);
    KEXPECT_EQ(pcix_get_mmrbc(d), 512 << c.code_after);
  }
  d->bus->bus_flags = 0;
  KEXPECT_EQ(pcix_get_mmrbc(host.dev(2)), -EINVAL);
  KEXPECT_EQ(pcix_set_mmrbc(host.dev(2), 512), -EINVAL);
}

}  // namespace
}  // namespace zelvo
