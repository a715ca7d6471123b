// Finding functions on a bus: the vendor-ID probe with configuration-retry
// answers, the header and BARs of each function, and linking it into its
// bus and the device tree before any driver may bind.
#include <zelvo/errno.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/timer.h>

#include "pci_internal.h"

namespace zelvo {

rw_semaphore pci_bus_sem;
list_head pci_root_buses = {&pci_root_buses, &pci_root_buses};
u32 pci_flags;
int pci_pci_problems;
int isa_dma_bridge_buggy;

pci_dev* alloc_pci_dev() {
  auto* dev = static_cast<pci_dev*>(kzalloc(sizeof(pci_dev), GFP_KERNEL));
  if (dev) INIT_LIST_HEAD(&dev->bus_node);
  return dev;
}

pci_bus* pci_alloc_bus() {
  auto* b = static_cast<pci_bus*>(kzalloc(sizeof(pci_bus), GFP_KERNEL));
  if (!b) return nullptr;
  INIT_LIST_HEAD(&b->node);
  INIT_LIST_HEAD(&b->children);
  INIT_LIST_HEAD(&b->devices);
  INIT_LIST_HEAD(&b->slots);
  INIT_LIST_HEAD(&b->resources);
  b->max_bus_speed = b->cur_bus_speed = 0xff;
  return b;
}

bool pci_bus_read_dev_vendor_id(pci_bus* bus, u32 devfn, u32* l, int crs_timeout_ms) {
  if (pci_bus_read_config_dword(bus, devfn, PCI_VENDOR_ID, l)) return false;
  if (*l == 0xffffffff || *l == 0 || *l == 0x0000ffff || *l == 0xffff0000) return false;
  int delay = 1;
  // A configuration-retry answer: the function is still starting up.
  while (*l == 0xffff0001) {
    if (!crs_timeout_ms) return false;
    msleep(delay);
    delay *= 2;
    if (pci_bus_read_config_dword(bus, devfn, PCI_VENDOR_ID, l)) return false;
    if (delay > crs_timeout_ms) {
      printk(KERN_WARNING "pci %04x:%02x:%02x.%d: not responding\n", pci_domain_nr(bus), bus->number,
             PCI_SLOT(devfn), PCI_FUNC(devfn));
      return false;
    }
  }
  return true;
}

namespace {

void log_resource(pci_dev* dev, u32 reg, const resource* res) {
  dev_printk(KERN_DEBUG, &dev->dev, "reg %x: %pR\n", reg, res);
}

}  // namespace

int __pci_read_base(pci_dev* dev, int type, resource* res, u32 pos) {
  bool rom = type == pci_bar_mem32_rom;
  u32 mask = rom ? PCI_ROM_ADDRESS_MASK : 0xffffffff;
  u16 orig_cmd = 0;
  if (!dev->mmio_always_on) {
    pci_read_config_word(dev, PCI_COMMAND, &orig_cmd);
    pci_write_config_word(dev, PCI_COMMAND, orig_cmd & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY));
  }
  res->name = pci_name(dev);
  u32 l = 0, sz = 0;
  pci_read_config_dword(dev, pos, &l);
  pci_write_config_dword(dev, pos, l | mask);
  pci_read_config_dword(dev, pos, &sz);
  pci_write_config_dword(dev, pos, l);

  bool is64 = false, disabled = false;
  u64 size_mask = 0, l64 = 0, sz64 = 0, full_mask = 0, raw_sz = sz;
  if (sz == 0 || sz == 0xffffffff) goto absent;
  if (l == 0xffffffff) l = 0;
  if (!rom) {
    if (l & PCI_BASE_ADDRESS_SPACE_IO) {
      res->flags = IORESOURCE_IO | IORESOURCE_SIZEALIGN | (l & 3);
      l &= ~3u;
      size_mask = 0xfffc;
    } else {
      res->flags = IORESOURCE_MEM | IORESOURCE_SIZEALIGN | (l & 0xf);
      if (l & PCI_BASE_ADDRESS_MEM_PREFETCH) res->flags |= IORESOURCE_PREFETCH;
      if ((l & 6) == PCI_BASE_ADDRESS_MEM_TYPE_64) {
        res->flags |= IORESOURCE_MEM_64;
        is64 = true;
      }
      l &= ~0xfu;
      size_mask = 0xfffffff0;
    }
  } else {
    res->flags |= l & PCI_ROM_ADDRESS_ENABLE;
    l &= PCI_ROM_ADDRESS_MASK;
    size_mask = PCI_ROM_ADDRESS_MASK;
  }
  l64 = l;
  sz64 = sz & size_mask;
  full_mask = size_mask;
  if (is64) {
    u32 lh = 0, szh = 0;
    pci_read_config_dword(dev, pos + 4, &lh);
    pci_write_config_dword(dev, pos + 4, 0xffffffff);
    pci_read_config_dword(dev, pos + 4, &szh);
    pci_write_config_dword(dev, pos + 4, lh);
    sz64 |= u64{szh} << 32;
    raw_sz |= u64{szh} << 32;
    l64 |= u64{lh} << 32;
    full_mask |= u64{0xffffffff} << 32;
  }
  {
    if (!sz64) goto absent;
    u64 extent = (sz64 & (~sz64 + 1)) - 1;  // the lowest set bit, minus one
    // A BAR that read all ones before sizing is valid only if its extent fills it.
    if (l64 == raw_sz && ((l64 | extent) & full_mask) != full_mask) goto absent;
    if (is64 && extent > 0xffffffffull) {
      res->flags = 0;
      dev_err(&dev->dev, "reg %x: can't handle 64-bit BAR\n", pos);
      is64 = false;
      goto done;
    }
    if (is64 && (l64 >> 32)) {
      // Above 4 GB: out of this CPU's reach, so the BAR is switched off.
      pci_write_config_dword(dev, pos, 0);
      pci_write_config_dword(dev, pos + 4, 0);
      pcibios_bus_to_resource(dev, res, 0, static_cast<u32>(extent));
      disabled = true;
    } else {
      pcibios_bus_to_resource(dev, res, static_cast<u32>(l64), static_cast<u32>(l64 + extent));
    }
  }
  goto done;
absent:
  res->flags = 0;
done:
  if (!dev->mmio_always_on) pci_write_config_word(dev, PCI_COMMAND, orig_cmd);
  if (res->flags && !disabled) log_resource(dev, pos, res);
  return (res->flags & IORESOURCE_MEM_64) ? 1 : 0;
}

void pci_read_bases(pci_dev* dev, unsigned howmany, int rom) {
  for (unsigned pos = 0; pos < howmany; ++pos) {
    resource* res = &dev->resource[pos];
    pos += __pci_read_base(dev, pci_bar_unknown, res, PCI_BASE_ADDRESS_0 + (pos << 2));
  }
  if (rom) {
    resource* res = &dev->resource[PCI_ROM_RESOURCE];
    dev->rom_reg = static_cast<u8>(rom);
    res->flags = IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_READONLY | IORESOURCE_CACHEABLE |
                 IORESOURCE_SIZEALIGN;
    __pci_read_base(dev, pci_bar_mem32_rom, res, rom);
  }
}

void pci_read_irq(pci_dev* dev) {
  u8 irq = 0;
  pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &irq);
  dev->pin = irq;
  if (irq) pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
  dev->irq = irq;
}

int pci_cfg_space_size(pci_dev* dev) {
  bool probe = (dev->class_ >> 8) == PCI_CLASS_BRIDGE_HOST || dev->is_pcie;
  if (!probe) {
    int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    if (!pos) return 256;
    u32 status = 0;
    pci_read_config_dword(dev, pos + 4, &status);
    if (!(status & (3u << 30))) return 256;
  }
  u32 v = 0;
  if (pci_read_config_dword(dev, 256, &v) || v == 0xffffffff) return 256;
  return 4096;
}

namespace {

void set_pcie_port_type(pci_dev* dev) {
  int pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
  if (!pos) return;
  dev->is_pcie = 1;
  dev->pcie_cap = static_cast<u8>(pos);
  u16 flags = 0, devcap = 0;
  pci_read_config_word(dev, pos + PCI_EXP_FLAGS, &flags);
  dev->pcie_flags = flags;
  pci_read_config_word(dev, pos + PCI_EXP_DEVCAP, &devcap);
  dev->pcie_mpss = devcap & 7;
}

// A bridge whose PCI Express slot can take hot-plugged cards.
void set_pcie_hotplug_bridge(pci_dev* dev) {
  u32 cap = 0;
  pcie_capability_read_dword(dev, PCI_EXP_SLTCAP, &cap);
  if (cap & PCI_EXP_SLTCAP_HPC) dev->is_hotplug_bridge = 1;
}

// The fixed I/O ranges of an IDE channel in legacy mode.
void legacy_ide(pci_dev* dev, int first, u32 cmd, u32 ctl) {
  pcibios_bus_to_resource(dev, &dev->resource[first], cmd, cmd + 7);
  dev->resource[first].flags = IORESOURCE_IO | IORESOURCE_FIXED;
  pcibios_bus_to_resource(dev, &dev->resource[first + 1], ctl, ctl);
  dev->resource[first + 1].flags = IORESOURCE_IO | IORESOURCE_FIXED;
}

int mismatch(pci_dev* dev) {
  dev_err(&dev->dev, "ignoring class %#08x (doesn't match header type %02x)\n", dev->class_, dev->header_type);
  dev->class_ = 0;
  return 0;
}

}  // namespace

int pci_setup_device(pci_dev* dev) {
  u8 hdr_type;
  if (pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr_type)) return -EIO;
  dev->host_data = dev->bus->host_data;
  dev->dev.parent = dev->bus->bridge;
  dev->dev.bus = &pci_bus_type;
  dev->header_type = hdr_type & 0x7f;
  dev->multifunction = !!(hdr_type & 0x80);
  dev->channel_state = 1;
  set_pcie_port_type(dev);
  dev->slot = nullptr;
  pci_slot* slot;
  list_for_each_entry(slot, &dev->bus->slots, list) {
    if (slot->number == PCI_SLOT(dev->devfn)) dev->slot = slot;
  }
  dev->dma_mask = 0xffffffff;
  dev_set_name(&dev->dev, "%04x:%02x:%02x.%d", pci_domain_nr(dev->bus), dev->bus->number, PCI_SLOT(dev->devfn),
               PCI_FUNC(dev->devfn));
  u32 cls = 0;
  pci_read_config_dword(dev, PCI_CLASS_REVISION, &cls);
  dev->revision = cls & 0xff;
  dev->class_ = cls >> 8;
  dev_printk(KERN_DEBUG, &dev->dev, "[%04x:%04x] type %02x class %#08x\n", dev->vendor, dev->device,
             dev->header_type, dev->class_);
  dev->cfg_size = pci_cfg_space_size(dev);
  dev->power_state = PCI_UNKNOWN;
  pci_fixup_device(pci_fixup_early, dev);
  u32 klass = dev->class_ >> 8;
  switch (dev->header_type) {
    case PCI_HEADER_TYPE_NORMAL:
      if (klass == PCI_CLASS_BRIDGE_PCI) return mismatch(dev);
      pci_read_irq(dev);
      pci_read_bases(dev, 6, PCI_ROM_ADDRESS);
      pci_read_config_word(dev, PCI_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
      pci_read_config_word(dev, PCI_SUBSYSTEM_ID, &dev->subsystem_device);
      if (klass == PCI_CLASS_STORAGE_IDE) {
        u8 progif = 0;
        pci_read_config_byte(dev, PCI_CLASS_PROG, &progif);
        if (!(progif & 1)) legacy_ide(dev, 0, 0x1f0, 0x3f6);
        if (!(progif & 4)) legacy_ide(dev, 2, 0x170, 0x376);
      }
      break;
    case PCI_HEADER_TYPE_BRIDGE:
      if (klass != PCI_CLASS_BRIDGE_PCI) return mismatch(dev);
      pci_read_irq(dev);
      dev->transparent = (dev->class_ & 0xff) == 1;
      pci_read_bases(dev, 2, PCI_ROM_ADDRESS1);
      set_pcie_hotplug_bridge(dev);
      if (int pos = pci_find_capability(dev, PCI_CAP_ID_SSVID)) {
        pci_read_config_word(dev, pos + 4, &dev->subsystem_vendor);
        pci_read_config_word(dev, pos + 6, &dev->subsystem_device);
      }
      break;
    case PCI_HEADER_TYPE_CARDBUS:
      if (klass != PCI_CLASS_BRIDGE_CARDBUS) return mismatch(dev);
      pci_read_irq(dev);
      pci_read_bases(dev, 1, 0);
      pci_read_config_word(dev, PCI_CB_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
      pci_read_config_word(dev, PCI_CB_SUBSYSTEM_ID, &dev->subsystem_device);
      break;
    default:
      dev_err(&dev->dev, "unknown header type %02x, ignoring device\n", dev->header_type);
      return -EIO;
  }
  return 0;
}

int pcibios_add_device(pci_dev*) { return 0; }

namespace {

int find_anything(device*, void*) { return 1; }

void pci_release_dev(device* d) {
  pci_dev* dev = to_pci_dev(d);
  pci_release_capabilities(dev);
  kfree(dev);
}

}  // namespace

void pci_device_add(pci_dev* dev, pci_bus* bus) {
  device_initialize(&dev->dev);
  dev->dev.release = pci_release_dev;
  dev->dev.type = &pci_dev_type;
  dev->dev.dma_mask = &dev->dma_mask;
  dev->dev.coherent_dma_mask = 0xffffffff;
  dev->dma_parms.max_segment_size = 65536;
  dev->dma_parms.segment_boundary_mask = 0xffffffff;
  dev->dev.dma_parms = &dev->dma_parms;
  pci_fixup_device(pci_fixup_header, dev);
  pci_reassigndev_resource_alignment(dev);
  dev->state_saved = 0;
  pci_init_capabilities(dev);
  down_write(&pci_bus_sem);
  list_add_tail(&dev->bus_node, &bus->devices);
  up_write(&pci_bus_sem);
  WARN_ON(pcibios_add_device(dev) < 0);
  dev->may_bind = 0;
  WARN_ON(device_add(&dev->dev) < 0);
  pci_proc_attach_device(dev);
}

pci_dev* pci_scan_single_device(pci_bus* bus, u32 devfn) {
  if (pci_dev* known = pci_get_slot(bus, devfn)) {
    pci_dev_put(known);
    return known;
  }
  u32 l;
  if (!pci_bus_read_dev_vendor_id(bus, devfn, &l, 60 * 1000)) return nullptr;
  pci_dev* dev = alloc_pci_dev();
  if (!dev) return nullptr;
  dev->bus = bus;
  dev->devfn = devfn;
  dev->vendor = l & 0xffff;
  dev->device = l >> 16;
  if (pci_setup_device(dev)) {
    kfree(dev);
    return nullptr;
  }
  pci_device_add(dev, bus);
  return dev;
}

int pci_scan_slot(pci_bus* bus, u32 devfn) {
  if (pci_dev* self = bus->self; self && self->is_pcie) {
    int type = (self->pcie_flags >> 4) & 0xf;
    if ((type == PCI_EXP_TYPE_ROOT_PORT || (type == PCI_EXP_TYPE_DOWNSTREAM && !(pci_flags & PCI_SCAN_ALL_PCIE_DEVS))) &&
        devfn > 0)
      return 0;
  }
  bool was_added = false;
  if (pci_dev* known = pci_get_slot(bus, devfn)) {
    was_added = known->is_added;
    pci_dev_put(known);
  }
  pci_dev* dev = pci_scan_single_device(bus, devfn);
  if (!dev) return 0;
  int nr = was_added || dev->is_added ? 0 : 1;
  bool multi = dev->multifunction;
  for (u32 fn = 1; fn < 8 && multi; ++fn) {
    bool added_before = false;
    if (pci_dev* known = pci_get_slot(bus, devfn + fn)) {
      added_before = known->is_added;
      pci_dev_put(known);
    }
    pci_dev* f = pci_scan_single_device(bus, devfn + fn);
    if (!f) continue;
    f->multifunction = 1;
    if (!added_before && !f->is_added) ++nr;
  }
  return nr;
}

int pci_bus_add_device(pci_dev* dev) {
  pci_fixup_device(pci_fixup_final, dev);
  pci_create_sysfs_dev_files(dev);
  dev->may_bind = 1;
  int ret = device_attach(&dev->dev);
  WARN_ON(ret < 0);
  dev->is_added = 1;
  return 0;
}

void pci_bus_add_devices(const pci_bus* bus) {
  pci_dev* dev;
  list_for_each_entry(dev, &bus->devices, bus_node) {
    if (dev->is_added) continue;
    pci_bus_add_device(dev);
  }
  list_for_each_entry(dev, &bus->devices, bus_node) {
    if (!dev->child_bus) continue;
    pci_bus_add_devices(dev->child_bus);
    dev->child_bus->is_added = 1;
  }
}

bool no_pci_devices() {
  device* dev = bus_find_device(&pci_bus_type, nullptr, nullptr, find_anything);
  put_device(dev);
  return dev == nullptr;
}

}  // namespace zelvo
