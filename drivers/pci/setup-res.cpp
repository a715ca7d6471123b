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

resource_size_t bar_alignment(const pci_dev* dev, const resource* res) {
  if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_CARDBUS) return pci_cardbus_resource_alignment(res);
  return (res->flags & IORESOURCE_SIZEALIGN) ? resource_size(res) : res->start;
}

int bus_alloc_resource(pci_bus* bus, resource* res, resource_size_t size, resource_size_t align, pci_dev* dev) {
  return pci_bus_alloc_resource(bus, res, size, align, 0, 0, pcibios_align_resource, dev);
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
  resource_size_t align = bar_alignment(dev, res);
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

// A CardBus bridge's windows are as large, and as aligned, as the sizes
// configured for CardBus cards.
resource_size_t pci_cardbus_resource_alignment(const resource* res) {
  if (res->flags & IORESOURCE_IO) return pci_cardbus_io_size;
  if (res->flags & IORESOURCE_MEM) return pci_cardbus_mem_size;
  return 0;
}

int pci_enable_resources(pci_dev* dev, int mask) {
  u16 cmd = 0;
  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  u16 old = cmd;
  for (int i = 0; i < DEVICE_COUNT_RESOURCE; ++i) {
    if (!(mask & (1 << i))) continue;
    resource* r = &dev->resource[i];
    if (!(r->flags & (IORESOURCE_IO | IORESOURCE_MEM))) continue;
    if (i == PCI_ROM_RESOURCE && !(r->flags & PCI_ROM_ADDRESS_ENABLE)) continue;
    if (!r->parent) {
      dev_err(&dev->dev, "device not available (can't reserve %pR)\n", r);
      return -EINVAL;
    }
    cmd |= (r->flags & IORESOURCE_IO) ? PCI_COMMAND_IO : PCI_COMMAND_MEMORY;
  }
  if (cmd != old) {
    dev_info(&dev->dev, "enabling device (%04x -> %04x)\n", old, cmd);
    pci_write_config_word(dev, PCI_COMMAND, cmd);
  }
  return 0;
}

// A base above its limit closes a window: both memory windows of a
// bridge, the prefetchable one with its upper halves.
void pci_disable_bridge_window(pci_dev* dev) {
  dev_info(&dev->dev, "disabling bridge mem windows\n");
  pci_write_config_dword(dev, PCI_MEMORY_BASE, 0x0000fff0);
  pci_write_config_dword(dev, PCI_PREF_LIMIT_UPPER32, 0);
  pci_write_config_dword(dev, PCI_PREF_MEMORY_BASE, 0x0000fff0);
  pci_write_config_dword(dev, PCI_PREF_BASE_UPPER32, 0xffffffff);
}

// No firmware here gives BARs addresses of its own.
resource_size_t pcibios_retrieve_fw_addr(pci_dev*, int) { return 0; }

void pcibios_update_irq(pci_dev* dev, int irq) { pci_write_config_byte(dev, PCI_INTERRUPT_LINE, static_cast<u8>(irq)); }

void pci_note_irq_problem(pci_dev* dev, const char* reason) {
  pci_dev* parent = dev->bus->self;
  dev_err(&dev->dev, "Potentially misrouted IRQ (Bridge %s %04x:%04x)\n", parent ? dev_name(&parent->dev) : "(none)",
          parent ? parent->vendor : 0, parent ? parent->device : 0);
  dev_err(&dev->dev, "%s\n", reason);
  dev_err(&dev->dev, "Please report to the maintainers of the board support\n");
  WARN_ON(true);
}

int pci_lost_interrupt(pci_dev* dev) {
  if (dev->msix_enabled) {
    pci_note_irq_problem(dev, "MSIX routing failure");
    return PCI_LOST_IRQ_DISABLE_MSIX;
  }
  if (dev->msi_enabled) {
    pci_note_irq_problem(dev, "MSI routing failure");
    return PCI_LOST_IRQ_DISABLE_MSI;
  }
  pci_note_irq_problem(dev, "unknown cause (not MSI or ACPI)");
  return PCI_LOST_IRQ_NO_INFORMATION;
}

}  // namespace zelvo
