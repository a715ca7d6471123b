// Giving BARs addresses inside their bus's windows and writing them to the
// functions.
#include <zelvo/errno.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

#include "pci_internal.h"

namespace zelvo {

void pci_update_resource(pci_dev* dev, int resno) {
  resource* res = &dev->resource[resno];
  if (!res->flags || (res->flags & IORESOURCE_FIXED)) return;
  u32 region = pcibios_resource_to_bus(dev, res);
  u32 reg;
  u32 value;
  if (resno < PCI_ROM_RESOURCE) {
    reg = PCI_BASE_ADDRESS_0 + 4 * resno;
    value = region | (res->flags & ((res->flags & IORESOURCE_IO) ? 0x3 : 0xf));
  } else if (resno == PCI_ROM_RESOURCE) {
    reg = dev->rom_reg;
    value = region | (res->flags & PCI_ROM_ADDRESS_ENABLE);
  } else {
    return;
  }
  pci_write_config_dword(dev, reg, value);
  u32 check = 0;
  pci_read_config_dword(dev, reg, &check);
  u32 mask = (res->flags & IORESOURCE_IO) ? ~3u : resno == PCI_ROM_RESOURCE ? PCI_ROM_ADDRESS_MASK : ~0xfu;
  if ((value ^ check) & mask)
    dev_err(&dev->dev, "BAR %d: error updating (%#08x != %#08x)\n", resno, value, check);
  if (res->flags & IORESOURCE_MEM_64) pci_write_config_dword(dev, reg + 4, 0);
}

namespace {

resource_size_t bar_alignment(const resource* res) {
  return (res->flags & IORESOURCE_SIZEALIGN) ? resource_size(res) : res->start;
}

int bus_alloc_resource(pci_bus* bus, resource* res, resource_size_t size, resource_size_t align, pci_dev* dev) {
  int ret = -ENOMEM;
  u32 type = res->flags & (IORESOURCE_IO | IORESOURCE_MEM);
  for (int n = 0;; ++n) {
    resource* w = pci_bus_resource_n(bus, n);
    if (n >= PCI_BRIDGE_RESOURCE_NUM && !w) break;
    if (!w || !w->flags) continue;
    if ((w->flags & (IORESOURCE_IO | IORESOURCE_MEM)) != type) continue;
    if ((w->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH)) continue;
    ret = allocate_resource(w, res, size, w->start, 0xffffffff, align, pcibios_align_resource, dev);
    if (ret == 0) return 0;
  }
  return ret;
}

}  // namespace

namespace {

// Finds room of size for the resource in the windows of its bus, or of the
// buses above a transparent bridge: 0 or the allocation error.
int place_in_bus_windows(pci_dev* dev, resource* res, resource_size_t size, resource_size_t align) {
  int ret = -ENOMEM;
  // Only a transparent bridge lets a resource fall back to the windows of
  // the bus above: any other bridge forwards nothing outside its own.
  for (pci_bus* bus = dev->bus; bus; bus = bus->parent) {
    ret = bus_alloc_resource(bus, res, size, align, dev);
    if (!ret || !bus->self || !bus->self->transparent) break;
  }
  return ret;
}

// A resource now in its place: announced and written to the function.
int placed(pci_dev* dev, int resno, const char* how) {
  resource* res = &dev->resource[resno];
  res->flags &= ~IORESOURCE_STARTALIGN;
  dev_info(&dev->dev, "BAR %d: %s %pR\n", resno, how, res);
  if (resno < PCI_BRIDGE_RESOURCES) pci_update_resource(dev, resno);
  return 0;
}

}  // namespace

int pci_claim_resource(pci_dev* dev, int resource) {
  struct resource* res = &dev->resource[resource];
  struct resource* root = pci_find_parent_resource(dev, res);
  if (!root) {
    dev_info(&dev->dev, "no compatible bridge window for %pR\n", res);
    return -EINVAL;
  }
  struct resource* conflict = request_resource_conflict(root, res);
  if (conflict) {
    dev_info(&dev->dev, "address space collision: %pR conflicts with %s %pR\n", res, conflict->name, conflict);
    return -EBUSY;
  }
  return 0;
}

int pci_assign_resource(pci_dev* dev, int resno) {
  resource* res = &dev->resource[resno];
  resource_size_t size = resource_size(res);
  resource_size_t align = bar_alignment(res);
  if (!align) {
    dev_info(&dev->dev, "BAR %d: can't assign %pR (bogus alignment)\n", resno, res);
    return -EINVAL;
  }
  int ret = place_in_bus_windows(dev, res, size, align);
  if (ret) {
    dev_info(&dev->dev, "BAR %d: can't assign %pR (size %#x)\n", resno, res, size);
    return ret;
  }
  return placed(dev, resno, "assigned");
}

int pci_reassign_resource(pci_dev* dev, int resno, resource_size_t add_size, resource_size_t min_align) {
  resource* res = &dev->resource[resno];
  if (!res->parent) {
    dev_info(&dev->dev, "BAR %d: can't reassign an unassigned resource %pR \n", resno, res);
    return -EINVAL;
  }
  resource_size_t new_size = resource_size(res) + add_size;
  int ret = place_in_bus_windows(dev, res, new_size, min_align);
  if (ret) {
    dev_info(&dev->dev, "BAR %d: %pR (failed to expand by %#x)\n", resno, res, add_size);
    return ret;
  }
  return placed(dev, resno, "reassigned");
}

}  // namespace zelvo
