// Buses behind bridges on the software host bridge: bus numbering through
// PCI-to-PCI and CardBus bridges, re-scans, bus speeds, the sizing of the
// bridges' windows and their programming, and root-bus windows.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "ktest_pci.h"

namespace zelvo {
namespace {

using ktest::fake_function;
using ktest::fake_host;

u32 bus_numbers(const fake_function& f) { return f.dword(0x18) & 0xffffff; }

// The memory range a PCI-to-PCI bridge forwards, from its registers at at.
bool window_holds(const fake_function& bridge, int at, u32 start, u32 end) {
  u32 v = bridge.dword(at);
  u32 base = (v & 0xfff0) << 16, limit = (v & 0xfff00000) | 0xfffff;
  return base <= start && end <= limit;
}

KTEST(pci_bridges, numbering_through_bridges_and_cardbus) {
  fake_host host;
  host.io.end = 0xffff;
  fake_function& a = host.add(0, 1);
  a.bridge(0x104c, 0xac23, 0x06040000, 1, 0x00050500);  // firmware numbers: renumbered all the same
  a.set(0x3e, 0x20, 2, 0xffff);                          // master-abort mode, kept
  fake_function& a2 = host.add_behind(a, 0);
  a2.bridge(0x104c, 0xac23, 0x06040000, 1, 0x00090900);  // on bus 1 but primary wired to 0
  fake_function& leaf = host.add_behind(a2, 3);
  leaf.ids(0x1111, 0x2222, 0x02000000);
  leaf.bar(0, 0x4000, 0);
  leaf.bar(1, 0x100, 1);
  leaf.set(0x3c, 0x0b, 1, 0xff);  // an interrupt line the firmware left
  fake_function& b = host.add(0, 2);
  b.bridge(0x104c, 0xac23, 0x06040000, 1, 0x00060600);
  fake_function& b_leaf = host.add_behind(b, 5);
  b_leaf.ids(0x1111, 0x3333, 0x02000000);
  b_leaf.bar(0, 0x100000, 0x08);  // prefetchable
  fake_function& cb = host.add(0, 3);
  cb.bridge(0x104c, 0xac56, 0x06070000, 2);
  fake_function& last = host.add(0, 4);
  last.bridge(0x104c, 0xac23, 0x06040000, 1);
  u64 mark = ktest::log_mark();
  KASSERT(host.scan());
  const char* log = ktest::log_since(mark);
  // Once the board's PCI glue is up, its early fixup clears the header words
  // of every function as it is found (the bus numbers and bridge control
  // among them), so the firmware's values are gone before the bridges are
  // handled.
  bool firmware_kept = leaf.cfg[0x3c] == 0x0b;
  if (firmware_kept) {
    KEXPECT(strstr(log, "Primary bus is hard wired to 0"));
    KEXPECT(strstr(log, "bridge configuration invalid ([bus 00-00]), reconfiguring"));
  }

  // Depth first, each bridge's subordinate covering what is behind it; the
  // CardBus bridge keeps three numbers for bridges on cards.
  struct {
    const fake_function* bridge;
    u32 numbers;  // subordinate << 16 | secondary << 8 | primary
  } expect[] = {{&a, 0x020100}, {&a2, 0x020201}, {&b, 0x030300}, {&cb, 0x070400}, {&last, 0x080800}};
  for (auto& e : expect) {
    if (!KEXPECT_EQ(bus_numbers(*e.bridge), e.numbers)) printk("bridge in slot %u\n", PCI_SLOT(e.bridge->devfn));
  }
  KEXPECT_EQ(cb.cfg[0x1b], 0xb0);
  if (firmware_kept) KEXPECT_EQ(a.cfg[0x3e], 0x20);
  KEXPECT_EQ(host.root->busn_res.end, 8u);

  pci_dev* l = host.dev_of(leaf);
  KASSERT(l);
  KEXPECT_EQ(l->bus->number, 2);
  KEXPECT_EQ(l->bus->primary, 1);
  char name[48];
  snprintf(name, sizeof(name), "PCI Bus %04x:02", host.ctrl.index);
  KEXPECT_STREQ(l->bus->name, name);
  pci_dev* c = host.dev(3);
  KASSERT(c && c->child_bus);
  snprintf(name, sizeof(name), "PCI CardBus %04x:04", host.ctrl.index);
  KEXPECT_STREQ(c->child_bus->name, name);
  KEXPECT(host.dev_of(b_leaf) != nullptr);

  // The leaf's BARs sit inside both bridges' windows, which the bridges forward.
  u32 bar0 = leaf.dword(0x10) & ~0xfu;
  KEXPECT(window_holds(a2, 0x20, bar0, bar0 + 0x3fff));
  KEXPECT(window_holds(a, 0x20, bar0, bar0 + 0x3fff));
  KEXPECT_EQ(l->resource[0].parent, &l->bus->self->resource[8]);
  u32 io = leaf.dword(0x14) & ~3u;
  u32 io_base = (a2.cfg[0x1c] & 0xf0u) << 8, io_limit = (a2.cfg[0x1d] & 0xf0u) << 8 | 0xfff;
  KEXPECT(io_base <= io && io + 0xff <= io_limit);
  u32 pref = b_leaf.dword(0x10) & ~0xfu;
  KEXPECT(window_holds(b, 0x24, pref, pref + 0xfffff));
  KEXPECT_EQ(b.dword(0x20) & 0xffff, 0xfff0u);  // no memory behind b: window closed

  // A re-scan finds the same buses and hands out no new numbers.
  pci_bus* before = l->bus;
  KEXPECT_EQ(pci_rescan_bus(host.root), 8u);
  for (auto& e : expect) KEXPECT_EQ(bus_numbers(*e.bridge), e.numbers);
  KEXPECT(host.dev_of(leaf) && host.dev_of(leaf)->bus == before);
  KEXPECT(pci_find_bus(host.ctrl.index, 9) == nullptr);

  // Removing a bridge takes its buses and their numbers with it.
  pci_stop_and_remove_bus_device(host.dev(1));
  KEXPECT(pci_find_bus(host.ctrl.index, 1) == nullptr);
  KEXPECT(pci_find_bus(host.ctrl.index, 2) == nullptr);
  KEXPECT(pci_find_bus(host.ctrl.index, 3) != nullptr);
}

KTEST(pci_bridges, bus_speeds_from_capabilities) {
  fake_host host;
  struct {
    u8 cap;
    u32 at4, at8;  // words at +4 and +8 of the capability (AGP), or the
                   // PCI-X secondary status / PCI Express link words
    u8 max, cur;
  } cases[] = {
      {0, 0, 0, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN},
      {PCI_CAP_ID_EXP, 2, 1, PCIE_SPEED_5_0GT, PCIE_SPEED_2_5GT},  // link capability 2, status 1
      {PCI_CAP_ID_EXP, 5, 3, PCI_SPEED_UNKNOWN, PCIE_SPEED_8_0GT},
      {PCI_CAP_ID_PCIX, 0x4000 | 2 << 6, 0, PCIX_SPEED_133MHz_266, PCIX_SPEED_100MHz},
      {PCI_CAP_ID_PCIX, 0x8000 | 13 << 6, 0, PCIX_SPEED_133MHz_533, PCIX_SPEED_66MHz_533},
      {PCI_CAP_ID_PCIX, 0x2002, 0, PCIX_SPEED_133MHz_ECC, PCI_SPEED_UNKNOWN},
      {PCI_CAP_ID_PCIX, 0x1002, 0, PCIX_SPEED_133MHz, PCI_SPEED_UNKNOWN},
      {PCI_CAP_ID_PCIX, 0, 0, PCIX_SPEED_66MHz, PCI_SPEED_UNKNOWN},
      {PCI_CAP_ID_AGP, 0x8 | 0x2, 0x1, AGP_8X, AGP_4X},  // 3.0 mode: rates 8x, 4x
      {PCI_CAP_ID_AGP, 0x4, 0x2, AGP_4X, AGP_2X},
      {PCI_CAP_ID_AGP3, 0x8 | 0x4, 0, AGP_UNKNOWN, AGP_UNKNOWN},
  };
  u32 slot = 1;
  for (auto& c : cases) {
    fake_function& f = host.add(0, slot++);
    f.bridge(0x104c, 0xac23, 0x06040000, 1);
    if (!c.cap) continue;
    int last = 0;
    f.cap(0x40, c.cap, last);
    if (c.cap == PCI_CAP_ID_EXP) {
      f.set(0x42, 0x0002 | PCI_EXP_TYPE_DOWNSTREAM << 4, 2);
      f.set(0x40 + PCI_EXP_LNKCAP, c.at4, 4);
      f.set(0x40 + PCI_EXP_LNKSTA, c.at8, 2);
    } else if (c.cap == PCI_CAP_ID_PCIX) {
      f.set(0x42, c.at4, 2);
    } else {
      f.set(0x44, c.at4, 4);
      f.set(0x48, c.at8, 4);
    }
  }
  KASSERT(host.scan());
  slot = 1;
  for (auto& c : cases) {
    pci_dev* d = host.dev(slot++);
    if (!KEXPECT(d && d->child_bus)) continue;
    if (!KEXPECT_EQ(d->child_bus->max_bus_speed, c.max) || !KEXPECT_EQ(d->child_bus->cur_bus_speed, c.cur))
      printk("capability %#x in slot %u\n", c.cap, slot - 1);
  }
}

// ---- Window sizing ---------------------------------------------------------------

struct child_bar {
  u32 size;
  u32 kind;  // bit 0 I/O, bit 3 prefetchable
  bool is64;
};

struct window_expect {
  u32 flags;  // the window's type flags (0: no window)
  u32 size;
  u32 align;
};

struct sizing_case {
  const char* name;
  bool io, pref, pref64;  // what the bridge implements
  u16 vendor, device;
  bool hotplug, io_1k, realloc;
  child_bar bars[3];
  window_expect w[3];  // I/O, memory, prefetchable
  u32 add[3];          // optional sizes in the realloc list
};

constexpr u32 IO = IORESOURCE_IO, MEM = IORESOURCE_MEM, PREF = IORESOURCE_MEM | IORESOURCE_PREFETCH,
              PREF64 = PREF | IORESOURCE_MEM_64;

const sizing_case sizing_cases[] = {
    {"16 KB and 1 MB memory", true, true, false, 0x104c, 0xac23, false, false, false,
     {{0x4000, 0, false}, {0x100000, 0, false}},
     {{0, 0, 0}, {MEM, 0x200000, 0x100000}, {0, 0, 0}}, {}},
    {"one 4 KB I/O BAR", true, true, false, 0x104c, 0xac23, false, false, false,
     {{0x1000, 1, false}},
     {{IO, 0x1000, 0x1000}, {0, 0, 0}, {0, 0, 0}}, {}},
    {"one 4 KB I/O BAR, 1 KB steps", true, true, false, 0x104c, 0xac23, false, true, false,
     {{0x1000, 1, false}},
     {{IO, 0x1000, 0x400}, {0, 0, 0}, {0, 0, 0}}, {}},
    {"small I/O BARs add up before rounding", true, true, false, 0x104c, 0xac23, false, false, false,
     {{0x100, 1, false}, {0x100, 1, false}, {0x800, 1, false}},
     {{IO, 0x1000, 0x1000}, {0, 0, 0}, {0, 0, 0}}, {}},
    {"I/O register stays 0: no I/O window", false, true, false, 0x104c, 0xac23, false, false, false,
     {{0x100, 1, false}},
     {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {}},
    {"hotplug, nothing below", true, true, false, 0x104c, 0xac23, true, false, false,
     {},
     {{IO, 0x1000, 0x1000}, {MEM, 0x200000, 0x100000}, {PREF, 0x200000, 0x100000}}, {}},
    {"hotplug without a prefetchable window", true, false, false, 0x104c, 0xac23, true, false, false,
     {},
     {{IO, 0x1000, 0x1000}, {MEM, 0x400000, 0x100000}, {0, 0, 0}}, {}},
    {"hotplug with a realloc list", true, true, false, 0x104c, 0xac23, true, false, true,
     {},
     {{IO, 0, 0x1000}, {MEM, 0, 0x100000}, {PREF, 0, 0x100000}}, {0x1000, 0x200000, 0x200000}},
    {"64-bit prefetchable BARs only", true, true, true, 0x104c, 0xac23, false, false, false,
     {{0x100000, 0x0c, true}},
     {{0, 0, 0}, {0, 0, 0}, {PREF64, 0x100000, 0x100000}}, {}},
    {"a 32-bit BAR makes the window 32-bit", true, true, true, 0x104c, 0xac23, false, false, false,
     {{0x100000, 0x0c, true}, {0x100000, 0x08, false}},
     {{0, 0, 0}, {0, 0, 0}, {PREF, 0x200000, 0x100000}}, {}},
    {"no prefetchable window on 1011:0001", true, true, false, 0x1011, 0x0001, false, false, false,
     {{0x100000, 0x08, false}, {0x1000, 0, false}},
     {{0, 0, 0}, {MEM, 0x200000, 0x100000}, {0, 0, 0}}, {}},
    {"large alignments pack", true, true, false, 0x104c, 0xac23, false, false, false,
     {{0x400000, 0, false}, {0x100000, 0, false}, {0x1000, 0, false}},
     {{0, 0, 0}, {MEM, 0x600000, 0x200000}, {0, 0, 0}}, {}},
};

KTEST(pci_bridges, window_sizing_table) {
  for (const sizing_case& c : sizing_cases) {
    fake_host host;
    host.io.end = 0xffff;
    fake_function& br = host.add(0, 1);
    br.bridge(c.vendor, c.device, 0x06040000, 1, 0, c.io, c.pref);
    if (c.pref64) br.set(0x24, 0x00010001, 4, 0xfff0fff0);
    u32 slot = 0;
    for (const child_bar& bar : c.bars) {
      if (!bar.size) continue;
      fake_function& f = host.add_behind(br, slot++);
      f.ids(0x1111, 0x2222, 0x02000000);
      f.bar(0, bar.size, bar.kind, bar.is64);
    }
    KASSERT(host.scan_only());
    pci_dev* bd = host.dev(1);
    KASSERT(bd && bd->child_bus);
    bd->is_hotplug_bridge = c.hotplug;
    bd->io_window_1k = c.io_1k;
    list_head realloc = {&realloc, &realloc};
    __pci_bus_size_bridges(host.root, c.realloc ? &realloc : nullptr);
    bool ok = true;
    for (int i = 0; i < 3; ++i) {
      const resource& w = bd->resource[PCI_BRIDGE_RESOURCES + i];
      const window_expect& e = c.w[i];
      ok &= KEXPECT_EQ(w.flags & (IORESOURCE_IO | PREF64), e.flags);
      if (!e.flags) continue;
      ok &= KEXPECT_EQ(static_cast<u32>(resource_size(&w)), e.size);
      ok &= KEXPECT_EQ(static_cast<u32>(w.start), e.align);
      ok &= KEXPECT(w.flags & IORESOURCE_STARTALIGN);
      ok &= KEXPECT_EQ(get_res_add_size(&realloc, const_cast<resource*>(&w)), resource_size_t{c.add[i]});
    }
    if (c.pref && !c.pref64 && c.vendor == 0x1011) ok &= KEXPECT_EQ(br.dword(0x24), 0u);
    if (!c.io) ok &= KEXPECT_EQ(br.dword(0x1c) & 0xffff, 0u);  // the probe write undone
    // Everything sized is placed inside its window.
    if (!c.realloc) {
      pci_bus_assign_resources(host.root);
      pci_dev* child;
      list_for_each_entry(child, &bd->child_bus->devices, bus_node) {
        const resource& r = child->resource[0];
        if (!r.flags || !(bd->resource[7].flags | bd->resource[8].flags | bd->resource[9].flags)) continue;
        ok &= KEXPECT(r.parent && r.parent >= &bd->resource[7] && r.parent <= &bd->resource[9]);
      }
    }
    if (!ok) printk("case: %s\n", c.name);
    free_list(&realloc);
  }
}

// A window sized to nothing but kept for a hotplug reserve, sized again
// when nothing wants it: reported and dropped.
KTEST(pci_bridges, unused_window_is_dropped) {
  fake_host host;
  fake_function& br = host.add(0, 1);
  br.bridge(0x104c, 0xac23, 0x06040000, 1);
  KASSERT(host.scan_only());
  pci_dev* bd = host.dev(1);
  bd->is_hotplug_bridge = 1;
  list_head realloc = {&realloc, &realloc};
  __pci_bus_size_bridges(host.root, &realloc);
  free_list(&realloc);
  KEXPECT(bd->resource[8].flags & IORESOURCE_MEM);
  bd->is_hotplug_bridge = 0;
  u64 mark = ktest::log_mark();
  pci_bus_size_bridges(host.root);
  KEXPECT(strstr(ktest::log_since(mark), "disabling bridge window"));
  for (int i = 7; i <= 9; ++i) KEXPECT_EQ(bd->resource[i].flags, 0u);
}

KTEST(pci_bridges, cardbus_windows) {
  struct {
    bool can_prefetch, realloc;
    u32 w9, w10;  // sizes of the memory windows
  } cases[] = {{true, false, 64u << 20, 64u << 20}, {false, false, 0, 128u << 20}, {true, true, 0, 0}};
  for (auto& c : cases) {
    fake_host host;
    fake_function& cb = host.add(0, 2);
    cb.bridge(0x104c, 0xac56, 0x06070000, 2);
    cb.set(0x3e, 0x0200, 2, c.can_prefetch ? 0x07ff : 0x06ff);  // window 1 prefetching: turned off
    KASSERT(host.scan_only());
    pci_dev* d = host.dev(2);
    KASSERT(d && d->child_bus);
    list_head realloc = {&realloc, &realloc};
    __pci_bus_size_bridges(host.root, c.realloc ? &realloc : nullptr);
    KEXPECT_EQ(cb.dword(0x3c) >> 16 & 0x300, c.can_prefetch ? 0x100u : 0u);
    resource* w = &d->resource[PCI_BRIDGE_RESOURCES];
    u32 io_size = c.realloc ? 0 : 256;
    KEXPECT_EQ(static_cast<u32>(resource_size(&w[0])), io_size);
    KEXPECT_EQ(static_cast<u32>(resource_size(&w[1])), io_size);
    KEXPECT_EQ(w[0].flags & IORESOURCE_IO, u32{IORESOURCE_IO});
    KEXPECT_EQ(w[2].flags & IORESOURCE_PREFETCH, c.can_prefetch ? u32{IORESOURCE_PREFETCH} : 0u);
    if (c.can_prefetch) KEXPECT_EQ(static_cast<u32>(resource_size(&w[2])), c.w9);
    KEXPECT_EQ(static_cast<u32>(resource_size(&w[3])), c.w10);
    if (c.realloc) {
      resource_size_t adds[] = {256, 256, 64u << 20, 64u << 20};
      for (int i = 0; i < 4; ++i) KEXPECT_EQ(get_res_add_size(&realloc, &w[i]), adds[i]);
      free_list(&realloc);
      continue;
    }
    // Placed and written as full bus addresses, base and limit.
    pci_bus_assign_resources(host.root);
    const int regs[] = {0x2c, 0x34, 0x1c, 0x24};
    for (int i = 0; i < 4; ++i) {
      if (!w[i].flags) continue;
      KEXPECT(w[i].parent != nullptr);
      KEXPECT_EQ(cb.dword(regs[i]), static_cast<u32>(w[i].start));
      KEXPECT_EQ(cb.dword(regs[i] + 4), static_cast<u32>(w[i].end));
    }
  }
}

// ---- Root buses ------------------------------------------------------------------

int count_until(pci_dev* dev, void* data) {
  auto* seen = static_cast<u32*>(data);
  seen[++seen[0]] = dev->vendor << 16 | dev->device;
  return dev->device == 0x0003;
}

KTEST(pci_root, windows_offsets_and_walks) {
  fake_host host;
  host.mem = {0x10000000, 0x1fffffff, "offset mem", IORESOURCE_MEM, nullptr, nullptr, nullptr};
  fake_function& br = host.add(0, 1);
  br.bridge(0x104c, 0x0001, 0x06040000, 1);
  host.add_behind(br, 0).ids(0x1111, 0x0002, 0x02000000);
  host.add_behind(br, 1).ids(0x1111, 0x0003, 0x02000000);
  host.add_behind(br, 2).ids(0x1111, 0x0004, 0x02000000);
  fake_function& nic = host.add(0, 2);
  nic.ids(0x1111, 0x0005, 0x02000000);
  nic.bar(0, 0x1000, 0);
  u64 mark = ktest::log_mark();
  KASSERT(host.scan_only(0x10000000));
  KEXPECT(strstr(ktest::log_since(mark), "root bus resource [mem 0x10000000-0x1fffffff] (bus address [0x00000000-0x0fffffff])"));
  pci_bus_size_bridges(host.root);
  pci_bus_assign_resources(host.root);
  pci_dev* n = host.dev(2);
  KASSERT(n);
  // The BAR holds the bus address, the resource the CPU address.
  KEXPECT(n->resource[0].start >= 0x10000000u);
  KEXPECT_EQ(nic.dword(0x10), static_cast<u32>(n->resource[0].start) - 0x10000000u);
  KEXPECT_EQ(pcibios_resource_to_bus(n, &n->resource[0]), static_cast<u32>(n->resource[0].start) - 0x10000000u);
  resource back = {0, 0, nullptr, IORESOURCE_MEM, nullptr, nullptr, nullptr};
  pcibios_bus_to_resource(n, &back, 0x2000, 0x2fff);
  KEXPECT_EQ(back.start, 0x10002000u);
  // The root bus's windows come after the four bridge slots.
  KEXPECT_EQ(pci_bus_resource_n(host.root, 4), &host.mem);
  KEXPECT_EQ(pci_bus_resource_n(host.root, 5), &host.io);
  KEXPECT(pci_bus_resource_n(host.root, 6) == nullptr);
  KEXPECT_EQ(host.root->busn_res.end, 1u);  // no bus-number window: ends at the last bus found

  // Depth first, a bridge before what is behind it, stopping at the first
  // callback that says so.
  u32 seen[8] = {};
  pci_walk_bus(host.root, count_until, seen);
  KEXPECT_EQ(seen[0], 3u);
  KEXPECT_EQ(seen[1], 0x104c0001u);
  KEXPECT_EQ(seen[2], 0x11110002u);
  KEXPECT_EQ(seen[3], 0x11110003u);
  memset(seen, 0, sizeof(seen));
  pci_walk_bus(host.root, [](pci_dev* dev, void* data) {
    auto* s = static_cast<u32*>(data);
    s[++s[0]] = dev->device;
    return 0;
  }, seen);
  KEXPECT_EQ(seen[0], 5u);
  KEXPECT_EQ(seen[5], 0x0005u);
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

// With no windows of its own, a bridge forwards nothing: what is behind it
// stays unplaced, unless the bridge decodes subtractively and lends the
// windows of the bus above.
KTEST(pci_bridges, only_transparent_bridges_lend_the_parent_windows) {
  fake_host host;
  struct {
    u32 class_rev;
    bool placed;
  } cases[] = {{0x06040000, false}, {0x06040100, true}};
  u32 slot = 1;
  for (auto& c : cases) {
    fake_function& br = host.add(0, slot++);
    br.bridge(0x104c, 0xac23, c.class_rev, 1);
    fake_function& f = host.add_behind(br, 0);
    f.ids(0x1111, 0x2222, 0x02000000);
    f.bar(0, 0x1000, 0);
  }
  KASSERT(host.scan_only());
  pci_bus_assign_resources(host.root);
  slot = 1;
  for (auto& c : cases) {
    pci_dev* br = host.dev(slot);
    KASSERT(br && br->child_bus);
    KEXPECT_EQ(br->transparent, c.placed ? 1u : 0u);
    pci_dev* d = host.dev_of(host.fn[2 * (slot - 1) + 1]);
    KASSERT(d);
    KEXPECT_EQ(d->resource[0].parent == &host.mem, c.placed);
    ++slot;
  }
}

}  // namespace
}  // namespace zelvo
