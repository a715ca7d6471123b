// Finding things: capabilities in a function's list, functions by address
// or IDs, and buses by number. Searches hand out references the caller
// drops; they leave the references of the functions they pass over alone.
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

struct id_match {
  u32 vendor, device;
};

int match_ids(device* d, void* data) {
  auto* ids = static_cast<id_match*>(data);
  pci_dev* dev = to_pci_dev(d);
  return (ids->vendor == PCI_ANY_ID || ids->vendor == dev->vendor) &&
         (ids->device == PCI_ANY_ID || ids->device == dev->device);
}

}  // namespace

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

// The next function after from (whose reference is dropped) with the IDs.
pci_dev* pci_get_device(u32 vendor, u32 device_id, pci_dev* from) {
  id_match ids{vendor, device_id};
  ::zelvo::device* start = from ? &from->dev : nullptr;
  ::zelvo::device* d = bus_find_device(&pci_bus_type, start, &ids, match_ids);
  pci_dev_put(from);
  return d ? to_pci_dev(d) : nullptr;
}

}  // namespace zelvo
