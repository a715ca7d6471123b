// Placing a bus tree with optional window sizes, recording what failed,
// and giving windows back to try again after a rescan.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/pci.h>
#include <zelvo/string.h>

#include "ktest_pci.h"

namespace zelvo {
namespace {

using ktest::fake_function;
using ktest::fake_host;

constexpr u32 MB = 1u << 20;

// A memory-only hotplug bridge in slot 1 with one 1 MB BAR behind it; the
// bridge asks for 4 MB of extra room when it can get it (its reserve, and
// the prefetchable reserve it has no window for).
struct hotplug_setup {
  fake_host host;
  fake_function* br;
  pci_dev* bridge = nullptr;

  explicit hotplug_setup(u32 root_mem_size) {
    host.mem.end = host.mem.start + root_mem_size - 1;
    br = &host.add(0, 1);
    br->bridge(0x104c, 0xac23, 0x06040000, 1, 0, false, false);
    fake_function& f = host.add_behind(*br, 0);
    f.ids(0x1111, 0x2222, 0x02000000);
    f.bar(0, MB, 0);
  }
  bool scan() {
    if (!host.scan_only()) return false;
    bridge = host.dev(1);
    if (!bridge || !bridge->child_bus) return false;
    bridge->is_hotplug_bridge = 1;
    return true;
  }
  resource* window() { return &bridge->resource[PCI_BRIDGE_RESOURCES + 1]; }
};

// With room for it, the window takes its optional size; without, it falls
// back to what its bus needs, and the function behind it is placed either
// way. Nothing is left in the list of optional sizes.
KTEST(pci_assign, optional_window_sizes_and_their_fallback) {
  struct {
    u32 root;
    u32 window;
  } cases[] = {{16 * MB, 5 * MB}, {2 * MB, MB}};
  for (auto& c : cases) {
    hotplug_setup s(c.root);
    KASSERT(s.scan());
    u64 mark = ktest::log_mark();
    pci_assign_unassigned_bus_resources(s.host.root);
    KEXPECT_EQ(static_cast<u32>(resource_size(s.window())), c.window);
    KEXPECT(s.window()->parent == &s.host.mem);
    pci_dev* child = s.host.dev_of(s.host.fn[1]);
    KASSERT(child);
    KEXPECT(child->resource[0].parent == s.window());
    // The bridge's registers hold the window as placed.
    u32 base = static_cast<u32>(s.window()->start), limit = static_cast<u32>(s.window()->end);
    KEXPECT_EQ(s.br->dword(0x20), (base >> 16 & 0xfff0) | (limit & 0xfff00000));
    if (c.window < 5 * MB) KEXPECT(strstr(ktest::log_since(mark), "failed to expand"));
    KEXPECT(!strstr(ktest::log_since(mark), "WARNING"));
  }
}

// Resources that cannot be placed are reset and listed, except a ROM that
// nobody enabled; a bridge's own BARs and an undefined class are left out.
KTEST(pci_assign, failures_are_listed_and_reset) {
  fake_host host;
  host.mem.end = host.mem.start + 16 * MB - 1;
  fake_function& big = host.add(0, 1);
  big.ids(0x1111, 0x0001, 0x02000000);
  big.bar(0, 32 * MB, 0);
  big.rom(32 * MB);
  fake_function& en = host.add(0, 2);
  en.ids(0x1111, 0x0002, 0x02000000);
  en.rom(32 * MB);
  en.cfg[0x30] |= 1;  // ROM decoding left on
  fake_function& fits = host.add(0, 3);
  fits.ids(0x1111, 0x0003, 0x02000000);
  fits.bar(0, 0x1000, 0);
  fake_function& undefined = host.add(0, 4);
  undefined.ids(0x1111, 0x0004, 0x00000000);
  undefined.bar(0, 0x1000, 0);
  KASSERT(host.scan_only());
  list_head fail = {&fail, &fail};
  __pci_bus_assign_resources(host.root, nullptr, &fail);
  pci_dev* b = host.dev(1);
  pci_dev* e = host.dev(2);
  KASSERT(b && e);
  int listed = 0;
  pci_dev_resource* entry;
  list_for_each_entry(entry, &fail, list) {
    ++listed;
    KEXPECT(entry->res == &b->resource[0] || entry->res == &e->resource[PCI_ROM_RESOURCE]);
    KEXPECT(entry->flags & IORESOURCE_MEM);  // as it was before the reset
  }
  KEXPECT_EQ(listed, 2);
  resource* reset[] = {&b->resource[0], &b->resource[PCI_ROM_RESOURCE], &e->resource[PCI_ROM_RESOURCE]};
  for (resource* r : reset) {
    KEXPECT_EQ(r->flags, 0u);
    KEXPECT_EQ(r->start | r->end, 0u);
  }
  KEXPECT(host.dev(3)->resource[0].parent == &host.mem);
  KEXPECT(host.dev(4)->resource[0].parent == nullptr);
  free_list(&fail);
}

// A function added behind a bridge whose window is full: the rescan of the
// bridge fails once, gives the window back and sizes it again for both.
KTEST(pci_assign, bridge_rescan_resizes_a_full_window) {
  hotplug_setup s(64 * MB);
  KASSERT(s.scan());
  s.bridge->is_hotplug_bridge = 0;
  pci_bus_size_bridges(s.host.root);
  pci_bus_assign_resources(s.host.root);
  pci_enable_bridges(s.host.root);
  KEXPECT_EQ(static_cast<u32>(resource_size(s.window())), MB);
  fake_function& late = s.host.add_behind(*s.br, 1);
  late.ids(0x1111, 0x3333, 0x02000000);
  late.bar(0, MB, 0);
  u64 mark = ktest::log_mark();
  pci_rescan_bus_bridge_resize(s.bridge);
  const char* log = ktest::log_since(mark);
  KEXPECT(strstr(log, "PCI: No. 2 try to assign unassigned res"));
  KEXPECT_EQ(static_cast<u32>(resource_size(s.window())), 2 * MB);
  pci_dev* first = s.host.dev_of(s.host.fn[1]);
  pci_dev* second = s.host.dev_of(late);
  KASSERT(first && second);
  pci_dev* both[] = {first, second};
  for (pci_dev* d : both) {
    KEXPECT(d->resource[0].parent == s.window());
    KEXPECT_EQ(static_cast<u32>(resource_size(&d->resource[0])), MB);
  }
  u32 base = static_cast<u32>(s.window()->start), limit = static_cast<u32>(s.window()->end);
  KEXPECT_EQ(s.br->dword(0x20), (base >> 16 & 0xfff0) | (limit & 0xfff00000));
  KEXPECT_EQ(late.dword(0x10), static_cast<u32>(second->resource[0].start));
  KEXPECT(pci_is_enabled(s.bridge));
}

// Giving back the prefetchable windows of a subtree reprograms only the
// prefetchable registers; the released window keeps only its size.
KTEST(pci_assign, releasing_prefetchable_windows) {
  fake_host host;
  fake_function& br = host.add(0, 1);
  br.bridge(0x104c, 0xac23, 0x06040000, 1, 0, false, true);
  fake_function& f = host.add_behind(br, 0);
  f.ids(0x1111, 0x2222, 0x03000000);
  f.bar(0, MB, 0);
  f.bar(1, 4 * MB, 0x8);
  KASSERT(host.scan());
  pci_dev* bd = host.dev(1);
  KASSERT(bd && bd->child_bus);
  resource* mem = &bd->resource[PCI_BRIDGE_RESOURCES + 1];
  resource* pref = &bd->resource[PCI_BRIDGE_RESOURCES + 2];
  KASSERT(pref->parent && mem->parent);
  u32 mem_reg = br.dword(0x20);
  pci_bus_release_bridge_resources(bd->child_bus, IORESOURCE_MEM | IORESOURCE_PREFETCH, whole_subtree);
  KEXPECT(pref->parent == nullptr);
  KEXPECT_EQ(pref->flags, 0u);
  KEXPECT_EQ(pref->start, 0u);
  KEXPECT_EQ(pref->end, 4 * MB - 1);
  KEXPECT(host.dev_of(f)->resource[1].parent == nullptr);
  KEXPECT_EQ(br.dword(0x24), 0x0000fff0u);
  KEXPECT_EQ(br.dword(0x20), mem_reg);
  KEXPECT(mem->parent != nullptr);
  KEXPECT_EQ(pci_bus_get_depth(host.root), 1);
  KEXPECT_EQ(pci_bus_get_depth(bd->child_bus), 0);
}

KTEST(pci_assign, realloc_option_values) {
  struct {
    const char* option;
    int expect;
  } cases[] = {{"realloc=off", 0}, {"realloc", 2}, {"realloc=on", 2}, {"realloc=onion", 2}, {"realloc=maybe", -1}};
  int saved = pci_realloc_enable;
  for (auto& c : cases) {
    pci_realloc_enable = -1;
    char buf[32];
    strlcpy(buf, c.option, sizeof(buf));
    pci_setup(buf);
    KEXPECT_EQ(pci_realloc_enable, c.expect);
  }
  pci_realloc_enable = saved;
}

// A placed resource grows in place; one never placed cannot be grown.
KTEST(pci_assign, reassign_grows_a_placed_bar) {
  fake_host host;
  fake_function& f = host.add(0, 1);
  f.ids(0x1111, 0x2222, 0x02000000);
  f.bar(0, 0x1000, 0);
  f.bar(1, 0x1000, 0);
  KASSERT(host.scan_only());
  pci_dev* d = host.dev(1);
  KASSERT(d);
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(pci_reassign_resource(d, 1, 0x1000, 0x1000), -EINVAL);
  KEXPECT(strstr(ktest::log_since(mark), "can't reassign an unassigned resource [mem "));
  KEXPECT(strstr(ktest::log_since(mark), "] \n"));
  KEXPECT_EQ(pci_assign_resource(d, 0), 0);
  KEXPECT_EQ(pci_reassign_resource(d, 0, 0x3000, 0x4000), 0);
  KEXPECT_EQ(static_cast<u32>(resource_size(&d->resource[0])), 0x4000u);
  KEXPECT_EQ(d->resource[0].start & 0x3fff, 0u);
  KEXPECT_EQ(f.dword(0x10), static_cast<u32>(d->resource[0].start));
}

}  // namespace
}  // namespace zelvo
