// Buses behind bridges: the walk through PCI-to-PCI and CardBus bridges
// that numbers every secondary bus, the ranges of bus numbers per domain,
// the speeds of new buses and the reading of a bridge's windows.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

#include "pci_internal.h"

namespace zelvo {

namespace {

// The bus numbers of one domain, under which its root buses' ranges go.
struct pci_domain_busn_res {
  list_head list;
  resource res;
  int domain;
};

list_head pci_domain_busn_res_list = {&pci_domain_busn_res_list, &pci_domain_busn_res_list};

resource* get_pci_domain_busn_res(int domain) {
  pci_domain_busn_res* r;
  list_for_each_entry(r, &pci_domain_busn_res_list, list) {
    if (r->domain == domain) return &r->res;
  }
  r = static_cast<pci_domain_busn_res*>(kzalloc(sizeof(*r), GFP_KERNEL));
  if (!r) return nullptr;
  r->domain = domain;
  r->res.start = 0;
  r->res.end = 0xff;
  r->res.flags = IORESOURCE_BUS | IORESOURCE_FIXED;
  list_add_tail(&r->list, &pci_domain_busn_res_list);
  return &r->res;
}

const u8 agp_speeds[] = {AGP_UNKNOWN, AGP_1X, AGP_2X, AGP_4X, AGP_8X};
const u8 pcie_link_speed[16] = {PCI_SPEED_UNKNOWN, PCIE_SPEED_2_5GT, PCIE_SPEED_5_0GT, PCIE_SPEED_8_0GT,
                                0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const u8 pcix_bus_speed[16] = {PCI_SPEED_UNKNOWN,    PCIX_SPEED_66MHz,      PCIX_SPEED_100MHz,
                               PCIX_SPEED_133MHz,    PCI_SPEED_UNKNOWN,     PCIX_SPEED_66MHz_ECC,
                               PCIX_SPEED_100MHz_ECC, PCIX_SPEED_133MHz_ECC, PCI_SPEED_UNKNOWN,
                               PCIX_SPEED_66MHz_266, PCIX_SPEED_100MHz_266, PCIX_SPEED_133MHz_266,
                               PCI_SPEED_UNKNOWN,    PCIX_SPEED_66MHz_533,  PCIX_SPEED_100MHz_533,
                               PCIX_SPEED_133MHz_533};

u8 agp_speed(int agp3, int agpstat) {
  int index = 0;
  if (agpstat & 4) index = 3;
  else if (agpstat & 2) index = 2;
  else if (agpstat & 1) index = 1;
  else return agp_speeds[0];
  if (agp3) {
    index += 2;
    if (index == 5) index = 0;
  }
  return agp_speeds[index];
}

void pci_set_bus_speed(pci_bus* bus) {
  pci_dev* bridge = bus->self;
  int pos = pci_find_capability(bridge, PCI_CAP_ID_AGP);
  if (!pos) pos = pci_find_capability(bridge, PCI_CAP_ID_AGP3);
  if (pos) {
    u32 agpstat = 0, agpcmd = 0;
    pci_read_config_dword(bridge, pos + 4, &agpstat);
    bus->max_bus_speed = agp_speed(agpstat & 8, agpstat & 7);
    pci_read_config_dword(bridge, pos + 8, &agpcmd);
    bus->cur_bus_speed = agp_speed(agpstat & 8, agpcmd & 7);
  }
  pos = pci_find_capability(bridge, PCI_CAP_ID_PCIX);
  if (pos) {
    u16 status = 0;
    pci_read_config_word(bridge, pos + PCI_X_BRIDGE_SSTATUS, &status);
    u8 max;
    if (status & 0x8000) max = PCIX_SPEED_133MHz_533;
    else if (status & 0x4000) max = PCIX_SPEED_133MHz_266;
    else if (status & 2) max = ((status >> 12) & 3) == 2 ? PCIX_SPEED_133MHz_ECC : PCIX_SPEED_133MHz;
    else max = PCIX_SPEED_66MHz;
    bus->max_bus_speed = max;
    bus->cur_bus_speed = pcix_bus_speed[(status >> 6) & 0xf];
    return;
  }
  pos = pci_find_capability(bridge, PCI_CAP_ID_EXP);
  if (pos) {
    u32 linkcap = 0;
    u16 linksta = 0;
    pci_read_config_dword(bridge, pos + PCI_EXP_LNKCAP, &linkcap);
    bus->max_bus_speed = pcie_link_speed[linkcap & 0xf];
    pci_read_config_word(bridge, pos + PCI_EXP_LNKSTA, &linksta);
    pcie_update_link_speed(bus, linksta);
  }
}

pci_bus* pci_alloc_child_bus(pci_bus* parent, pci_dev* bridge, int busnr) {
  pci_bus* child = pci_alloc_bus();
  if (!child) return nullptr;
  child->parent = parent;
  child->ops = parent->ops;
  child->host_data = parent->host_data;
  child->bus_flags = parent->bus_flags;
  child->number = child->busn_res.start = static_cast<u8>(busnr);
  child->primary = parent->number;
  child->busn_res.end = 0xff;
  snprintf(child->name, sizeof(child->name), "%04x:%02x", pci_domain_nr(parent), busnr);
  if (!bridge) {
    child->dev.parent = parent->bridge;
    return child;
  }
  child->self = bridge;
  child->bridge = get_device(&bridge->dev);
  child->dev.parent = child->bridge;
  pci_set_bus_speed(child);
  for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; ++i) {
    child->resource[i] = &bridge->resource[PCI_BRIDGE_RESOURCES + i];
    child->resource[i]->name = child->name;
  }
  bridge->child_bus = child;
  return child;
}

// Raises the subordinate numbers of the bridges above so that configuration
// cycles reach buses numbered up to max.
void pci_fixup_parent_subordinate_busnr(pci_bus* child, u32 max) {
  if (!pcibios_assign_all_busses()) return;
  for (pci_bus* parent = child->parent; parent && parent->parent && parent->busn_res.end < max;
       parent = parent->parent) {
    parent->busn_res.end = max;
    pci_write_config_byte(parent->self, PCI_SUBORDINATE_BUS, static_cast<u8>(max));
  }
}

// Whether a bus numbered n already exists in the bus's domain, and whether
// it hangs below this bus (a re-scan) rather than elsewhere.
pci_bus* existing_bus(pci_bus* bus, u32 n, bool* ours) {
  pci_bus* found = pci_find_bus(pci_domain_nr(bus), static_cast<int>(n));
  *ours = found && found->parent == bus;
  return found;
}

}  // namespace

void pcie_update_link_speed(pci_bus* bus, u16 linksta) { bus->cur_bus_speed = pcie_link_speed[linksta & 0xf]; }

int pci_bus_insert_busn_res(pci_bus* b, int bus, int bus_max) {
  resource* res = &b->busn_res;
  res->start = static_cast<resource_size_t>(bus);
  res->end = static_cast<resource_size_t>(bus_max);
  res->flags = IORESOURCE_BUS;
  res->name = b->name;
  resource* parent_res;
  if (!pci_is_root_bus(b)) {
    parent_res = &b->parent->busn_res;
  } else {
    parent_res = get_pci_domain_busn_res(pci_domain_nr(b));
    res->flags |= IORESOURCE_FIXED;
  }
  // Without a record of the domain the range stays outside every tree.
  if (!parent_res) return 0;
  resource* conflict = insert_resource_conflict(parent_res, res);
  if (conflict) {
    printk(KERN_DEBUG "pci_bus %s: busn_res: can not insert %pR under %s%pR (conflicts with %s %pR)\n", b->name,
           res, pci_is_root_bus(b) ? "domain " : "", parent_res, conflict->name, conflict);
  }
  return conflict == nullptr;
}

int pci_bus_update_busn_res_end(pci_bus* b, int bus_max) {
  resource* res = &b->busn_res;
  resource old_res = *res;
  if (res->start > static_cast<resource_size_t>(bus_max)) return -EINVAL;
  resource_size_t size = static_cast<resource_size_t>(bus_max) - res->start + 1;
  int ret = adjust_resource(res, res->start, size);
  printk(KERN_DEBUG "pci_bus %s: busn_res: %pR end %s updated to %02x\n", b->name, &old_res,
         ret ? "can not be" : "is", bus_max);
  if (!ret && !res->parent) pci_bus_insert_busn_res(b, static_cast<int>(res->start), static_cast<int>(res->end));
  return ret;
}

void pci_bus_release_busn_res(pci_bus* b) {
  resource* res = &b->busn_res;
  if (!res->flags || !res->parent) return;
  int ret = release_resource(res);
  printk(KERN_DEBUG "pci_bus %s: busn_res: %pR %s released\n", b->name, res, ret ? "can not be" : "is");
}

pci_bus* pci_add_new_bus(pci_bus* parent, pci_dev* dev, int busnr) {
  pci_bus* child = pci_alloc_child_bus(parent, dev, busnr);
  if (!child) return nullptr;
  child->dev.class_ = &pcibus_class;
  dev_set_name(&child->dev, "%s", child->name);
  WARN_ON(device_register(&child->dev));
  down_write(&pci_bus_sem);
  list_add_tail(&child->node, &parent->children);
  up_write(&pci_bus_sem);
  return child;
}

u32 pci_scan_bridge(pci_bus* bus, pci_dev* dev, u32 max, int pass) {
  u32 buses = 0;
  pci_read_config_dword(dev, PCI_PRIMARY_BUS, &buses);
  u32 primary = buses & 0xff, secondary = (buses >> 8) & 0xff, subordinate = (buses >> 16) & 0xff;
  bool is_cardbus = dev->header_type == PCI_HEADER_TYPE_CARDBUS;
  bool broken = false;
  int domain = pci_domain_nr(bus);
  dev_printk(KERN_DEBUG, &dev->dev, "scanning [bus %02x-%02x] behind bridge, pass %d\n", secondary, subordinate,
             pass);
  if (!primary && primary != bus->number && secondary && subordinate) {
    dev_warn(&dev->dev, "Primary bus is hard wired to 0\n");
    primary = bus->number;
  }
  if (!pass && (primary != bus->number || secondary <= bus->number || secondary > subordinate)) {
    dev_info(&dev->dev, "bridge configuration invalid ([bus %02x-%02x]), reconfiguring\n", secondary, subordinate);
    broken = true;
  }
  u16 bctl = 0;
  pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &bctl);
  pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl & ~PCI_BRIDGE_CTL_MASTER_ABORT);

  pci_bus* child = nullptr;
  if ((secondary || subordinate) && !pcibios_assign_all_busses() && !is_cardbus && !broken) {
    // Keep the numbers the firmware gave.
    if (pass) goto out;
    child = pci_find_bus(domain, static_cast<int>(secondary));
    if (!child) {
      child = pci_add_new_bus(bus, dev, static_cast<int>(secondary));
      if (!child) goto out;
      child->primary = static_cast<u8>(primary);
      pci_bus_insert_busn_res(child, static_cast<int>(secondary), static_cast<int>(subordinate));
      child->bridge_ctl = bctl;
    }
    u32 cmax = pci_scan_child_bus(child);
    if (cmax > max) max = cmax;
    if (child->busn_res.end > max) max = static_cast<u32>(child->busn_res.end);
  } else {
    if (!pass) {
      // Cleared first, so that no two bridges forward the same numbers
      // while the second pass hands them out.
      if (pcibios_assign_all_busses() || broken) pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses & 0xff000000);
      goto out;
    }
    pci_write_config_word(dev, PCI_STATUS, 0xffff);
    bool ours = false;
    child = existing_bus(bus, max + 1, &ours);
    if (child && !ours) {
      // The number belongs to another controller's bus: take the next
      // number that no bus of the domain uses.
      u32 n = max + 1;
      while (n < 0xff && existing_bus(bus, n, &ours)) ++n;
      dev_info(&dev->dev, "bus %02x is taken, numbering the secondary bus %02x\n", max + 1, n);
      max = n - 1;
      child = nullptr;
    }
    bool rescan = child != nullptr;
    if (!child) {
      child = pci_add_new_bus(bus, dev, static_cast<int>(++max));
      if (!child) goto out;
      pci_bus_insert_busn_res(child, static_cast<int>(max), 0xff);
    }
    buses = (buses & 0xff000000) | child->primary | static_cast<u32>(child->busn_res.start) << 8 |
            static_cast<u32>(child->busn_res.end) << 16;
    if (is_cardbus) buses = (buses & 0x00ffffff) | u32{PCI_CB_LATENCY_TIMER} << 24;
    pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses);
    if (!is_cardbus) {
      child->bridge_ctl = bctl;
      pci_fixup_parent_subordinate_busnr(child, max);
      max = pci_scan_child_bus(child);
      pci_fixup_parent_subordinate_busnr(child, max);
    } else if (rescan) {
      // Found again: it keeps the numbers it reserved the first time (its
      // own bus would otherwise count as the next bridge's and end the
      // range below its start).
      max = static_cast<u32>(child->busn_res.end);
    } else {
      // Room for bridges on cards that come later: three numbers unless
      // another CardBus bridge's range begins sooner.
      int i = 0;
      for (; i < 4; ++i) {
        if (i == 3) {
          max += 3;
          break;
        }
        if (pci_find_bus(domain, static_cast<int>(max + i + 1))) {
          max += i;
          break;
        }
        bool shared = false;
        for (pci_bus* parent = bus; parent->parent; parent = parent->parent) {
          if (!pcibios_assign_all_busses() && parent->busn_res.end > max && parent->busn_res.end <= max + i) {
            shared = true;
            break;
          }
        }
        if (shared) {
          max += i / 2;
          break;
        }
      }
      pci_fixup_parent_subordinate_busnr(child, max);
    }
    pci_bus_update_busn_res_end(child, static_cast<int>(max));
    pci_write_config_byte(dev, PCI_SUBORDINATE_BUS, static_cast<u8>(max));
  }

  snprintf(child->name, sizeof(child->name), is_cardbus ? "PCI CardBus %04x:%02x" : "PCI Bus %04x:%02x", domain,
           child->number);
  for (pci_bus* parent = bus; parent->parent; parent = parent->parent) {
    resource_size_t cs = child->busn_res.start, ce = child->busn_res.end;
    resource_size_t ps = parent->busn_res.start, pe = parent->busn_res.end;
    if (ce > pe || cs > pe || cs < ps || ce < ps) {
      dev_info(&child->self->dev, "%pR %s hidden behind%s bridge %s %pR\n", &child->busn_res,
               ps > ce && pe < cs ? "wholly" : "partially", parent->self->transparent ? " transparent" : "",
               pci_name(parent->self), &parent->busn_res);
    }
  }
out:
  pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl);
  return max;
}

void pci_read_bridge_bases(pci_bus* child) {
  pci_dev* dev = child->self;
  if (pci_is_root_bus(child)) return;
  dev_info(&dev->dev, "PCI bridge to %pR%s\n", &child->busn_res, dev->transparent ? " (subtractive decode)" : "");
  pci_bus_remove_resources(child);
  for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; ++i) child->resource[i] = &dev->resource[PCI_BRIDGE_RESOURCES + i];

  // I/O window.
  u8 io_base_lo = 0, io_limit_lo = 0;
  pci_read_config_byte(dev, PCI_IO_BASE, &io_base_lo);
  pci_read_config_byte(dev, PCI_IO_BASE + 1, &io_limit_lo);
  u32 io_mask = dev->io_window_1k ? 0xfc : 0xf0;
  u32 base = (io_base_lo & io_mask) << 8, limit = (io_limit_lo & io_mask) << 8;
  if ((io_base_lo & 0xf) == 1) {
    u16 io_base_hi = 0, io_limit_hi = 0;
    pci_read_config_word(dev, PCI_IO_BASE_UPPER16, &io_base_hi);
    pci_read_config_word(dev, PCI_IO_BASE_UPPER16 + 2, &io_limit_hi);
    base |= u32{io_base_hi} << 16;
    limit |= u32{io_limit_hi} << 16;
  }
  if (base <= limit) {
    resource* res = child->resource[0];
    res->flags = (io_base_lo & 0xf) | IORESOURCE_IO;
    pcibios_bus_to_resource(dev, res, base, limit + (dev->io_window_1k ? 0x3ff : 0xfff));
    dev_printk(KERN_DEBUG, &dev->dev, "  bridge window %pR\n", res);
  }

  // Memory window.
  u16 mem_base_lo = 0, mem_limit_lo = 0;
  pci_read_config_word(dev, PCI_MEMORY_BASE, &mem_base_lo);
  pci_read_config_word(dev, PCI_MEMORY_BASE + 2, &mem_limit_lo);
  base = (mem_base_lo & 0xfff0u) << 16;
  limit = (mem_limit_lo & 0xfff0u) << 16;
  if (base <= limit) {
    resource* res = child->resource[1];
    res->flags = (mem_base_lo & 0xf) | IORESOURCE_MEM;
    pcibios_bus_to_resource(dev, res, base, limit + 0xfffff);
    dev_printk(KERN_DEBUG, &dev->dev, "  bridge window %pR\n", res);
  }

  // Prefetchable window.
  pci_read_config_word(dev, PCI_PREF_MEMORY_BASE, &mem_base_lo);
  pci_read_config_word(dev, PCI_PREF_MEMORY_BASE + 2, &mem_limit_lo);
  base = (mem_base_lo & 0xfff0u) << 16;
  limit = (mem_limit_lo & 0xfff0u) << 16;
  if ((mem_base_lo & 0xf) == 1) {
    u32 base_hi = 0, limit_hi = 0;
    pci_read_config_dword(dev, PCI_PREF_BASE_UPPER32, &base_hi);
    pci_read_config_dword(dev, PCI_PREF_LIMIT_UPPER32, &limit_hi);
    if (base_hi <= limit_hi && (base_hi || limit_hi)) {
      dev_err(&dev->dev, "can't handle 64-bit address space for bridge\n");
      return;
    }
  }
  if (base <= limit) {
    resource* res = child->resource[2];
    res->flags = (mem_base_lo & 0xf) | IORESOURCE_MEM | IORESOURCE_PREFETCH;
    if ((mem_base_lo & 0xf) == 1) res->flags |= IORESOURCE_MEM_64;
    pcibios_bus_to_resource(dev, res, base, limit + 0xfffff);
    dev_printk(KERN_DEBUG, &dev->dev, "  bridge window %pR\n", res);
  }

  if (dev->transparent) {
    for (int i = 0;; ++i) {
      resource* res = pci_bus_resource_n(child->parent, i);
      if (!res && i >= PCI_BRIDGE_RESOURCE_NUM) break;
      if (!res || !res->flags) continue;
      pci_bus_add_resource(child, res, 1);
      dev_printk(KERN_DEBUG, &dev->dev, "  bridge window %pR (subtractive decode)\n", res);
    }
  }
}

}  // namespace zelvo
