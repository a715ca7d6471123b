// Root buses below host bridges, their windows, the conversion between
// CPU and bus addresses, and the scan of a bus's slots.
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

#include "pci_internal.h"

namespace zelvo {

namespace {

struct pci_host_bridge_window {
  list_head list;
  resource* res;
  s32 offset;  // CPU address minus bus address
};

void pci_release_bus_bridge_dev(device* d) {
  auto* bridge = container_of(d, pci_host_bridge, dev);
  if (bridge->release_fn) bridge->release_fn(bridge);
  pci_free_resource_list(&bridge->windows);
  kfree(bridge);
}

void release_pcibus_dev(device* dev) {
  pci_bus* bus = container_of(dev, pci_bus, dev);
  if (bus->bridge) put_device(bus->bridge);
  pci_bus_remove_resources(bus);
  kfree(bus);
}

pci_host_bridge* find_host_bridge(pci_bus* bus) {
  while (bus->parent) bus = bus->parent;
  return container_of(bus->bridge, pci_host_bridge, dev);
}

}  // namespace

device_class pcibus_class = {.name = "pci_bus", .dev_attrs = pcibus_dev_attrs, .dev_release = release_pcibus_dev};

int pcibus_class_init() { return class_register(&pcibus_class); }
postcore_initcall(pcibus_class_init);

void pci_set_host_bridge_release(pci_host_bridge* bridge, void (*release_fn)(pci_host_bridge*), void* release_data) {
  bridge->release_fn = release_fn;
  bridge->release_data = release_data;
}

pci_host_bridge* pci_find_host_bridge(pci_bus* bus) { return find_host_bridge(bus); }

resource* pci_find_parent_resource(const pci_dev* dev, const resource* res) {
  const pci_bus* bus = dev->bus;
  resource* best = nullptr;
  for (int i = 0;; ++i) {
    resource* r = pci_bus_resource_n(bus, i);
    if (!r && i >= PCI_BRIDGE_RESOURCE_NUM) break;
    if (!r) continue;
    if (res->start && !(res->start >= r->start && res->end <= r->end)) continue;
    if ((res->flags ^ r->flags) & (IORESOURCE_IO | IORESOURCE_MEM)) continue;
    if (!((res->flags ^ r->flags) & IORESOURCE_PREFETCH)) return r;
    // A prefetchable window never takes what must not be prefetched; a
    // plain one takes a prefetchable resource when nothing better does.
    if ((r->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH)) continue;
    if (!best) best = r;
  }
  return best;
}

namespace {

int pci_sort_bf_cmp(const device* d_a, const device* d_b) {
  const pci_dev* a = container_of(const_cast<device*>(d_a), pci_dev, dev);
  const pci_dev* b = container_of(const_cast<device*>(d_b), pci_dev, dev);
  int da = pci_domain_nr(a->bus), db = pci_domain_nr(b->bus);
  if (da != db) return da < db ? -1 : 1;
  if (a->bus->number != b->bus->number) return a->bus->number < b->bus->number ? -1 : 1;
  if (a->devfn != b->devfn) return a->devfn < b->devfn ? -1 : 1;
  return 0;
}

}  // namespace

void pci_sort_breadthfirst() { bus_sort_breadthfirst(&pci_bus_type, pci_sort_bf_cmp); }

void pci_add_resource_offset(list_head* resources, resource* res, u32 offset) {
  auto* w = static_cast<pci_host_bridge_window*>(kzalloc(sizeof(pci_host_bridge_window), GFP_KERNEL));
  if (!w) {
    printk(KERN_ERR "PCI: can't add host bridge window %pR\n", res);
    return;
  }
  w->res = res;
  w->offset = static_cast<s32>(offset);
  list_add_tail(&w->list, resources);
}

void pci_add_resource(list_head* resources, resource* res) { pci_add_resource_offset(resources, res, 0); }

void pci_free_resource_list(list_head* resources) {
  while (!list_empty(resources)) {
    auto* w = list_entry((resources)->next, pci_host_bridge_window, list);
    list_del(&w->list);
    kfree(w);
  }
}

void pci_bus_add_resource(pci_bus* bus, resource* res, u32 flags) {
  auto* r = static_cast<pci_bus_resource*>(kzalloc(sizeof(pci_bus_resource), GFP_KERNEL));
  if (!r) {
    printk(KERN_ERR "pci_bus %s: can't add %pR resource\n", bus->name, res);
    return;
  }
  r->res = res;
  r->flags = flags;
  list_add_tail(&r->list, &bus->resources);
}

resource* pci_bus_resource_n(const pci_bus* bus, int n) {
  if (n < PCI_BRIDGE_RESOURCE_NUM) return bus->resource[n];
  n -= PCI_BRIDGE_RESOURCE_NUM;
  pci_bus_resource* r;
  list_for_each_entry(r, &bus->resources, list) {
    if (n-- == 0) return r->res;
  }
  return nullptr;
}

int pci_bus_alloc_resource(pci_bus* bus, resource* res, resource_size_t size, resource_size_t align,
                           resource_size_t min, u32 type_mask,
                           resource_size_t (*alignf)(void*, const resource*, resource_size_t, resource_size_t),
                           void* alignf_data) {
  int ret = -ENOMEM;
  type_mask |= IORESOURCE_IO | IORESOURCE_MEM;
  for (int n = 0;; ++n) {
    resource* w = pci_bus_resource_n(bus, n);
    if (n >= PCI_BRIDGE_RESOURCE_NUM && !w) break;
    if (!w || !w->flags) continue;
    if ((w->flags ^ res->flags) & type_mask) continue;
    if ((w->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH)) continue;
    ret = allocate_resource(w, res, size, w->start ? w->start : min, 0xffffffff, align, alignf, alignf_data);
    if (ret == 0) return 0;
  }
  return ret;
}

void pci_bus_remove_resources(pci_bus* bus) {
  for (auto& r : bus->resource) r = nullptr;
  while (!list_empty(&bus->resources)) {
    auto* r = list_entry((&bus->resources)->next, pci_bus_resource, list);
    list_del(&r->list);
    kfree(r);
  }
}

void pcibios_bus_to_resource(pci_dev* dev, resource* res, u32 bus_start, u32 bus_end) {
  s32 offset = 0;
  pci_host_bridge* bridge = find_host_bridge(dev->bus);
  pci_host_bridge_window* w;
  list_for_each_entry(w, &bridge->windows, list) {
    if (resource_type(w->res) != resource_type(res)) continue;
    u32 start = w->res->start - w->offset, end = w->res->end - w->offset;
    if (bus_start >= start && bus_end <= end) {
      offset = w->offset;
      break;
    }
  }
  res->start = bus_start + offset;
  res->end = bus_end + offset;
}

u32 pcibios_resource_to_bus(pci_dev* dev, const resource* res) {
  pci_host_bridge* bridge = find_host_bridge(dev->bus);
  pci_host_bridge_window* w;
  list_for_each_entry(w, &bridge->windows, list) {
    if (resource_type(w->res) == resource_type(res) && res->start >= w->res->start && res->end <= w->res->end)
      return res->start - w->offset;
  }
  return res->start;
}

u32 pci_scan_child_bus(pci_bus* bus) {
  u32 max = static_cast<u32>(bus->busn_res.start);
  for (u32 devfn = 0; devfn < 0x100; devfn += 8) pci_scan_slot(bus, devfn);
  if (!bus->is_added) {
    pcibios_fixup_bus(bus);
    if (pci_is_root_bus(bus)) bus->is_added = 1;
  }
  // Bridges twice: numbers cleared first, then handed out in order.
  for (int pass = 0; pass < 2; ++pass) {
    pci_dev* dev;
    list_for_each_entry(dev, &bus->devices, bus_node) {
      if (dev->header_type == PCI_HEADER_TYPE_BRIDGE || dev->header_type == PCI_HEADER_TYPE_CARDBUS)
        max = pci_scan_bridge(bus, dev, max, pass);
    }
  }
  return max;
}

void pci_walk_bus(pci_bus* top, int (*cb)(pci_dev*, void*), void* userdata) {
  down_read(&pci_bus_sem);
  list_head* next = top->devices.next;
  pci_bus* bus = top;
  for (;;) {
    if (next == &bus->devices) {
      if (bus == top) break;
      // Back to the function after the bridge on the parent bus.
      next = bus->self->bus_node.next;
      bus = bus->self->bus;
      continue;
    }
    pci_dev* dev = list_entry(next, pci_dev, bus_node);
    if (dev->child_bus) {
      next = dev->child_bus->devices.next;
      bus = dev->child_bus;
    } else {
      next = dev->bus_node.next;
    }
    if (cb(dev, userdata)) break;
  }
  up_read(&pci_bus_sem);
}

pci_bus* pci_create_root_bus(device* parent, int busnr, pci_ops* ops, void* host_data, list_head* resources) {
  pci_bus* b = pci_alloc_bus();
  if (!b) return nullptr;
  b->host_data = host_data;
  b->ops = ops;
  b->number = b->busn_res.start = static_cast<u8>(busnr);
  b->busn_res.flags = IORESOURCE_BUS;
  int domain = pci_domain_nr(b);
  if (pci_find_bus(domain, busnr)) {
    kfree(b);
    return nullptr;
  }
  auto* bridge = static_cast<pci_host_bridge*>(kzalloc(sizeof(pci_host_bridge), GFP_KERNEL));
  if (!bridge) {
    kfree(b);
    return nullptr;
  }
  INIT_LIST_HEAD(&bridge->windows);
  bridge->bus = b;
  bridge->dev.parent = parent;
  bridge->dev.release = pci_release_bus_bridge_dev;
  if (pcibios_root_bridge_prepare(bridge)) {
    kfree(bridge);
    kfree(b);
    return nullptr;
  }
  dev_set_name(&bridge->dev, "pci%04x:%02x", domain, busnr);
  if (device_register(&bridge->dev)) {
    put_device(&bridge->dev);
    kfree(b);
    return nullptr;
  }
  b->bridge = get_device(&bridge->dev);
  snprintf(b->name, sizeof(b->name), "%04x:%02x", domain, busnr);
  b->dev.class_ = &pcibus_class;
  b->dev.parent = b->bridge;
  dev_set_name(&b->dev, "%s", b->name);
  if (device_register(&b->dev)) {
    // The bus device's release drops the bus's reference on the host
    // bridge and frees the record.
    put_device(&b->dev);
    device_unregister(&bridge->dev);
    return nullptr;
  }
  if (parent) dev_info(parent, "PCI host bridge to bus %s\n", b->name);
  else printk(KERN_INFO "PCI host bridge to bus %s\n", b->name);
  while (!list_empty(resources)) {
    auto* w = list_entry((resources)->next, pci_host_bridge_window, list);
    list_move_tail(&w->list, &bridge->windows);
    if (resource_type(w->res) == IORESOURCE_BUS) pci_bus_insert_busn_res(b, busnr, static_cast<int>(w->res->end));
    else pci_bus_add_resource(b, w->res, 0);
    char addr[64] = "";
    if (w->offset) {
      u32 s0 = w->res->start - w->offset, e0 = w->res->end - w->offset;
      snprintf(addr, sizeof(addr),
               resource_type(w->res) == IORESOURCE_IO ? " (bus address [%#06x-%#06x])" : " (bus address [%#010x-%#010x])",
               s0, e0);
    }
    printk(KERN_INFO "pci_bus %s: root bus resource %pR%s\n", b->name, w->res, addr);
  }
  down_write(&pci_bus_sem);
  list_add_tail(&b->node, &pci_root_buses);
  up_write(&pci_bus_sem);
  return b;
}

pci_bus* pci_scan_root_bus(device* parent, int busnr, pci_ops* ops, void* host_data, list_head* resources) {
  bool has_busn = false;
  pci_host_bridge_window* w;
  list_for_each_entry(w, resources, list) {
    if (resource_type(w->res) == IORESOURCE_BUS) has_busn = true;
  }
  pci_bus* b = pci_create_root_bus(parent, busnr, ops, host_data, resources);
  if (!b) return nullptr;
  if (!has_busn) {
    printk(KERN_INFO "pci_bus %s: No busn resource found for root bus, will use [bus %02x-ff]\n", b->name, busnr);
    pci_bus_insert_busn_res(b, busnr, 0xff);
  }
  u32 max = pci_scan_child_bus(b);
  if (!has_busn) pci_bus_update_busn_res_end(b, static_cast<int>(max));
  pci_bus_add_devices(b);
  return b;
}

int pcibios_root_bridge_prepare(pci_host_bridge*) { return 0; }

void pcibios_resource_survey_bus(pci_bus*) {}

resource busn_resource = {0, 0xff, "PCI busn", IORESOURCE_BUS, nullptr, nullptr, nullptr};

namespace {

// A root bus over the whole port, memory and bus-number spaces, scanned.
pci_bus* scan_bus_default_windows(device* parent, int busnr, pci_ops* ops, void* host_data) {
  list_head resources = {&resources, &resources};
  pci_add_resource(&resources, &ioport_resource);
  pci_add_resource(&resources, &iomem_resource);
  pci_add_resource(&resources, &busn_resource);
  pci_bus* b = pci_create_root_bus(parent, busnr, ops, host_data, &resources);
  if (!b) {
    pci_free_resource_list(&resources);
    return nullptr;
  }
  pci_scan_child_bus(b);
  return b;
}

}  // namespace

pci_bus* pci_scan_bus(int busnr, pci_ops* ops, void* host_data) {
  pci_bus* b = scan_bus_default_windows(nullptr, busnr, ops, host_data);
  if (b) pci_bus_add_devices(b);
  return b;
}

pci_bus* pci_scan_bus_parented(device* parent, int busnr, pci_ops* ops, void* host_data) {
  return scan_bus_default_windows(parent, busnr, ops, host_data);
}

void pci_enable_bridges(pci_bus* bus) {
  pci_dev* dev;
  list_for_each_entry(dev, &bus->devices, bus_node) {
    if (!dev->child_bus) continue;
    if (atomic_read(&dev->enable_count) <= 0) {
      int ret = pci_enable_device(dev);
      if (ret) dev_err(&dev->dev, "Error enabling bridge (%d), continuing\n", ret);
      pci_set_master(dev);
    }
    pci_enable_bridges(dev->child_bus);
  }
}

u8 pci_common_swizzle(pci_dev* dev, u8* pinp) {
  u8 pin = *pinp;
  while (dev->bus->self) {
    pin = pci_swizzle_interrupt_pin(dev, pin);
    dev = dev->bus->self;
  }
  *pinp = pin;
  return static_cast<u8>(PCI_SLOT(dev->devfn));
}

void pci_fixup_irqs(u8 (*swizzle)(pci_dev*, u8*), int (*map_irq)(const pci_dev*, u8, u8)) {
  pci_dev* dev = nullptr;
  while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
    u8 pin = 0;
    pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
    int irq = 0;
    if (pin) {
      if (pin > 4) pin = 1;
      u8 slot = swizzle ? swizzle(dev, &pin) : static_cast<u8>(PCI_SLOT(dev->devfn));
      irq = map_irq(dev, slot, pin);
      if (irq == -1) irq = 0;
    }
    dev->irq = static_cast<u32>(irq);
    dev_printk(KERN_DEBUG, &dev->dev, "fixup irq: got %d\n", irq);
    pcibios_update_irq(dev, irq);
  }
}

}  // namespace zelvo

namespace zelvo {

// Finds functions added to the bus since its scan and brings them in.
u32 pci_rescan_bus(pci_bus* bus) {
  u32 max = pci_scan_child_bus(bus);
  pci_assign_unassigned_bus_resources(bus);
  pci_enable_bridges(bus);
  pci_bus_add_devices(bus);
  return max;
}

// Scans a bridge's secondary bus again and resizes its windows for what
// turned up.
u32 pci_rescan_bus_bridge_resize(pci_dev* bridge) {
  pci_bus* bus = bridge->child_bus;
  u32 max = pci_scan_child_bus(bus);
  pci_assign_unassigned_bridge_resources(bridge);
  pci_bus_add_devices(bus);
  return max;
}

}  // namespace zelvo
