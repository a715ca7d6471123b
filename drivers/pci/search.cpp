// Finding things: capabilities in a function's list, functions by address
// or IDs, and buses by number. Searches hand out references the caller
// drops; they leave the references of the functions they pass over alone.
#include <zelvo/bug.h>
#include <zelvo/hardirq.h>
#include <zelvo/pci.h>

#include "pci_internal.h"

namespace zelvo {

namespace {

// A capability list is walked at most this many steps, so that a list
// pointing back into itself ends.
constexpr int PCI_FIND_CAP_TTL = 48;

int find_next_cap_ttl(pci_bus* bus, u32 devfn, u8 pos, int cap, int* ttl) {
  pci_bus_read_config_byte(bus, devfn, pos, &pos);
  while ((*ttl)--) {
    if (pos < 0x40) break;
    pos &= ~3;
    u8 id = 0xff;
    pci_bus_read_config_byte(bus, devfn, pos + PCI_CAP_LIST_ID, &id);
    if (id == 0xff) break;
    if (id == cap) return pos;
    pci_bus_read_config_byte(bus, devfn, pos + PCI_CAP_LIST_NEXT, &pos);
  }
  return 0;
}

int find_next_cap(pci_bus* bus, u32 devfn, u8 pos, int cap) {
  int ttl = PCI_FIND_CAP_TTL;
  return find_next_cap_ttl(bus, devfn, pos, cap, &ttl);
}

int find_cap_start(pci_bus* bus, u32 devfn, u8 hdr_type) {
  u16 status = 0;
  pci_bus_read_config_word(bus, devfn, PCI_STATUS, &status);
  if (!(status & PCI_STATUS_CAP_LIST)) return 0;
  switch (hdr_type & 0x7f) {
    case PCI_HEADER_TYPE_NORMAL:
    case PCI_HEADER_TYPE_BRIDGE: return PCI_CAPABILITY_LIST;
    case PCI_HEADER_TYPE_CARDBUS: return 0x14;
    default: return 0;
  }
}

}  // namespace

int pci_find_next_capability(pci_dev* dev, u8 pos, int cap) {
  return find_next_cap(dev->bus, dev->devfn, pos + PCI_CAP_LIST_NEXT, cap);
}

int pci_find_capability(pci_dev* dev, int cap) {
  int pos = find_cap_start(dev->bus, dev->devfn, dev->header_type);
  return pos ? find_next_cap(dev->bus, dev->devfn, static_cast<u8>(pos), cap) : 0;
}

namespace {

// HyperTransport capabilities after the pointer at pos, one step budget for
// the whole walk. Slave/primary and host/secondary blocks have a 3-bit
// type, all others a 5-bit one.
int find_next_ht_cap(pci_dev* dev, int pos, int ht_cap) {
  int mask = (ht_cap == HT_CAPTYPE_SLAVE || ht_cap == HT_CAPTYPE_HOST) ? 0xe0 : 0xf8;
  int ttl = PCI_FIND_CAP_TTL;
  pos = find_next_cap_ttl(dev->bus, dev->devfn, static_cast<u8>(pos), PCI_CAP_ID_HT, &ttl);
  while (pos) {
    u8 cap;
    if (pci_read_config_byte(dev, pos + 3, &cap)) return 0;
    if ((cap & mask) == ht_cap) return pos;
    pos = find_next_cap_ttl(dev->bus, dev->devfn, static_cast<u8>(pos + PCI_CAP_LIST_NEXT), PCI_CAP_ID_HT, &ttl);
  }
  return 0;
}

}  // namespace

int pci_find_next_ht_capability(pci_dev* dev, int pos, int ht_cap) {
  return find_next_ht_cap(dev, pos + PCI_CAP_LIST_NEXT, ht_cap);
}

int pci_find_ht_capability(pci_dev* dev, int ht_cap) {
  int pos = find_cap_start(dev->bus, dev->devfn, dev->header_type);
  return pos ? find_next_ht_cap(dev, pos, ht_cap) : 0;
}

int pci_bus_find_capability(pci_bus* bus, u32 devfn, int cap) {
  u8 hdr_type = 0;
  pci_bus_read_config_byte(bus, devfn, PCI_HEADER_TYPE, &hdr_type);
  int pos = find_cap_start(bus, devfn, hdr_type);
  return pos ? find_next_cap(bus, devfn, static_cast<u8>(pos), cap) : 0;
}

pci_dev* pci_dev_get(pci_dev* dev) {
  if (dev) get_device(&dev->dev);
  return dev;
}

void pci_dev_put(pci_dev* dev) {
  if (dev) put_device(&dev->dev);
}

pci_dev* pci_get_slot(pci_bus* bus, u32 devfn) {
  pci_dev* found = nullptr;
  down_read(&pci_bus_sem);
  pci_dev* dev;
  list_for_each_entry(dev, &bus->devices, bus_node) {
    if (dev->devfn == devfn) {
      found = pci_dev_get(dev);
      break;
    }
  }
  up_read(&pci_bus_sem);
  return found;
}

namespace {

pci_bus* find_bus_below(pci_bus* bus, int busnr) {
  if (bus->number == busnr) return bus;
  pci_bus* child;
  list_for_each_entry(child, &bus->children, node) {
    if (pci_bus* found = find_bus_below(child, busnr)) return found;
  }
  return nullptr;
}

int match_pci_dev_by_id(device* d, void* data) {
  return pci_match_one_device(static_cast<const pci_device_id*>(data), to_pci_dev(d));
}

}  // namespace

pci_dev* pci_find_upstream_pcie_bridge(pci_dev* pdev) {
  if (pdev->pcie_cap) return nullptr;
  pci_dev* tmp = nullptr;
  while (!pci_is_root_bus(pdev->bus)) {
    pdev = pdev->bus->self;
    if (!pdev->pcie_cap) {
      tmp = pdev;
      continue;
    }
    if (((pdev->pcie_flags >> 4) & 0xf) != PCI_EXP_TYPE_PCI_BRIDGE) {
      // A PCI Express port with conventional functions below it and no
      // bridge between them is not a topology that exists.
      WARN_ON_ONCE(true);
      return nullptr;
    }
    return pdev;
  }
  return tmp;
}

pci_bus* pci_find_bus(int domain, int busnr) {
  pci_bus* found = nullptr;
  down_read(&pci_bus_sem);
  pci_bus* root;
  list_for_each_entry(root, &pci_root_buses, node) {
    if (pci_domain_nr(root) != domain) continue;
    if ((found = find_bus_below(root, busnr))) break;
  }
  up_read(&pci_bus_sem);
  return found;
}

// The next function after from (whose reference is dropped) that matches
// id, referenced.
pci_dev* pci_get_dev_by_id(const pci_device_id* id, pci_dev* from) {
  WARN_ON(in_interrupt());
  ::zelvo::device* start = from ? &from->dev : nullptr;
  ::zelvo::device* d = bus_find_device(&pci_bus_type, start, const_cast<pci_device_id*>(id), match_pci_dev_by_id);
  pci_dev_put(from);
  return d ? to_pci_dev(d) : nullptr;
}

pci_dev* pci_get_subsys(u32 vendor, u32 device, u32 ss_vendor, u32 ss_device, pci_dev* from) {
  pci_device_id id = {vendor, device, ss_vendor, ss_device, 0, 0, 0};
  return pci_get_dev_by_id(&id, from);
}

pci_dev* pci_get_device(u32 vendor, u32 device_id, pci_dev* from) {
  return pci_get_subsys(vendor, device_id, PCI_ANY_ID, PCI_ANY_ID, from);
}

pci_dev* pci_get_class(u32 class_, pci_dev* from) {
  pci_device_id id = {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, class_, PCI_ANY_ID, 0};
  return pci_get_dev_by_id(&id, from);
}

pci_dev* pci_get_domain_bus_and_slot(int domain, u32 bus, u32 devfn) {
  pci_dev* dev = nullptr;
  while ((dev = pci_get_subsys(PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, dev)))
    if (pci_domain_nr(dev->bus) == domain && dev->bus->number == bus && dev->devfn == devfn) return dev;
  return nullptr;
}

pci_bus* pci_find_next_bus(const pci_bus* from) {
  WARN_ON(in_interrupt());
  down_read(&pci_bus_sem);
  list_head* next = from ? from->node.next : pci_root_buses.next;
  pci_bus* b = next != &pci_root_buses ? list_entry(next, pci_bus, node) : nullptr;
  up_read(&pci_bus_sem);
  return b;
}

int pci_dev_present(const pci_device_id* ids) {
  WARN_ON(in_interrupt());
  for (; ids->vendor || ids->subvendor || ids->class_mask; ++ids) {
    if (pci_dev* found = pci_get_dev_by_id(ids, nullptr)) {
      pci_dev_put(found);
      return 1;
    }
  }
  return 0;
}

}  // namespace zelvo
