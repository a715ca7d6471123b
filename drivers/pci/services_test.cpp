// Services of the PCI core on the software host bridge: the PCI Express
// capability accessors, saved states, capability searches, bus windows,
// managed enabling, resource decoding and VPD field searches.
#include <zelvo/errno.h>
#include <zelvo/kaddr.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mm.h>
#include <zelvo/pci.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ktest_pci.h"

namespace zelvo {
namespace {

using ktest::fake_function;
using ktest::fake_host;

constexpr int CAP = 0x40;  // where the PCI Express capability sits in these functions

// A PCI Express capability (flags: version | type << 4 | slot bit) whose
// registers after the flags read as distinct bytes and are writable.
void pcie_cap(fake_function& f, u16 flags, int& last) {
  f.cap(CAP, PCI_CAP_ID_EXP, last);
  f.set(CAP + 2, flags, 2);
  for (int at = CAP + 4; at < CAP + 0x3c; ++at) f.set(at, 0x80 + (at - CAP), 1, 0xff);
}

u16 word(const fake_function& f, int at) { return static_cast<u16>(f.cfg[at] | f.cfg[at + 1] << 8); }

KTEST(pci_pcie_cap, registers_follow_version_and_port_type) {
  struct {
    const char* what;
    u16 flags;
    int pos, size;
    bool reaches;   // a configuration cycle, and the hardware's value
    u32 otherwise;  // the value when it does not
  } cases[] = {
      {"v1 upstream port: no link status", 1 | PCI_EXP_TYPE_UPSTREAM << 4, PCI_EXP_LNKSTA, 2, false, 0},
      {"v1 downstream port without slot: present", 1 | PCI_EXP_TYPE_DOWNSTREAM << 4, PCI_EXP_SLTSTA, 2, false, 0x40},
      {"v1 downstream port without slot: control+status", 1 | PCI_EXP_TYPE_DOWNSTREAM << 4, PCI_EXP_SLTCTL, 4, false,
       0x40},
      {"v1 downstream port without slot: no slot caps", 1 | PCI_EXP_TYPE_DOWNSTREAM << 4, PCI_EXP_SLTCAP, 4, false, 0},
      {"v1 downstream port with a slot", 1 | PCI_EXP_TYPE_DOWNSTREAM << 4 | PCI_EXP_FLAGS_SLOT, PCI_EXP_SLTSTA, 2, true,
       0},
      {"v1 endpoint: link status", 1 | PCI_EXP_TYPE_ENDPOINT << 4, PCI_EXP_LNKSTA, 2, true, 0},
      {"v1 endpoint: no slot control", 1 | PCI_EXP_TYPE_ENDPOINT << 4, PCI_EXP_SLTCTL, 2, false, 0},
      {"v1 root port: root control", 1 | PCI_EXP_TYPE_ROOT_PORT << 4, PCI_EXP_RTCTL, 2, true, 0},
      {"v1 event collector: root status", 1 | PCI_EXP_TYPE_RC_EC << 4, PCI_EXP_RTSTA, 4, true, 0},
      {"v1 endpoint: no device control 2", 1 | PCI_EXP_TYPE_ENDPOINT << 4, PCI_EXP_DEVCTL2, 2, false, 0},
      {"v2 upstream port: device control 2", 2 | PCI_EXP_TYPE_UPSTREAM << 4, PCI_EXP_DEVCTL2, 2, true, 0},
      {"v2 upstream port: link status", 2 | PCI_EXP_TYPE_UPSTREAM << 4, PCI_EXP_LNKSTA, 2, true, 0},
      {"no register there at all", 2 | PCI_EXP_TYPE_ENDPOINT << 4, PCI_EXP_SLTCTL2, 2, false, 0},
  };
  for (auto& c : cases) {
    fake_host host;
    fake_function& f = host.add(0, 1);
    f.ids(0x1111, 0x2222, 0x02000000);
    int last = 0;
    pcie_cap(f, c.flags, last);
    KASSERT(host.scan_only());
    pci_dev* d = host.dev(1);
    u32 hw = c.size == 2 ? word(f, CAP + c.pos) : f.dword(CAP + c.pos);
    int reads = f.reads;
    u32 v = 0xdead;
    int rc;
    if (c.size == 2) {
      u16 w = 0xdead;
      rc = pcie_capability_read_word(d, c.pos, &w);
      v = w;
    } else {
      rc = pcie_capability_read_dword(d, c.pos, &v);
    }
    KEXPECT_EQ(rc, 0);
    if (!KEXPECT_EQ(v, c.reaches ? hw : c.otherwise)) printk("case: %s\n", c.what);
    if (!KEXPECT_EQ(f.reads - reads, c.reaches ? 1 : 0)) printk("case: %s\n", c.what);
    // Writes reach exactly the registers reads reach.
    int writes = f.writes;
    KEXPECT_EQ(c.size == 2 ? pcie_capability_write_word(d, c.pos, 0x1234) : pcie_capability_write_dword(d, c.pos, 0x1234),
               0);
    if (!KEXPECT_EQ(f.writes - writes, c.reaches ? 1 : 0)) printk("case: %s\n", c.what);
  }
}

KTEST(pci_pcie_cap, misaligned_absent_and_clear_and_set) {
  fake_host host;
  fake_function& e = host.add(0, 1);
  e.ids(0x1111, 0x2222, 0x02000000);
  int last = 0;
  pcie_cap(e, 2 | PCI_EXP_TYPE_ENDPOINT << 4, last);
  fake_function& plain = host.add(0, 2);
  plain.ids(0x1111, 0x3333, 0x02000000);
  KASSERT(host.scan_only());
  pci_dev* d = host.dev(1);

  u16 w = 0xdead;
  u32 v = 0xdead;
  KEXPECT_EQ(pcie_capability_read_word(d, PCI_EXP_DEVCTL + 1, &w), -EINVAL);
  KEXPECT_EQ(w, 0);
  KEXPECT_EQ(pcie_capability_read_dword(d, PCI_EXP_DEVSTA, &v), -EINVAL);
  KEXPECT_EQ(v, 0u);
  KEXPECT_EQ(pcie_capability_write_word(d, 3, 1), -EINVAL);

  // A function without the capability: reads 0, writes go nowhere.
  pci_dev* p = host.dev(2);
  int reads = plain.reads, writes = plain.writes;
  w = 0xdead;
  KEXPECT_EQ(pcie_capability_read_word(p, PCI_EXP_DEVCTL, &w), 0);
  KEXPECT_EQ(w, 0);
  KEXPECT_EQ(pcie_capability_clear_and_set_word(p, PCI_EXP_DEVCTL, 0, 0x10), 0);
  KEXPECT_EQ(plain.reads, reads);
  KEXPECT_EQ(plain.writes, writes);

  e.set(CAP + PCI_EXP_DEVCTL, 0x00f0, 2, 0xffff);
  KEXPECT_EQ(pcie_capability_clear_and_set_word(d, PCI_EXP_DEVCTL, 0x00e0, 0x1001), 0);
  KEXPECT_EQ(word(e, CAP + PCI_EXP_DEVCTL), 0x1011);
  e.set(CAP + PCI_EXP_LNKCAP, 0xff00ff00, 4, 0xffffffff);
  KEXPECT_EQ(pcie_capability_clear_and_set_dword(d, PCI_EXP_LNKCAP, 0xf0000000, 0x0000000f), 0);
  KEXPECT_EQ(e.dword(CAP + PCI_EXP_LNKCAP), 0x0f00ff0fu);
}

// A bridge's PCI Express slot that takes hot-plugged cards makes it a
// hot-plug bridge.
KTEST(pci_pcie_cap, hotplug_capable_slot_marks_the_bridge) {
  const u32 sltcaps[] = {0, PCI_EXP_SLTCAP_HPC};
  for (u32 sltcap : sltcaps) {
    fake_host host;
    fake_function& br = host.add(0, 1);
    br.bridge(0x104c, 0xac23, 0x06040000, 1);
    int last = 0;
    pcie_cap(br, 2 | PCI_EXP_TYPE_DOWNSTREAM << 4 | PCI_EXP_FLAGS_SLOT, last);
    br.set(CAP + PCI_EXP_SLTCAP, sltcap, 4);
    KASSERT(host.scan_only());
    KEXPECT_EQ(host.dev(1)->is_hotplug_bridge, sltcap ? 1u : 0u);
  }
}

// ---- Saved states -------------------------------------------------------------------

// A function with a BAR, a PCI Express capability (version 2) and a PCI-X
// capability at 0x80.
fake_function& saveable(fake_host& host, u32 slot, bool with_pcix = true) {
  fake_function& f = host.add(0, slot);
  f.ids(0x1111, static_cast<u16>(0x2000 + slot), 0x02000000);
  f.bar(0, 0x1000, 0);
  int last = 0;
  pcie_cap(f, 2 | PCI_EXP_TYPE_ENDPOINT << 4, last);
  if (with_pcix) {
    f.cap(0x80, PCI_CAP_ID_PCIX, last);
    f.set(0x80 + PCI_X_CMD, 0x0004, 2, 0xffff);
  }
  return f;
}

KTEST(pci_saved_state, capability_registers_come_back_with_the_header) {
  fake_host host;
  fake_function& f = saveable(host, 1);
  KASSERT(host.scan());
  pci_dev* d = host.dev(1);
  KEXPECT(d->saved_caps != nullptr);
  f.set(0x04, PCI_COMMAND_MEMORY, 2, 0x0547);
  u32 bar = f.dword(0x10);
  u16 devctl = word(f, CAP + PCI_EXP_DEVCTL), lnkctl2 = word(f, CAP + PCI_EXP_LNKCTL2);
  KEXPECT_EQ(pci_save_state(d), 0);

  // What a reset does to the function.
  memset(f.cfg + 0x10, 0, 4);
  f.set(0x04, 0, 2, 0x0547);
  f.set(CAP + PCI_EXP_DEVCTL, 0, 2, 0xffff);
  f.set(CAP + PCI_EXP_LNKCTL2, 0, 2, 0xffff);
  f.set(0x80 + PCI_X_CMD, 0, 2, 0xffff);
  KASSERT(ktest::pci_sleeping([&] { pci_restore_state(d); }));
  KEXPECT_EQ(f.dword(0x10), bar);
  KEXPECT_EQ(word(f, 0x04), PCI_COMMAND_MEMORY);
  KEXPECT_EQ(word(f, CAP + PCI_EXP_DEVCTL), devctl);
  KEXPECT_EQ(word(f, CAP + PCI_EXP_LNKCTL2), lnkctl2);
  KEXPECT_EQ(word(f, 0x80 + PCI_X_CMD), 0x0004);
  KEXPECT_EQ(d->state_saved, 0u);
  // A restore without a save changes nothing.
  f.set(0x04, 0, 2, 0x0547);
  pci_restore_state(d);
  KEXPECT_EQ(word(f, 0x04), 0);
}

KTEST(pci_saved_state, store_and_load_between_functions) {
  fake_host host;
  fake_function& a = saveable(host, 1);
  fake_function& b = saveable(host, 2, false);
  KASSERT(host.scan());
  pci_dev* da = host.dev(1);
  pci_dev* db = host.dev(2);

  KEXPECT(pci_store_saved_state(da) == nullptr);  // nothing saved yet
  KEXPECT_EQ(pci_save_state(da), 0);
  pci_saved_state* block = pci_store_saved_state(da);
  KASSERT(block);
  // Header, a PCI Express record of 14 bytes, a PCI-X one of 2, the end.
  const u8* raw = reinterpret_cast<const u8*>(block);
  u32 rec[2];
  memcpy(rec, raw + 64, 8);
  KEXPECT_EQ(rec[0], u32{PCI_CAP_ID_EXP});
  KEXPECT_EQ(rec[1], 14u);
  memcpy(rec, raw + 64 + 8 + 14, 8);
  KEXPECT_EQ(rec[0], u32{PCI_CAP_ID_PCIX});
  KEXPECT_EQ(rec[1], 2u);
  memcpy(rec, raw + 64 + 8 + 14 + 8 + 2, 8);
  KEXPECT_EQ(rec[1], 0u);

  // The function without PCI-X has no buffer for that record.
  KEXPECT_EQ(pci_save_state(db), 0);
  KEXPECT_EQ(pci_load_saved_state(db, block), -EINVAL);
  KEXPECT_EQ(db->state_saved, 0u);
  KEXPECT_EQ(pci_load_saved_state(db, nullptr), 0);
  KEXPECT_EQ(db->state_saved, 0u);
  (void)b;

  // Loaded back into the first function, it restores what was stored.
  pci_restore_state(da);  // the save is used up
  u16 devctl = word(a, CAP + PCI_EXP_DEVCTL);
  a.set(CAP + PCI_EXP_DEVCTL, 0, 2, 0xffff);
  a.set(0x80 + PCI_X_CMD, 0, 2, 0xffff);
  KEXPECT_EQ(pci_load_and_free_saved_state(da, &block), 0);
  KEXPECT(block == nullptr);
  KEXPECT_EQ(da->state_saved, 1u);
  KASSERT(ktest::pci_sleeping([&] { pci_restore_state(da); }));
  KEXPECT_EQ(word(a, CAP + PCI_EXP_DEVCTL), devctl);
  KEXPECT_EQ(word(a, 0x80 + PCI_X_CMD), 0x0004);
}

KTEST(pci_saved_state, one_dword_written_back_and_retried) {
  struct {
    const char* what;
    u32 now, mask;  // the register's value and writable bits
    int retry;
    int writes;
  } cases[] = {
      {"already holds the value", 0x12345678, 0xffffffff, 10, 0},
      {"takes it at once", 0, 0xffffffff, 10, 1},
      {"never takes it: written 1 + retry times", 0, 0, 3, 4},
      {"never takes it, no retry", 0, 0, 0, 1},
  };
  for (auto& c : cases) {
    fake_host host;
    fake_function& f = host.add(0, 1);
    f.ids(0x1111, 0x2222, 0x02000000);
    f.set(0x40, c.now, 4, c.mask);
    KASSERT(host.scan_only());
    pci_dev* d = host.dev(1);
    int writes = f.writes;
    KASSERT(ktest::pci_sleeping([&] { pci_restore_config_dword(d, 0x40, 0x12345678, c.retry); }));
    if (!KEXPECT_EQ(f.writes - writes, c.writes)) printk("case: %s\n", c.what);
  }
}

// ---- Reset pieces -------------------------------------------------------------------

KTEST(pci_reset, bare_reset_leaves_restore_to_the_caller) {
  fake_host host;
  fake_function& f = saveable(host, 1, false);
  f.set(CAP + PCI_EXP_DEVCAP, PCI_EXP_DEVCAP_FLR, 4);
  f.set(CAP + PCI_EXP_DEVCTL, 0x0010, 2, 0xffff);
  KASSERT(host.scan());
  pci_dev* d = host.dev(1);
  int rc = -1;
  KASSERT(ktest::pci_sleeping([&] { rc = __pci_reset_function(d); }));
  KEXPECT_EQ(rc, 0);
  KEXPECT_EQ(word(f, CAP + PCI_EXP_DEVCTL) & PCI_EXP_DEVCTL_BCR_FLR, PCI_EXP_DEVCTL_BCR_FLR);  // nothing put back
  KEXPECT_EQ(d->cfg_blocked, 0u);
  // The full reset saves and restores the device control word too.
  f.set(CAP + PCI_EXP_DEVCTL, 0x0010, 2, 0xffff);
  KASSERT(ktest::pci_sleeping([&] { rc = pci_reset_function(d); }));
  KEXPECT_EQ(rc, 0);
  KEXPECT_EQ(word(f, CAP + PCI_EXP_DEVCTL), 0x0010);
  KASSERT(ktest::pci_sleeping([&] { rc = __pci_reset_function_locked(d); }));
  KEXPECT_EQ(rc, 0);
  KEXPECT_EQ(__pci_dev_reset(d, 1), 0);
  KEXPECT_EQ(pci_set_pcie_reset_state(d, pcie_warm_reset), -EINVAL);
}

// ---- Capability searches -------------------------------------------------------------

KTEST(pci_search, hypertransport_and_extended_capabilities) {
  fake_host host;
  fake_function& f = host.add(0, 1);
  f.ids(0x1111, 0x1100, 0x02000000);
  int last = 0;
  pcie_cap(f, 2 | PCI_EXP_TYPE_ENDPOINT << 4, last);
  f.cap(0x80, PCI_CAP_ID_HT, last);
  f.set(0x83, 0x1a, 1);  // slave/primary: only the top three bits count
  f.cap(0x90, PCI_CAP_ID_PM, last);
  f.cap(0xa0, PCI_CAP_ID_HT, last);
  f.set(0xa3, 0xaa, 1);  // MSI mapping: the top five bits count
  f.cap(0xb0, PCI_CAP_ID_HT, last);
  f.set(0xb3, 0x25, 1);  // host/secondary
  // Extended space: ARI at 0x100, access control at 0x110, ARI at 0x120,
  // then a header that points at itself.
  host.ext_fn = &f;
  const u32 ext[] = {0x1101000e, 0x1201000d, 0x1301000e, 0x13010001};
  for (int i = 0; i < 4; ++i) memcpy(host.ext + 16 * i, &ext[i], 4);
  KASSERT(host.scan_only());
  pci_dev* d = host.dev(1);
  KEXPECT_EQ(d->cfg_size, 4096);

  struct {
    const char* what;
    int got, want;
  } cases[] = {
      {"slave", pci_find_ht_capability(d, HT_CAPTYPE_SLAVE), 0x80},
      {"host", pci_find_ht_capability(d, HT_CAPTYPE_HOST), 0xb0},
      {"MSI mapping", pci_find_ht_capability(d, HT_CAPTYPE_MSI_MAPPING), 0xa0},
      {"an interrupt block there is not", pci_find_ht_capability(d, HT_CAPTYPE_IRQ), 0},
      {"no second slave", pci_find_next_ht_capability(d, 0x80, HT_CAPTYPE_SLAVE), 0},
      {"host after the MSI mapping", pci_find_next_ht_capability(d, 0xa0, HT_CAPTYPE_HOST), 0xb0},
      {"first ARI", pci_find_ext_capability(d, 0x0e), 0x100},
      {"ARI after ARI", pci_find_next_ext_capability(d, 0x100, 0x0e), 0x120},
      {"none after the last ARI", pci_find_next_ext_capability(d, 0x120, 0x0e), 0},
      {"access control", pci_find_ext_capability(d, 0x0d), 0x110},
      {"absent: the self-loop ends", pci_find_ext_capability(d, 0x18), 0},
      {"extended space reachable", pci_ext_cfg_avail(d), 1},
  };
  for (auto& c : cases)
    if (!KEXPECT_EQ(c.got, c.want)) printk("case: %s\n", c.what);

  // A HyperTransport capability pointing back at itself ends the search.
  f.cfg[0x81] = 0x80;
  KEXPECT_EQ(pci_find_ht_capability(d, HT_CAPTYPE_IRQ), 0);
}

// The bridge that turns PCI Express into conventional PCI above a function.
KTEST(pci_search, upstream_pcie_bridge) {
  fake_host host;
  fake_function& x = host.add(0, 1);  // PCI Express to PCI bridge
  x.bridge(0x104c, 0x8240, 0x06040000, 1);
  int last = 0;
  pcie_cap(x, 2 | PCI_EXP_TYPE_PCI_BRIDGE << 4, last);
  fake_function& behind_x = host.add_behind(x, 2);
  behind_x.ids(0x1111, 0x2222, 0x02000000);
  fake_function& c = host.add(0, 3);  // a conventional bridge
  c.bridge(0x104c, 0xac23, 0x06040000, 1);
  fake_function& behind_c = host.add_behind(c, 4);
  behind_c.ids(0x1111, 0x3333, 0x02000000);
  fake_function& r = host.add(0, 5);  // a root port
  r.bridge(0x8086, 0x1234, 0x06040000, 1);
  last = 0;
  pcie_cap(r, 2 | PCI_EXP_TYPE_ROOT_PORT << 4, last);
  fake_function& behind_r = host.add_behind(r, 0);
  behind_r.ids(0x1111, 0x4444, 0x02000000);
  KASSERT(host.scan());

  KEXPECT(pci_find_upstream_pcie_bridge(host.dev_of(behind_x)) == host.dev(1));
  KEXPECT(pci_find_upstream_pcie_bridge(host.dev_of(behind_c)) == host.dev(3));  // no PCI Express above
  KEXPECT(pci_find_upstream_pcie_bridge(host.dev(1)) == nullptr);  // itself PCI Express
  KEXPECT(pci_find_upstream_pcie_bridge(host.dev(3)) == nullptr);  // on the root bus
  KEXPECT(pci_find_upstream_pcie_bridge(host.dev_of(behind_r)) == nullptr);  // a port, not a bridge
}

// ---- Root buses and bus windows ------------------------------------------------------

KTEST(pci_root_bus, default_windows_scan_stop_and_remove) {
  const bool announces[] = {true, false};
  for (bool announce : announces) {
    fake_host host;
    host.add(0, 1).ids(0x1111, 0x2222, 0x02000000);
    host.add(0, 2).ids(0x1111, 0x3333, 0x02000000);
    pci_bus* b = announce ? pci_scan_bus(0, &host.ops, &host.ctrl) : pci_scan_bus_parented(nullptr, 0, &host.ops, &host.ctrl);
    KASSERT(b);
    host.root = b;
    pci_dev* d = host.dev(1);
    KASSERT(d);
    KEXPECT_EQ(d->is_added, announce ? 1u : 0u);
    KEXPECT(pci_bus_resource_n(b, 4) == &ioport_resource);
    KEXPECT(pci_bus_resource_n(b, 5) == &iomem_resource);
    KEXPECT_EQ(b->busn_res.end, 0xffu);
    KEXPECT(!no_pci_devices());

    device* bridge = b->bridge;
    pci_stop_root_bus(b);
    KEXPECT_EQ(d->is_added, 0u);
    KEXPECT(!device_is_registered(bridge));
    KEXPECT(pci_find_bus(host.ctrl.index, 0) == b);  // the records stay until removal
    pci_remove_root_bus(b);
    host.root = nullptr;
    KEXPECT(pci_find_bus(host.ctrl.index, 0) == nullptr);
  }
}

KTEST(pci_root_bus, allocation_in_bus_windows) {
  resource pref = {0x50000000, 0x5fffffff, "fake pref", IORESOURCE_MEM | IORESOURCE_PREFETCH, nullptr, nullptr, nullptr};
  fake_host host;
  host.add(0, 1).ids(0x1111, 0x2222, 0x02000000);
  KASSERT(host.scan_only());
  pci_bus_add_resource(host.root, &pref, 0);
  struct {
    const char* what;
    u32 flags, size, type_mask;
    int ret;
    u32 start;
  } cases[] = {
      {"memory in the memory window", IORESOURCE_MEM, 0x1000, 0, 0, 0x40000000},
      {"prefetchable, the prefetch bit compared", IORESOURCE_MEM | IORESOURCE_PREFETCH, 0x1000, IORESOURCE_PREFETCH, 0,
       0x50000000},
      {"prefetchable, any memory window", IORESOURCE_MEM | IORESOURCE_PREFETCH, 0x1000, 0, 0, 0x40000000},
      {"I/O", IORESOURCE_IO, 0x100, 0, 0, 0x1000},
      {"larger than every window", IORESOURCE_MEM, 0x20000000, 0, -EBUSY, 0},
      {"a kind no window has", IORESOURCE_IRQ, 0x10, 0, -ENOMEM, 0},
  };
  for (auto& c : cases) {
    resource r = {0, c.size - 1, "test", c.flags, nullptr, nullptr, nullptr};
    int ret = pci_bus_alloc_resource(host.root, &r, c.size, c.size, 0, c.type_mask, nullptr, nullptr);
    if (!KEXPECT_EQ(ret, c.ret)) printk("case: %s\n", c.what);
    if (ret) continue;
    if (!KEXPECT_EQ(r.start, c.start)) printk("case: %s\n", c.what);
    release_resource(&r);
  }
}

// ---- Resources, enabling and managed records ------------------------------------------

KTEST(pci_enable, resources_decode_only_when_placed) {
  fake_host host;
  fake_function& f = host.add(0, 1);
  f.ids(0x1111, 0x2222, 0x02000000);
  f.bar(0, 0x1000, 0);
  f.bar(1, 0x100, 1);
  f.rom(0x800);
  KASSERT(host.scan());
  pci_dev* d = host.dev(1);
  struct {
    const char* what;
    int mask;
    int ret;
    u16 cmd;
  } cases[] = {
      {"memory BAR", 1 << 0, 0, PCI_COMMAND_MEMORY},
      {"I/O BAR", 1 << 1, 0, PCI_COMMAND_IO},
      {"both", 3, 0, PCI_COMMAND_MEMORY | PCI_COMMAND_IO},
      {"the ROM without its enable bit", 1 << PCI_ROM_RESOURCE, 0, 0},
      {"an empty BAR", 1 << 2, 0, 0},
  };
  for (auto& c : cases) {
    f.set(0x04, 0, 2, 0x0547);
    if (!KEXPECT_EQ(pci_enable_resources(d, c.mask), c.ret)) printk("case: %s\n", c.what);
    if (!KEXPECT_EQ(word(f, 0x04), c.cmd)) printk("case: %s\n", c.what);
  }
  // A BAR that is not placed stops everything.
  f.set(0x04, 0, 2, 0x0547);
  resource* parent = d->resource[1].parent;
  release_resource(&d->resource[1]);
  KEXPECT_EQ(pci_enable_resources(d, 3), -EINVAL);
  KEXPECT_EQ(word(f, 0x04), 0);
  KEXPECT_EQ(request_resource(parent, &d->resource[1]), 0);
}

KTEST(pci_enable, bridge_windows_closed_and_cardbus_alignment) {
  // A bridge named in the resource alignment list has its windows closed
  // as it is added, ready to be sized again.
  fake_host host;
  fake_function& br = host.add(0, 1);
  br.bridge(0x104c, 0xac23, 0x06040000, 1);
  br.set(PCI_MEMORY_BASE, 0x40104000, 4, 0xfff0fff0);
  char list[32];
  snprintf(list, sizeof list, "%04x:00:01.0", host.ctrl.index);
  pci_set_resource_alignment_param(list, strlen(list));
  u64 mark = ktest::log_mark();
  KASSERT(host.scan_only());
  pci_set_resource_alignment_param("", 0);
  KEXPECT(strstr(ktest::log_since(mark), "disabling bridge mem windows") != nullptr);
  KEXPECT_EQ(br.dword(PCI_MEMORY_BASE), 0x0000fff0u);
  KEXPECT_EQ(br.dword(PCI_PREF_MEMORY_BASE), 0x0000fff0u);
  KEXPECT_EQ(br.dword(PCI_PREF_BASE_UPPER32), 0xffffffffu);
  KEXPECT_EQ(br.dword(PCI_PREF_LIMIT_UPPER32), 0u);

  resource io = {0, 0, "io", IORESOURCE_IO, nullptr, nullptr, nullptr};
  resource mem = {0, 0, "mem", IORESOURCE_MEM | IORESOURCE_PREFETCH, nullptr, nullptr, nullptr};
  resource irq = {0, 0, "irq", IORESOURCE_IRQ, nullptr, nullptr, nullptr};
  KEXPECT_EQ(pci_cardbus_resource_alignment(&io), pci_cardbus_io_size);
  KEXPECT_EQ(pci_cardbus_resource_alignment(&mem), pci_cardbus_mem_size);
  KEXPECT_EQ(pci_cardbus_resource_alignment(&irq), 0u);
}

struct managed_log {
  bool pin, intx_off;
  int bars;  // mask of BARs claimed in probe
} mlog;

int managed_probe(pci_dev* dev, const pci_device_id*) {
  int rc = pcim_enable_device(dev);
  if (rc) return rc;
  if (mlog.intx_off) {
    pci_intx(dev, 0);
    pci_intx(dev, 1);  // the state before the first change is what comes back
    pci_intx(dev, 0);
  }
  if (mlog.bars && pci_request_selected_regions(dev, mlog.bars, "managed")) return -EBUSY;
  if (mlog.pin) pcim_pin_device(dev);
  return 0;
}

const pci_device_id managed_ids[] = {{0x1111, 0x7777, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {}};
pci_driver managed_driver = {.name = "pci_managed_test", .id_table = managed_ids, .probe = managed_probe};

KTEST(pci_enable, managed_record_undoes_claims_intx_and_enable) {
  struct {
    const char* what;
    managed_log log;
    int count_after;  // the enable count after the driver is gone
  } cases[] = {
      {"enable only", {false, false, 0}, 0},
      {"INTx changed and BARs claimed", {false, true, 3}, 0},
      {"pinned: stays enabled", {true, true, 1}, 1},
  };
  for (auto& c : cases) {
    fake_host host;
    fake_function& f = host.add(0, 1);
    f.ids(0x1111, 0x7777, 0x02000000);
    f.bar(0, 0x1000, 0);
    f.bar(1, 0x100, 1);
    KASSERT(host.scan());
    mlog = c.log;
    KASSERT(pci_register_driver(&managed_driver) == 0);
    pci_dev* d = host.dev(1);
    if (!KEXPECT(d->driver == &managed_driver)) printk("case: %s\n", c.what);
    KEXPECT_EQ(atomic_read(&d->enable_count), 1);
    KEXPECT_EQ(pcim_enable_device(d), 0);  // a second managed enable counts nothing
    KEXPECT_EQ(atomic_read(&d->enable_count), 1);
    if (c.log.intx_off) KEXPECT_EQ(word(f, 0x04) & PCI_COMMAND_INTX_DISABLE, PCI_COMMAND_INTX_DISABLE);
    pci_unregister_driver(&managed_driver);
    if (!KEXPECT_EQ(atomic_read(&d->enable_count), c.count_after)) printk("case: %s\n", c.what);
    if (!KEXPECT_EQ(word(f, 0x04) & PCI_COMMAND_INTX_DISABLE, 0u)) printk("case: %s\n", c.what);
    // Whatever was claimed is free again.
    KEXPECT_EQ(pci_request_regions(d, "after"), 0);
    pci_release_regions(d);
    if (c.count_after) pci_disable_device(d);
  }
}

KTEST(pci_driver, driver_of_a_function_compat_for_claimed_resources) {
  fake_host host;
  fake_function& f = host.add(0, 1);
  f.ids(0x1111, 0x2222, 0x02000000);
  f.bar(0, 0x1000, 0);
  KASSERT(host.scan());
  pci_dev* d = host.dev(1);
  KEXPECT(pci_dev_driver(d) == nullptr);
  KEXPECT_EQ(pci_request_region(d, 0, "someone"), 0);
  // The claim marks the function's resource busy.
  d->resource[0].flags |= IORESOURCE_BUSY;
  KEXPECT(pci_dev_driver(d) == &pci_compat_driver);
  KEXPECT_EQ(strcmp(pci_dev_driver(d)->name, "compat"), 0);
  d->resource[0].flags &= ~IORESOURCE_BUSY;
  pci_release_region(d, 0);
  pci_driver drv = {.name = "bound"};
  d->driver = &drv;
  KEXPECT(pci_dev_driver(d) == &drv);
  d->driver = nullptr;
}

KTEST(pci_enable, lost_interrupt_reasons) {
  fake_host host;
  host.add(0, 1).ids(0x1111, 0x2222, 0x02000000);  // on the root bus: no bridge to name
  KASSERT(host.scan_only());
  pci_dev* d = host.dev(1);
  struct {
    bool msi, msix;
    int reason;
    const char* text;
  } cases[] = {
      {true, true, PCI_LOST_IRQ_DISABLE_MSIX, "MSIX routing failure"},
      {true, false, PCI_LOST_IRQ_DISABLE_MSI, "MSI routing failure"},
      {false, false, PCI_LOST_IRQ_NO_INFORMATION, "unknown cause (not MSI or ACPI)"},
  };
  for (auto& c : cases) {
    d->msi_enabled = c.msi;
    d->msix_enabled = c.msix;
    u64 mark = ktest::log_mark();
    KEXPECT_EQ(pci_lost_interrupt(d), c.reason);
    KEXPECT(strstr(ktest::log_since(mark), c.text) != nullptr);
  }
  d->msi_enabled = d->msix_enabled = 0;
}

// ---- Power ------------------------------------------------------------------------------

KTEST(pci_pm, run_time_suspend_and_power_up) {
  fake_host host;
  fake_function& f = host.add(0, 1);
  f.ids(0x1111, 0x2222, 0x02000000);
  int last = 0;
  f.cap(0x40, PCI_CAP_ID_PM, last);
  f.set(0x42, 0x0003, 2);
  f.set(0x44, 0, 2, 0x0103);
  KASSERT(host.scan_only());
  pci_dev* d = host.dev(1);
  int rc = -1;
  KASSERT(ktest::pci_sleeping([&] {
    pci_set_power_state(d, 0);
    rc = pci_finish_runtime_suspend(d);
  }));
  KEXPECT_EQ(rc, 0);
  KEXPECT_EQ(d->power_state, 3);
  KEXPECT_EQ(d->runtime_d3cold, 0u);
  KASSERT(ktest::pci_sleeping([&] { rc = pci_power_up(d); }));
  KEXPECT_EQ(rc, 0);
  KEXPECT_EQ(d->power_state, 0);
  KEXPECT_EQ(f.cfg[0x44] & 3, 0);

  // Back from D3cold the function gets its delay before anything else.
  d->power_state = 4;
  d->runtime_d3cold = 1;
  u64 before = 0, after = 0;
  KASSERT(ktest::pci_sleeping([&] {
    before = jiffies_64;
    rc = pci_set_power_state(d, 0);
    after = jiffies_64;
  }));
  KEXPECT(after - before >= d->d3cold_delay);
  d->runtime_d3cold = 0;

  int state = 2;
  KEXPECT_EQ(__pci_dev_set_current_state(d, &state), 0);
  KEXPECT_EQ(d->power_state, 2);
  KEXPECT_EQ(pci_wakeup(d, nullptr), 0);
}

// ---- ROM and VPD ----------------------------------------------------------------------

KTEST(pci_rom, copies_and_platform_images) {
  fake_host host;
  host.add(0, 1).ids(0x1111, 0x2222, 0x03000000);
  KASSERT(host.scan_only());
  pci_dev* d = host.dev(1);
  size_t size = 0;
  KEXPECT(pci_platform_rom(d, &size) == nullptr);
  d->rom = 0x00100000;
  d->rom_len = 0x8000;
  KEXPECT(pci_platform_rom(d, &size) == static_cast<void __iomem*>(__va(0x00100000)));
  KEXPECT_EQ(size, 0x8000u);
  d->rom = d->rom_len = 0;

  // A kmalloc'd copy is handed out as it is and freed with the function.
  resource* r = &d->resource[PCI_ROM_RESOURCE];
  resource saved = *r;
  auto* copy = static_cast<u8*>(kzalloc(0x200, GFP_KERNEL));
  KASSERT(copy);
  r->start = to_kaddr(copy);
  r->end = r->start + 0x1ff;
  r->flags = IORESOURCE_MEM | IORESOURCE_ROM_COPY;
  KEXPECT(pci_map_rom(d, &size) == static_cast<void __iomem*>(copy));
  KEXPECT_EQ(size, 0x200u);
  pci_unmap_rom(d, copy);
  pci_cleanup_rom(d);
  KEXPECT_EQ(r->flags & IORESOURCE_ROM_COPY, 0u);
  KEXPECT_EQ(r->start, 0u);
  pci_cleanup_rom(d);  // nothing left to free
  *r = saved;
}

KTEST(pci_vpd, tag_and_keyword_searches) {
  // An identifier string, a read-only resource with two fields, the end
  // tag, then a read-write resource that only follows the end.
  const u8 vpd[] = {
      0x82, 0x03, 0x00, 'A', 'B', 'C',                             // 0: identifier, 3 bytes
      0x90, 0x0b, 0x00, 'P', 'N', 0x02, '1', '2', 'S', 'N', 0x03,  // 6: read-only: PN, SN
      'x', 'y', 'z',                                               //
      0x79, 0x00,                                                  // 20: end (small, length 1)
      0x91, 0x00, 0x00,                                            // 22: after the end
  };
  const unsigned len = sizeof(vpd);
  struct {
    const char* what;
    int got, want;
  } cases[] = {
      {"identifier", pci_vpd_find_tag(vpd, 0, len, PCI_VPD_LRDT_ID_STRING), 0},
      {"read-only", pci_vpd_find_tag(vpd, 0, len, PCI_VPD_LRDT_RO_DATA), 6},
      {"the end tag itself, length bits masked", pci_vpd_find_tag(vpd, 0, len, PCI_VPD_SRDT_END), 20},
      {"read-write after the end", pci_vpd_find_tag(vpd, 0, len, PCI_VPD_LRDT_RW_DATA), -ENOENT},
      {"a large header cut by len", pci_vpd_find_tag(vpd, 0, 8, PCI_VPD_LRDT_RO_DATA), -ENOENT},
      {"PN", pci_vpd_find_info_keyword(vpd, 9, 11, "PN"), 9},
      {"SN", pci_vpd_find_info_keyword(vpd, 9, 11, "SN"), 14},
      {"SN header past the end", pci_vpd_find_info_keyword(vpd, 9, 7, "SN"), -ENOENT},
      {"absent keyword", pci_vpd_find_info_keyword(vpd, 9, 11, "EC"), -ENOENT},
  };
  for (auto& c : cases)
    if (!KEXPECT_EQ(c.got, c.want)) printk("case: %s\n", c.what);
}

}  // namespace
}  // namespace zelvo
