// The bus devices of class "pci_bus", the host bridge's release hook, the
// window that holds a resource, and the breadth-first device order.
#include <zelvo/ktest.h>
#include <zelvo/pci.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

#include "../base/base.h"
#include "ktest_pci.h"

namespace zelvo {
namespace {

using ktest::fake_function;
using ktest::fake_host;

bool in_class_dir(const char* name) {
  sysfs_dirent* sd = sysfs_get_dirent(pcibus_class.p->subsys.kobj.sd, nullptr, name);
  if (sd) sysfs_put(sd);
  return sd != nullptr;
}

long attr_show(pci_bus* bus, const char* name, char* buf) {
  for (device_attribute* a = pcibus_dev_attrs; a->attr.name; ++a)
    if (!strcmp(a->attr.name, name)) return a->show ? a->show(&bus->dev, a, buf) : -EIO;
  return -ENOENT;
}

long attr_store(pci_bus* bus, const char* name, const char* buf) {
  for (device_attribute* a = pcibus_dev_attrs; a->attr.name; ++a)
    if (!strcmp(a->attr.name, name)) return a->store(&bus->dev, a, buf, strlen(buf));
  return -ENOENT;
}

int released;
void note_release(pci_host_bridge* bridge) { released += bridge->release_data == &released; }

// Every bus, root or behind a bridge, is a device of the class named
// DDDD:BB below the device that leads to it; each leaves with its bus, and
// the host bridge's hook runs when the root bus goes.
KTEST(pci_bus_class, bus_devices_and_the_host_bridge_hook) {
  char root_name[16], child_name[16];
  released = 0;
  {
    fake_host host;
    fake_function& br = host.add(0, 1);
    br.bridge(0x104c, 0xac23, 0x06040000, 1);
    KASSERT(host.scan());
    pci_dev* bd = host.dev(1);
    KASSERT(bd && bd->child_bus);
    snprintf(root_name, sizeof(root_name), "%04x:00", host.ctrl.index);
    snprintf(child_name, sizeof(child_name), "%04x:01", host.ctrl.index);
    KEXPECT_STREQ(dev_name(&host.root->dev), root_name);
    KEXPECT_STREQ(dev_name(&bd->child_bus->dev), child_name);
    KEXPECT(host.root->dev.parent == host.root->bridge);
    KEXPECT(bd->child_bus->dev.parent == &bd->dev);
    KEXPECT(in_class_dir(root_name));
    KEXPECT(in_class_dir(child_name));
    char buf[PAGE_SIZE];
    KEXPECT_EQ(attr_show(host.root, "cpulistaffinity", buf), 4);
    KEXPECT_STREQ(buf, "0-1\n");
    KEXPECT_EQ(attr_show(host.root, "cpuaffinity", buf), 2);
    KEXPECT_STREQ(buf, "3\n");
    pci_set_host_bridge_release(pci_find_host_bridge(host.root), note_release, &released);
    // Removing the bridge takes its bus device along.
    pci_stop_and_remove_bus_device(bd);
    KEXPECT(!in_class_dir(child_name));
    KEXPECT(in_class_dir(root_name));
    KEXPECT_EQ(released, 0);
  }
  KEXPECT(!in_class_dir(root_name));
  KEXPECT_EQ(released, 1);
}

// A write to the "rescan" file of an empty bus behind a bridge finds what
// was plugged in since and opens the bridge's windows for it.
KTEST(pci_bus_class, rescan_of_an_empty_secondary_bus) {
  fake_host host;
  fake_function& br = host.add(0, 1);
  br.bridge(0x104c, 0xac23, 0x06040000, 1, 0, false, false);
  KASSERT(host.scan());
  pci_enable_bridges(host.root);
  pci_dev* bd = host.dev(1);
  KASSERT(bd && bd->child_bus);
  KEXPECT_EQ(bd->resource[PCI_BRIDGE_RESOURCES + 1].flags, 0u);
  fake_function& f = host.add_behind(br, 0);
  f.ids(0x1111, 0x2222, 0x02000000);
  f.bar(0, 0x4000, 0);
  KEXPECT_EQ(attr_store(bd->child_bus, "rescan", "1"), 1);
  pci_dev* d = host.dev_of(f);
  KASSERT(d);
  KEXPECT(d->resource[0].parent == &bd->resource[PCI_BRIDGE_RESOURCES + 1]);
  KEXPECT(bd->resource[PCI_BRIDGE_RESOURCES + 1].parent == &host.mem);
  KEXPECT_EQ(f.dword(0x10), static_cast<u32>(d->resource[0].start));
  KEXPECT_EQ(attr_store(bd->child_bus, "rescan", "x"), -EINVAL);
}

// The window for a resource: the same kind and prefetchability first; a
// plain window takes a prefetchable resource, never the other way round;
// a resource with an address must lie inside.
KTEST(pci_bus_class, parent_window_of_a_resource) {
  fake_host host;
  resource pref{0x50000000, 0x5fffffff, "fake pref", IORESOURCE_MEM | IORESOURCE_PREFETCH, nullptr, nullptr, nullptr};
  host.add(0, 1).ids(0x1111, 0x2222, 0x02000000);
  KASSERT(host.scan());
  pci_bus_add_resource(host.root, &pref, 0);
  pci_dev* d = host.dev(1);
  KASSERT(d);
  struct {
    resource_size_t start, end;
    u32 flags;
    resource* expect;
  } cases[] = {
      {0x40001000, 0x40001fff, IORESOURCE_MEM, &host.mem},
      {0x40001000, 0x40001fff, IORESOURCE_MEM | IORESOURCE_PREFETCH, &host.mem},
      {0x50001000, 0x50001fff, IORESOURCE_MEM | IORESOURCE_PREFETCH, &pref},
      {0x50001000, 0x50001fff, IORESOURCE_MEM, nullptr},
      {0, 0xfff, IORESOURCE_MEM | IORESOURCE_PREFETCH, &pref},
      {0, 0xfff, IORESOURCE_MEM, &host.mem},
      {0x1100, 0x11ff, IORESOURCE_IO, &host.io},
      {0x3000, 0x30ff, IORESOURCE_IO, nullptr},
  };
  for (auto& c : cases) {
    resource r{c.start, c.end, "probe", c.flags, nullptr, nullptr, nullptr};
    if (!KEXPECT(pci_find_parent_resource(d, &r) == c.expect)) printk("case %#x %#x\n", c.start, c.flags);
  }
}

// Sorting puts the devices of the PCI bus type in domain, bus and devfn
// order, whatever order they were found in.
KTEST(pci_bus_class, breadth_first_order) {
  fake_host host;
  fake_function& br = host.add(0, 1);
  br.bridge(0x104c, 0xac23, 0x06040000, 1);
  host.add_behind(br, 0).ids(0x1111, 0x0001, 0x02000000);
  host.add(0, 3).ids(0x1111, 0x0003, 0x02000000);
  host.add(0, 2).ids(0x1111, 0x0002, 0x02000000);
  KASSERT(host.scan());
  pci_sort_breadthfirst();
  u32 order[8] = {};
  int n = 0;
  pci_dev* d = nullptr;
  while ((d = pci_get_device(0x1111, PCI_ANY_ID, d)))
    if (pci_domain_nr(d->bus) == host.ctrl.index && n < 8) order[n++] = d->device;
  KEXPECT_EQ(n, 3);
  KEXPECT_EQ(order[0], 0x0002u);
  KEXPECT_EQ(order[1], 0x0003u);
  KEXPECT_EQ(order[2], 0x0001u);
}

}  // namespace
}  // namespace zelvo
