// Bridge windows: how large each PCI-to-PCI and CardBus bridge's windows
// must be to hold what is behind it, the placing of a bus tree's resources
// top down, and the programming of the bridges' window registers.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/panic.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "pci_internal.h"

namespace zelvo {

namespace {

constexpr u32 kTypeMask = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH;

resource_size_t align_up(resource_size_t x, resource_size_t a) { return (x + a - 1) & ~(a - 1); }
resource_size_t max3(resource_size_t a, resource_size_t b, resource_size_t c) {
  resource_size_t m = a > b ? a : b;
  return m > c ? m : c;
}

int resource_index(const pci_dev* dev, const resource* res) { return static_cast<int>(res - dev->resource); }

// The size a window had before, or 0 when it was never sized (size 1).
resource_size_t old_size(const resource* res) {
  resource_size_t size = resource_size(res);
  return size == 1 ? 0 : size;
}

u32 pcibios_window_alignment(pci_bus*, u32) { return 1; }

resource* find_free_bus_resource(pci_bus* bus, u32 type) {
  for (int i = 0;; ++i) {
    resource* r = pci_bus_resource_n(bus, i);
    if (!r && i >= PCI_BRIDGE_RESOURCE_NUM) return nullptr;
    if (!r || r == &ioport_resource || r == &iomem_resource) continue;
    if ((r->flags & kTypeMask) == type && !r->parent) return r;
  }
}

void disable_unused(pci_bus* bus, resource* b_res) {
  if (b_res->start || b_res->end)
    dev_info(&bus->self->dev, "disabling bridge window %pR to %pR (unused)\n", b_res, &bus->busn_res);
  b_res->flags = 0;
}

// A base/limit register as it reads, or, when it reads 0, what it reads
// after the pattern is written (then 0 again).
u32 probe_window_register(pci_dev* bridge, int where, int size, u32 pattern) {
  auto read = [&] {
    u32 v = 0;
    if (size == 2) {
      u16 w = 0;
      pci_read_config_word(bridge, where, &w);
      v = w;
    } else {
      pci_read_config_dword(bridge, where, &v);
    }
    return v;
  };
  auto write = [&](u32 v) {
    if (size == 2) pci_write_config_word(bridge, where, static_cast<u16>(v));
    else pci_write_config_dword(bridge, where, v);
  };
  u32 v = read();
  if (v) return v;
  write(pattern);
  v = read();
  write(0);
  return v;
}

// Which windows a PCI-to-PCI bridge implements, by writing its base/limit
// registers and reading them back.
void pci_bridge_check_ranges(pci_bus* bus) {
  pci_dev* bridge = bus->self;
  resource* b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
  b_res[1].flags |= IORESOURCE_MEM;
  if (probe_window_register(bridge, PCI_IO_BASE, 2, 0xf0f0)) b_res[0].flags |= IORESOURCE_IO;
  if (bridge->vendor == 0x1011 && bridge->device == 0x0001) return;
  u32 pmem = probe_window_register(bridge, PCI_PREF_MEMORY_BASE, 4, 0xfff0fff0);
  if (pmem) {
    b_res[2].flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH;
    if ((pmem & 0xf) == 1) b_res[2].flags |= IORESOURCE_MEM_64 | 1;
  }
  if (b_res[2].flags & IORESOURCE_MEM_64) {
    u32 saved = 0, tmp = 0;
    pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &saved);
    pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0xffffffff);
    pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &tmp);
    if (!tmp) b_res[2].flags &= ~IORESOURCE_MEM_64;
    pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, saved);
  }
}

// Calls fn for every resource of every function on the bus that has no
// place yet.
template <typename Fn>
void for_each_unplaced(pci_bus* bus, Fn fn) {
  pci_dev* dev;
  list_for_each_entry(dev, &bus->devices, bus_node) {
    for (int i = 0; i < DEVICE_COUNT_RESOURCE; ++i) {
      resource* r = &dev->resource[i];
      if (r->parent || !r->flags) continue;
      fn(dev, r);
    }
  }
}

void size_window_done(pci_bus* bus, resource* b_res, resource_size_t align, resource_size_t size0,
                      resource_size_t size1, list_head* realloc_head) {
  b_res->start = align;
  b_res->end = align + size0 - 1;
  b_res->flags |= IORESOURCE_STARTALIGN;
  if (realloc_head && size1 > size0) {
    add_to_list(realloc_head, bus->self, b_res, size1 - size0, align);
    dev_printk(KERN_DEBUG, &bus->self->dev, "bridge window %pR to %pR add_size %llx\n", b_res, &bus->busn_res,
               static_cast<unsigned long long>(size1 - size0));
  }
}

void pbus_size_io(pci_bus* bus, resource_size_t min_size, resource_size_t add_size, list_head* realloc_head) {
  resource* b_res = find_free_bus_resource(bus, IORESOURCE_IO);
  if (!b_res) return;
  resource_size_t io_align = bus->self->io_window_1k ? 1024 : 4096;
  resource_size_t w = pcibios_window_alignment(bus, IORESOURCE_IO);
  if (w > io_align) io_align = w;
  resource_size_t small = 0, large = 0, children_add = 0;
  for_each_unplaced(bus, [&](pci_dev*, resource* r) {
    if (!(r->flags & IORESOURCE_IO)) return;
    resource_size_t r_size = resource_size(r);
    if (r_size < 0x400) small += r_size;
    else large += r_size;
    if (realloc_head) children_add += get_res_add_size(realloc_head, r);
  });
  resource_size_t old = old_size(b_res);
  resource_size_t base = small > min_size ? small : min_size;
  resource_size_t size0 = align_up(base + large, io_align);
  if (size0 < old) size0 = old;
  resource_size_t add = add_size > children_add ? add_size : children_add;
  resource_size_t size1 = size0;
  if (realloc_head && add) {
    size1 = align_up(base + add + large, io_align);
    if (size1 < old) size1 = old;
  }
  if (!size0 && !size1) {
    disable_unused(bus, b_res);
    return;
  }
  size_window_done(bus, b_res, io_align, size0, size1, realloc_head);
}

// The smallest alignment that lets the resources of each alignment order
// pack below the next larger one.
resource_size_t calculate_mem_align(const resource_size_t* aligns, int max_order) {
  resource_size_t min_align = 0, total = 0;
  for (int order = 0; order <= max_order; ++order) {
    resource_size_t align = resource_size_t{1} << (order + 20);
    if (!total) min_align = align;
    else if (align_up(total + min_align, min_align) < align) min_align = align >> 1;
    total += aligns[order];
  }
  return min_align;
}

int lowest_bit(resource_size_t v) {
  int n = 0;
  while (v && !(v & 1)) {
    v >>= 1;
    ++n;
  }
  return n;
}

int pbus_size_mem(pci_bus* bus, u32 mask, u32 type, resource_size_t min_size, resource_size_t add_size,
                  list_head* realloc_head) {
  resource* b_res = find_free_bus_resource(bus, type);
  if (!b_res) return 0;
  u32 mem64 = b_res->flags & IORESOURCE_MEM_64;
  b_res->flags &= ~IORESOURCE_MEM_64;
  resource_size_t aligns[12] = {};
  int max_order = 0;
  resource_size_t size = 0, children_add = 0;
  for_each_unplaced(bus, [&](pci_dev* dev, resource* r) {
    if ((r->flags & mask) != type) return;
    resource_size_t r_size = resource_size(r);
    resource_size_t align = (dev->class_ >> 8) == PCI_CLASS_BRIDGE_CARDBUS ? pci_cardbus_resource_alignment(r)
                                                                            : resource_alignment(r);
    int order = lowest_bit(align) - 20;
    if (order < 0) order = 0;
    if (order > 11) order = 11;
    if (r_size == align) aligns[order] += align;
    if (order > max_order) max_order = order;
    mem64 &= r->flags & IORESOURCE_MEM_64;
    size += r_size;
    if (realloc_head) children_add += get_res_add_size(realloc_head, r);
  });
  resource_size_t min_align = calculate_mem_align(aligns, max_order);
  resource_size_t floor = (type & IORESOURCE_MEM) ? resource_size_t{1} << 20 : 1;
  if (min_align < floor) min_align = floor;
  resource_size_t w = pcibios_window_alignment(bus, type);
  if (min_align < w) min_align = w;
  resource_size_t base = max3(size, min_size, old_size(b_res));
  resource_size_t size0 = align_up(base, min_align);
  resource_size_t add = add_size > children_add ? add_size : children_add;
  resource_size_t size1 = (!realloc_head || !add) ? size0 : align_up(base + add, min_align);
  if (!size0 && !size1) {
    disable_unused(bus, b_res);
    return 1;
  }
  b_res->flags |= mem64;
  size_window_done(bus, b_res, min_align, size0, size1, realloc_head);
  return 1;
}

// One CardBus window of fixed size (the required size is 0 with a realloc
// list, the whole size then being optional).
void cardbus_window(pci_dev* bridge, resource* res, u32 flags, resource_size_t size, resource_size_t align,
                    list_head* realloc_head) {
  res->start = align;
  res->end = res->start + size - 1;
  res->flags |= flags | IORESOURCE_STARTALIGN;
  if (realloc_head) {
    res->end -= size;
    add_to_list(realloc_head, bridge, res, size, align);
  }
}

void pci_bus_size_cardbus(pci_bus* bus, list_head* realloc_head) {
  pci_dev* bridge = bus->self;
  resource* b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
  for (int i = 0; i < 2; ++i) {
    if (!b_res[i].parent)
      cardbus_window(bridge, &b_res[i], IORESOURCE_IO, pci_cardbus_io_size, pci_cardbus_io_size, realloc_head);
  }
  u16 ctrl = 0;
  pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctrl);
  if (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM1) {
    ctrl &= ~PCI_CB_BRIDGE_CTL_PREFETCH_MEM1;
    pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, ctrl);
    pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctrl);
  }
  if (!(ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0)) {
    ctrl |= PCI_CB_BRIDGE_CTL_PREFETCH_MEM0;
    pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, ctrl);
    pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctrl);
  }
  resource_size_t b3_size = pci_cardbus_mem_size;
  if (!b_res[2].parent) {
    if (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0)
      cardbus_window(bridge, &b_res[2], IORESOURCE_MEM | IORESOURCE_PREFETCH, pci_cardbus_mem_size,
                     pci_cardbus_mem_size, realloc_head);
    else
      b3_size *= 2;
  }
  if (!b_res[3].parent)
    cardbus_window(bridge, &b_res[3], IORESOURCE_MEM, b3_size, pci_cardbus_mem_size, realloc_head);
}

}  // namespace

int add_to_list(list_head* head, pci_dev* dev, resource* res, resource_size_t add_size, resource_size_t min_align) {
  auto* tmp = static_cast<pci_dev_resource*>(kzalloc(sizeof(pci_dev_resource), GFP_KERNEL));
  if (!tmp) {
    printk(KERN_WARNING "add_to_list: kmalloc() failed!\n");
    return -ENOMEM;
  }
  tmp->res = res;
  tmp->dev = dev;
  tmp->start = res->start;
  tmp->end = res->end;
  tmp->flags = res->flags;
  tmp->add_size = add_size;
  tmp->min_align = min_align;
  list_add_tail(&tmp->list, head);
  return 0;
}

resource_size_t get_res_add_size(list_head* realloc_head, resource* res) {
  pci_dev_resource* e;
  list_for_each_entry(e, realloc_head, list) {
    if (e->res != res) continue;
    dev_printk(KERN_DEBUG, &e->dev->dev, "res[%d]=%pR get_res_add_size add_size %llx\n",
               resource_index(e->dev, res), res, static_cast<unsigned long long>(e->add_size));
    return e->add_size;
  }
  return 0;
}

void free_list(list_head* head) {
  while (!list_empty(head)) {
    auto* e = list_entry(head->next, pci_dev_resource, list);
    list_del(&e->list);
    kfree(e);
  }
}

void __pci_bus_size_bridges(pci_bus* bus, list_head* realloc_head) {
  pci_dev* dev;
  list_for_each_entry(dev, &bus->devices, bus_node) {
    pci_bus* b = dev->child_bus;
    if (!b) continue;
    if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_CARDBUS) pci_bus_size_cardbus(b, realloc_head);
    else __pci_bus_size_bridges(b, realloc_head);
  }
  if (pci_is_root_bus(bus)) return;
  u32 klass = bus->self->class_ >> 8;
  if (klass == PCI_CLASS_BRIDGE_CARDBUS) return;
  resource_size_t io_reserve = 0, mem_reserve = 0;
  if (klass == PCI_CLASS_BRIDGE_PCI) {
    pci_bridge_check_ranges(bus);
    if (bus->self->is_hotplug_bridge) {
      io_reserve = pci_hotplug_io_size;
      mem_reserve = pci_hotplug_mem_size;
    }
  }
  pbus_size_io(bus, realloc_head ? 0 : io_reserve, io_reserve, realloc_head);
  constexpr u32 prefmask = IORESOURCE_MEM | IORESOURCE_PREFETCH;
  u32 mask = IORESOURCE_MEM;
  if (pbus_size_mem(bus, prefmask, prefmask, realloc_head ? 0 : mem_reserve, mem_reserve, realloc_head))
    mask = prefmask;  // prefetchable resources went into their own window
  else
    mem_reserve += mem_reserve;
  pbus_size_mem(bus, mask, IORESOURCE_MEM, realloc_head ? 0 : mem_reserve, mem_reserve, realloc_head);
}

void pci_bus_size_bridges(pci_bus* bus) { __pci_bus_size_bridges(bus, nullptr); }

// ---- Programming the bridges ------------------------------------------------------

namespace {

struct bus_region {
  u32 start, end;
};

bus_region to_bus(pci_dev* dev, const resource* res) {
  u32 start = pcibios_resource_to_bus(dev, res);
  return {start, static_cast<u32>(start + (res->end - res->start))};
}

void pci_setup_bridge_io(pci_bus* bus) {
  pci_dev* bridge = bus->self;
  resource* res = bus->resource[0];
  u32 mask = bridge->io_window_1k ? 0xfc : 0xf0;
  u32 l = 0x000000f0, io_upper16 = 0;
  if (res && (res->flags & IORESOURCE_IO)) {
    pci_read_config_dword(bridge, PCI_IO_BASE, &l);
    bus_region region = to_bus(bridge, res);
    l = (l & 0xffff0000) | ((region.start >> 8) & mask) | ((region.end >> 8) & mask) << 8;
    io_upper16 = (region.end & 0xffff0000) | (region.start >> 16);
    dev_info(&bridge->dev, "  bridge window %pR\n", res);
  }
  // Disabled by the upper halves while the lower ones change.
  pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, 0x0000ffff);
  pci_write_config_dword(bridge, PCI_IO_BASE, l);
  pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, io_upper16);
}

u32 mem_window_value(pci_dev* bridge, const resource* res) {
  bus_region region = to_bus(bridge, res);
  dev_info(&bridge->dev, "  bridge window %pR\n", res);
  return ((region.start >> 16) & 0xfff0) | (region.end & 0xfff00000);
}

void pci_setup_bridge_mmio(pci_bus* bus) {
  resource* res = bus->resource[1];
  u32 l = res && (res->flags & IORESOURCE_MEM) ? mem_window_value(bus->self, res) : 0x0000fff0;
  pci_write_config_dword(bus->self, PCI_MEMORY_BASE, l);
}

void pci_setup_bridge_mmio_pref(pci_bus* bus) {
  pci_dev* bridge = bus->self;
  pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);
  resource* res = bus->resource[2];
  u32 l = res && (res->flags & IORESOURCE_PREFETCH) ? mem_window_value(bridge, res) : 0x0000fff0;
  pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, l);
  pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0);
  pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);
}

}  // namespace

void __pci_setup_bridge(pci_bus* bus, u32 type) {
  pci_dev* bridge = bus->self;
  dev_info(&bridge->dev, "PCI bridge to %pR\n", &bus->busn_res);
  if (type & IORESOURCE_IO) pci_setup_bridge_io(bus);
  if (type & IORESOURCE_MEM) pci_setup_bridge_mmio(bus);
  if (type & IORESOURCE_PREFETCH) pci_setup_bridge_mmio_pref(bus);
  pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, bus->bridge_ctl);
}

void pci_setup_bridge(pci_bus* bus) { __pci_setup_bridge(bus, kTypeMask); }

void pci_setup_cardbus(pci_bus* bus) {
  pci_dev* bridge = bus->self;
  dev_info(&bridge->dev, "CardBus bridge to %pR\n", &bus->busn_res);
  static const struct {
    u32 type;
    int base;
  } windows[] = {{IORESOURCE_IO, 0x2c}, {IORESOURCE_IO, 0x34}, {IORESOURCE_MEM, 0x1c}, {IORESOURCE_MEM, 0x24}};
  for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; ++i) {
    resource* res = bus->resource[i];
    if (!res || !(res->flags & windows[i].type)) continue;
    bus_region region = to_bus(bridge, res);
    dev_info(&bridge->dev, "  bridge window %pR\n", res);
    pci_write_config_dword(bridge, windows[i].base, region.start);
    pci_write_config_dword(bridge, windows[i].base + 4, region.end);
  }
}

// ---- Placing a bus tree --------------------------------------------------------------

namespace {

resource_size_t placement_alignment(const resource* res) {
  return (res->flags & IORESOURCE_SIZEALIGN) ? resource_size(res) : res->start;
}

// Appends dev's unplaced resources to head, sorted by alignment, largest
// first; equal alignments keep the order in which they come.
void pdev_sort_resources(pci_dev* dev, list_head* head) {
  u32 klass = dev->class_ >> 8;
  if (klass == PCI_CLASS_NOT_DEFINED || klass == PCI_CLASS_BRIDGE_HOST) return;
  if (klass == PCI_CLASS_SYSTEM_PIC) {
    u16 cmd = 0;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) return;
  }
  for (int i = 0; i < DEVICE_COUNT_RESOURCE; ++i) {
    resource* r = &dev->resource[i];
    if ((r->flags & IORESOURCE_FIXED) || !(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)) || r->parent) continue;
    resource_size_t align = placement_alignment(r);
    if (!align) {
      dev_warn(&dev->dev, "BAR %d: %pR has bogus alignment\n", i, r);
      continue;
    }
    auto* tmp = static_cast<pci_dev_resource*>(kzalloc(sizeof(pci_dev_resource), GFP_KERNEL));
    if (!tmp) panic("pdev_sort_resources(): kmalloc() failed!\n");
    tmp->res = r;
    tmp->dev = dev;
    list_head* pos = head;
    pci_dev_resource* e;
    list_for_each_entry(e, head, list) {
      if (placement_alignment(e->res) < align) {
        pos = &e->list;
        break;
      }
    }
    list_add_tail(&tmp->list, pos);
  }
}

}  // namespace

namespace {

void reset_resource(resource* res) {
  res->start = 0;
  res->end = 0;
  res->flags = 0;
}

// Places every resource of the list at its required size; what fails is
// reset and, but for a ROM nobody enabled, recorded in fail_head.
void assign_requested_resources_sorted(list_head* head, list_head* fail_head) {
  pci_dev_resource* e;
  list_for_each_entry(e, head, list) {
    resource* r = e->res;
    int idx = resource_index(e->dev, r);
    if (!resource_size(r)) continue;
    // A BAR placed elsewhere before keeps its size, not its old address;
    // a window keeps its alignment in start.
    if (!(r->flags & IORESOURCE_STARTALIGN)) {
      r->end -= r->start;
      r->start = 0;
    }
    if (!pci_assign_resource(e->dev, idx)) continue;
    if (fail_head && !(idx == PCI_ROM_RESOURCE && !(r->flags & PCI_ROM_ADDRESS_ENABLE)))
      add_to_list(fail_head, e->dev, r, 0, 0);
    reset_resource(r);
  }
}

bool in_list(list_head* head, const resource* res) {
  pci_dev_resource* e;
  list_for_each_entry(e, head, list) {
    if (e->res == res) return true;
  }
  return false;
}

void remove_from_list(list_head* realloc_head, const resource* res) {
  pci_dev_resource *e, *tmp;
  list_for_each_entry_safe(e, tmp, realloc_head, list) {
    if (e->res != res) continue;
    list_del(&e->list);
    kfree(e);
    return;
  }
}

// Grows what was placed in head by the optional sizes waiting for it in
// realloc_head; entries of other lists stay for them.
void reassign_resources_sorted(list_head* realloc_head, list_head* head) {
  pci_dev_resource *add_res, *tmp;
  list_for_each_entry_safe(add_res, tmp, realloc_head, list) {
    resource* res = add_res->res;
    if (res->flags) {
      if (!in_list(head, res)) continue;
      pci_dev* dev = add_res->dev;
      int idx = resource_index(dev, res);
      resource_size_t add_size = add_res->add_size;
      if (!resource_size(res)) {
        res->start = add_res->start;
        res->end = res->start + add_size - 1;
        if (pci_assign_resource(dev, idx)) reset_resource(res);
      } else {
        res->flags |= add_res->flags & (IORESOURCE_STARTALIGN | IORESOURCE_SIZEALIGN);
        if (pci_reassign_resource(dev, idx, add_size, add_res->min_align))
          dev_printk(KERN_DEBUG, &dev->dev, "failed to add %llx res[%d]=%pR\n",
                     static_cast<unsigned long long>(add_size), idx, res);
      }
    }
    list_del(&add_res->list);
    kfree(add_res);
  }
}

// Places a sorted list: first everything with its optional room, and when
// that does not fit, the required sizes and then what room is left.
void __assign_resources_sorted(list_head* head, list_head* realloc_head, list_head* fail_head) {
  if (realloc_head && !list_empty(realloc_head)) {
    list_head save = {&save, &save};
    bool saved = true;
    pci_dev_resource* e;
    list_for_each_entry(e, head, list) {
      if (add_to_list(&save, e->dev, e->res, 0, 0)) {
        free_list(&save);
        saved = false;
        break;
      }
    }
    if (saved) {
      list_for_each_entry(e, head, list) e->res->end += get_res_add_size(realloc_head, e->res);
      list_head local_fail = {&local_fail, &local_fail};
      assign_requested_resources_sorted(head, &local_fail);
      if (list_empty(&local_fail)) {
        list_for_each_entry(e, head, list) remove_from_list(realloc_head, e->res);
        free_list(&save);
        free_list(head);
        return;
      }
      free_list(&local_fail);
      list_for_each_entry(e, head, list) {
        if (e->res->parent) release_resource(e->res);
      }
      list_for_each_entry(e, &save, list) {
        e->res->start = e->start;
        e->res->end = e->end;
        e->res->flags = e->flags;
      }
      free_list(&save);
    }
  }
  assign_requested_resources_sorted(head, fail_head);
  if (realloc_head) reassign_resources_sorted(realloc_head, head);
  free_list(head);
}

void program_bridge(pci_dev* dev, pci_bus* b, bool even_enabled) {
  switch (dev->class_ >> 8) {
    case PCI_CLASS_BRIDGE_PCI:
      // An enabled bridge keeps its registers while its bus is placed.
      if (even_enabled || !pci_is_enabled(dev)) pci_setup_bridge(b);
      break;
    case PCI_CLASS_BRIDGE_CARDBUS:
      pci_setup_cardbus(b);
      break;
    default:
      dev_info(&dev->dev, "not setting up bridge for bus %04x:%02x\n", pci_domain_nr(b), b->number);
      break;
  }
}

void __pci_bridge_assign_resources(pci_dev* bridge, list_head* realloc_head, list_head* fail_head) {
  list_head head = {&head, &head};
  pdev_sort_resources(bridge, &head);
  __assign_resources_sorted(&head, realloc_head, fail_head);
  pci_bus* b = bridge->child_bus;
  if (!b) return;
  __pci_bus_assign_resources(b, realloc_head, fail_head);
  program_bridge(bridge, b, true);
}

}  // namespace

void __pci_bus_assign_resources(const pci_bus* bus, list_head* realloc_head, list_head* fail_head) {
  list_head head = {&head, &head};
  pci_dev* dev;
  list_for_each_entry(dev, &bus->devices, bus_node) pdev_sort_resources(dev, &head);
  __assign_resources_sorted(&head, realloc_head, fail_head);
  list_for_each_entry(dev, &bus->devices, bus_node) {
    pci_bus* b = dev->child_bus;
    if (!b) continue;
    __pci_bus_assign_resources(b, realloc_head, fail_head);
    program_bridge(dev, b, false);
  }
}

void pci_bus_assign_resources(const pci_bus* bus) { __pci_bus_assign_resources(bus, nullptr, nullptr); }

// ---- Releasing windows and trying again --------------------------------------------

int pci_realloc_enable = -1;

void pci_realloc_get_opt(const char* str) {
  if (!strncmp(str, "off", 3)) pci_realloc_enable = 0;
  else if (!strncmp(str, "on", 2)) pci_realloc_enable = 2;
}

void pci_bus_release_bridge_resources(pci_bus* bus, u32 type, int kind) {
  bool leaf = true;
  pci_dev* dev;
  list_for_each_entry(dev, &bus->devices, bus_node) {
    pci_bus* b = dev->child_bus;
    if (!b) continue;
    leaf = false;
    if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_PCI && kind == whole_subtree)
      pci_bus_release_bridge_resources(b, type, kind);
  }
  if (pci_is_root_bus(bus)) return;
  pci_dev* bridge = bus->self;
  if ((bridge->class_ >> 8) != PCI_CLASS_BRIDGE_PCI) return;
  if (kind != whole_subtree && !leaf) return;
  bool changed = false;
  for (int idx = PCI_BRIDGE_RESOURCES; idx <= PCI_BRIDGE_RESOURCES + PCI_BRIDGE_RESOURCE_NUM - 1; ++idx) {
    resource* r = &bridge->resource[idx];
    if ((r->flags & kTypeMask) != type || !r->parent) continue;
    release_child_resources(r);
    if (release_resource(r)) continue;
    dev_printk(KERN_DEBUG, &bridge->dev, "resource %d %pR released\n", idx, r);
    // Only the size stays, for the next sizing to start from.
    r->end = resource_size(r) - 1;
    r->start = 0;
    r->flags = 0;
    changed = true;
  }
  if (!changed) return;
  __pci_setup_bridge(bus, (type & IORESOURCE_PREFETCH) ? u32{IORESOURCE_PREFETCH} : type);
}

int pci_bus_get_depth(pci_bus* bus) {
  int depth = 0;
  pci_dev* dev;
  list_for_each_entry(dev, &bus->devices, bus_node) {
    if (!dev->child_bus) continue;
    int d = pci_bus_get_depth(dev->child_bus) + 1;
    if (d > depth) depth = d;
  }
  return depth;
}

void pci_bus_dump_resources(pci_bus* bus) {
  for (int i = 0;; ++i) {
    resource* r = pci_bus_resource_n(bus, i);
    if (!r && i >= PCI_BRIDGE_RESOURCE_NUM) break;
    if (!r || !r->end || !r->flags) continue;
    printk(KERN_DEBUG "pci_bus %s: resource %d %pR\n", bus->name, i, r);
  }
  pci_dev* dev;
  list_for_each_entry(dev, &bus->devices, bus_node) {
    if (dev->child_bus) pci_bus_dump_resources(dev->child_bus);
  }
}

namespace {

bool has_secondary_bus(const pci_dev* dev) { return dev->child_bus != nullptr; }

// Releases the windows above each failed resource and puts the resource
// back as it was listed; a bridge's own windows lose their flags so that
// the next sizing builds them anew.
void release_for_failures(list_head* fail_head, int kind) {
  pci_dev_resource* e;
  list_for_each_entry(e, fail_head, list)
    pci_bus_release_bridge_resources(e->dev->bus, e->flags & kTypeMask, kind);
  list_for_each_entry(e, fail_head, list) {
    resource* r = e->res;
    r->start = e->start;
    r->end = e->end;
    r->flags = e->flags;
    if (has_secondary_bus(e->dev)) r->flags = 0;
  }
  free_list(fail_head);
}

}  // namespace

void pci_assign_unassigned_resources() {
  int tries = 1;
  pci_bus* bus;
  if (pci_realloc_enable == 2) {
    int depth = 0;
    list_for_each_entry(bus, &pci_root_buses, node) {
      int d = pci_bus_get_depth(bus);
      if (d > depth) depth = d;
    }
    tries = depth + 1;
    printk(KERN_DEBUG "PCI: max bus depth: %d pci_try_num: %d\n", depth, tries);
  }
  for (int pass = 1;; ++pass) {
    list_head realloc = {&realloc, &realloc};
    list_head fail = {&fail, &fail};
    list_head* realloc_head = pass == tries ? &realloc : nullptr;
    list_for_each_entry(bus, &pci_root_buses, node) __pci_bus_size_bridges(bus, realloc_head);
    list_for_each_entry(bus, &pci_root_buses, node) __pci_bus_assign_resources(bus, realloc_head, &fail);
    WARN_ON(!list_empty(&realloc));
    free_list(&realloc);
    if (list_empty(&fail)) break;
    if (pass >= tries) {
      if (pci_realloc_enable == -1)
        printk(KERN_INFO "Some PCI device resources are unassigned, try booting with pci=realloc\n");
      free_list(&fail);
      break;
    }
    printk(KERN_DEBUG "PCI: No. %d try to assign unassigned res\n", pass + 1);
    release_for_failures(&fail, pass + 1 == 2 ? leaf_only : whole_subtree);
  }
  list_for_each_entry(bus, &pci_root_buses, node) {
    pci_enable_bridges(bus);
    pci_bus_dump_resources(bus);
  }
}

void pci_assign_unassigned_bridge_resources(pci_dev* bridge) {
  pci_bus* parent = bridge->child_bus;
  for (int pass = 1;; ++pass) {
    list_head realloc = {&realloc, &realloc};
    list_head fail = {&fail, &fail};
    __pci_bus_size_bridges(parent, &realloc);
    __pci_bridge_assign_resources(bridge, &realloc, &fail);
    WARN_ON(!list_empty(&realloc));
    free_list(&realloc);
    if (list_empty(&fail)) break;
    if (pass >= 2) {
      free_list(&fail);
      break;
    }
    printk(KERN_DEBUG "PCI: No. %d try to assign unassigned res\n", pass + 1);
    release_for_failures(&fail, whole_subtree);
  }
  int ret = pci_reenable_device(bridge);
  if (ret) dev_err(&bridge->dev, "Error reenabling bridge (%d)\n", ret);
  pci_set_master(bridge);
  pci_enable_bridges(parent);
}

void pci_assign_unassigned_bus_resources(pci_bus* bus) {
  list_head realloc = {&realloc, &realloc};
  down_read(&pci_bus_sem);
  pci_dev* dev;
  list_for_each_entry(dev, &bus->devices, bus_node) {
    if (dev->child_bus && (dev->header_type == PCI_HEADER_TYPE_BRIDGE || dev->header_type == PCI_HEADER_TYPE_CARDBUS))
      __pci_bus_size_bridges(dev->child_bus, &realloc);
  }
  up_read(&pci_bus_sem);
  __pci_bus_assign_resources(bus, &realloc, nullptr);
  WARN_ON(!list_empty(&realloc));
  free_list(&realloc);
}

}  // namespace zelvo
