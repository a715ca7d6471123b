// The searches over the bus's functions on the software host bridge: by
// subsystem IDs, by the whole class, by address, by ID table, and the
// walk over the root buses; none keeps a reference behind.
#include <zelvo/ktest.h>
#include <zelvo/pci.h>

#include "ktest_pci.h"

namespace zelvo {
namespace {

using ktest::fake_function;
using ktest::fake_host;
using ktest::pci_refs;

KTEST(pci_search, by_subsystem_class_address_and_table) {
  fake_host host;
  struct {
    u16 vendor, device;
    u32 class_rev, subsys;
  } fns[] = {
      {0x1111, 0x2222, 0x02000000, 0x00011234},
      {0x1111, 0x2222, 0x02800000, 0x00021234},
      {0x3333, 0x4444, 0x02000001, 0x00011234},
  };
  u32 slot = 1;
  for (auto& f : fns) {
    fake_function& ff = host.add(0, slot++);
    ff.ids(f.vendor, f.device, f.class_rev);
    ff.set(0x2c, f.subsys, 4);
  }
  KASSERT(host.scan_only());
  pci_dev* a = host.dev(1);
  pci_dev* b = host.dev(2);
  pci_dev* c = host.dev(3);
  int before[] = {pci_refs(a), pci_refs(b), pci_refs(c)};

  struct {
    const char* what;
    pci_dev* (*first)(pci_dev* from);
    pci_dev* expect[3];  // matches in the fake host's domain, in bus order
  } searches[] = {
      {"subsystem 1234:0001", [](pci_dev* from) { return pci_get_subsys(PCI_ANY_ID, PCI_ANY_ID, 0x1234, 0x0001, from); },
       {a, c}},
      {"1111:2222 of subsystem device 2",
       [](pci_dev* from) { return pci_get_subsys(0x1111, 0x2222, PCI_ANY_ID, 0x0002, from); }, {b}},
      {"the whole class 0x020000", [](pci_dev* from) { return pci_get_class(0x020000, from); }, {a, c}},
      {"0xffff is no wildcard", [](pci_dev* from) { return pci_get_subsys(0xffff, 0x2222, PCI_ANY_ID, PCI_ANY_ID, from); },
       {}},
  };
  for (auto& s : searches) {
    pci_dev* found[3] = {};
    int n = 0;
    pci_dev* d = nullptr;
    while ((d = s.first(d)))
      if (d->bus == host.root && n < 3) found[n++] = d;
    for (int i = 0; i < 3; ++i)
      if (!KEXPECT(found[i] == s.expect[i])) printk("search: %s, match %d\n", s.what, i);
  }

  pci_dev* at = pci_get_domain_bus_and_slot(host.ctrl.index, 0, PCI_DEVFN(2, 0));
  KEXPECT(at == b);
  pci_dev_put(at);
  KEXPECT(!pci_get_domain_bus_and_slot(host.ctrl.index, 0, PCI_DEVFN(9, 0)));
  KEXPECT(!pci_get_domain_bus_and_slot(host.ctrl.index + 1, 0, PCI_DEVFN(2, 0)));

  const pci_device_id none[] = {{0x3333, 0x2222, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {}};
  const pci_device_id some[] = {{0x3333, 0x2222, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
                                {0x3333, 0x4444, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {}};
  KEXPECT_EQ(pci_dev_present(none), 0);
  KEXPECT_EQ(pci_dev_present(some), 1);

  bool seen = false;
  for (pci_bus* bus = pci_find_next_bus(nullptr); bus; bus = pci_find_next_bus(bus)) seen |= bus == host.root;
  KEXPECT(seen);

  KEXPECT_EQ(pci_refs(a), before[0]);
  KEXPECT_EQ(pci_refs(b), before[1]);
  KEXPECT_EQ(pci_refs(c), before[2]);
}

}  // namespace
}  // namespace zelvo
