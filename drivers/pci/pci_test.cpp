// The PCI core on a software host bridge: configuration access, the scan
// with its BAR sizing, capabilities, driver binding, enabling, power
// states, resets, VPD, the ROM and the boot options.
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/pci.h>
#include <zelvo/string.h>

#include "ktest_pci.h"
#include "vpd.h"

namespace zelvo {
namespace {

using ktest::fake_function;
using ktest::fake_host;

int refs(pci_dev* d) { return atomic_read(&d->dev.kobj.kref.refcount); }

KTEST(pci_access, alignment_and_host_refusals) {
  fake_host host;
  host.add(0, 1).ids(0x1234, 0x5678, 0x02000001);
  KASSERT(host.scan());
  pci_dev* d = host.dev(1);
  KASSERT(d);
  u16 w = 0xabcd;
  KEXPECT_EQ(pci_bus_read_config_word(host.root, d->devfn, 3, &w), PCIBIOS_BAD_REGISTER_NUMBER);
  KEXPECT_EQ(w, 0xabcd);  // untouched
  u32 l = 0x1111;
  KEXPECT_EQ(pci_bus_read_config_dword(host.root, d->devfn, 6, &l), PCIBIOS_BAD_REGISTER_NUMBER);
  KEXPECT_EQ(l, 0x1111u);
  u8 b = 0;
  KEXPECT_EQ(pci_bus_read_config_byte(host.root, d->devfn, 3, &b), 0);
  KEXPECT_EQ(b, 0x56);
  // A function the host does not serve: its code and 0, or -EINVAL and all ones.
  KEXPECT_EQ(pci_bus_read_config_dword(host.root, PCI_DEVFN(9, 0), 0, &l), PCIBIOS_DEVICE_NOT_FOUND);
  KEXPECT_EQ(l, 0u);
  u32 saved = d->devfn;
  d->devfn = PCI_DEVFN(9, 0);
  KEXPECT_EQ(pci_user_read_config_dword(d, 0, &l), -EINVAL);
  KEXPECT_EQ(l, 0xffffffffu);
  KEXPECT_EQ(pci_user_read_config_word(d, 1, &w), -EINVAL);
  d->devfn = saved;
  KEXPECT(pci_cfg_access_trylock(d));
  KEXPECT(!pci_cfg_access_trylock(d));
  pci_cfg_access_unlock(d);
}

KTEST(pci_scan, bars_headers_and_retries) {
  fake_host host;
  fake_function& nic = host.add(0, 2);
  nic.ids(0x1111, 0x2222, 0x02000000);
  nic.bar(0, 0x1000, 0);                 // 32-bit memory
  nic.bar(1, 0x100000, 0x0c, true);      // 64-bit prefetchable, takes BAR 2 too
  nic.bar(3, 0x20, 1);                   // I/O
  nic.set(0x20, 0, 4);                   // BAR 4 reads back 0: absent
  nic.rom(0x4000);
  fake_function& high = host.add(0, 3);
  high.ids(0x1111, 0x3333, 0x02000000);
  high.bar(0, 0x1000, 0x04, true);
  high.set(0x14, 1, 4, 0xffffffff);      // programmed above 4 GB
  fake_function& lying = host.add(0, 4);
  lying.ids(0x1111, 0x4444, 0x06040000);  // a bridge class in a normal header
  lying.bar(0, 0x1000, 0);
  fake_function& slow = host.add(0, 5);
  slow.ids(0x1111, 0x5555, 0x01010f00);  // IDE in native mode on both channels
  slow.retries = 3;
  fake_function& ide = host.add(0, 6);
  ide.ids(0x1111, 0x6666, 0x01018000);    // IDE in legacy mode on both channels
  u64 mark = ktest::log_mark();
  // The retry answers make the scan sleep 1, 2 and 4 ms.
  u32 start = jiffies;
  KASSERT(ktest::pci_sleeping([&] { host.scan(); }));
  KASSERT(host.root);
  KEXPECT(jiffies - start >= 7);

  pci_dev* d = host.dev(2);
  KASSERT(d);
  KEXPECT_EQ(pci_resource_len(d, 0), 0x1000u);
  KEXPECT_EQ(pci_resource_len(d, 1), 0x100000u);
  KEXPECT(d->resource[1].flags & IORESOURCE_MEM_64);
  KEXPECT(d->resource[1].flags & IORESOURCE_PREFETCH);
  KEXPECT_EQ(d->resource[2].flags, 0u);  // the upper half was skipped
  KEXPECT_EQ(pci_resource_flags(d, 3) & IORESOURCE_IO, u32{IORESOURCE_IO});
  KEXPECT_EQ(d->resource[4].flags, 0u);
  KEXPECT_EQ(pci_resource_len(d, PCI_ROM_RESOURCE), 0x4000u);
  // Placed in the windows, and the BARs hold the places.
  KEXPECT_EQ(nic.dword(0x10) & ~0xfu, d->resource[0].start);
  KEXPECT_EQ(nic.dword(0x1c) & ~3u, d->resource[3].start);

  pci_dev* h = host.dev(3);
  KASSERT(h);
  // Switched off above 4 GB, then placed again below.
  KEXPECT_EQ(high.dword(0x14), 0u);
  KEXPECT_EQ(pci_resource_len(h, 0), 0x1000u);
  KEXPECT_EQ(high.dword(0x10) & ~0xfu, h->resource[0].start);

  pci_dev* l = host.dev(4);
  KASSERT(l);
  KEXPECT_EQ(l->class_, 0u);
  KEXPECT_EQ(l->resource[0].flags, 0u);  // not read
  KEXPECT(strstr(ktest::log_since(mark), "ignoring class 0x060400 (doesn't match header type 00)"));

  pci_dev* s = host.dev(5);
  KASSERT(s);
  KEXPECT_EQ(s->device, 0x5555);
  KEXPECT_EQ(s->resource[0].flags, 0u);
  pci_dev* i = host.dev(6);
  KASSERT(i);
  KEXPECT_EQ(i->resource[0].start, 0x1f0u);
  KEXPECT_EQ(i->resource[1].start, 0x3f6u);
  KEXPECT_EQ(i->resource[2].start, 0x170u);
  KEXPECT_EQ(i->resource[3].end, 0x376u);
  KEXPECT_EQ(i->resource[0].flags, u32{IORESOURCE_IO | IORESOURCE_FIXED});
  // A known devfn is not found twice.
  KEXPECT_EQ(pci_scan_slot(host.root, PCI_DEVFN(2, 0)), 0);
}

KTEST(pci_scan, capability_lists) {
  fake_host host;
  fake_function& f = host.add(0, 1);
  f.ids(0x1111, 0x2222, 0x02000000);
  int last = 0;
  f.cap(0x40, PCI_CAP_ID_PM, last);
  f.cap(0x48, PCI_CAP_ID_MSI, last);
  f.cap(0x60, PCI_CAP_ID_EXP, last);
  fake_function& loop = host.add(0, 2);
  loop.ids(0x1111, 0x3333, 0x02000000);
  last = 0;
  loop.cap(0x40, PCI_CAP_ID_PM, last);
  loop.cap(0x50, PCI_CAP_ID_MSI, last);
  loop.cfg[0x51] = 0x40;  // points back at the first
  KASSERT(host.scan());
  pci_dev* d = host.dev(1);
  KEXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_EXP), 0x60);
  KEXPECT_EQ(pci_find_next_capability(d, 0x40, PCI_CAP_ID_MSI), 0x48);
  KEXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_VPD), 0);
  KEXPECT_EQ(d->pcie_cap, 0x60);
  pci_dev* l = host.dev(2);
  int before = loop.reads;
  KEXPECT_EQ(pci_find_capability(l, PCI_CAP_ID_VPD), 0);  // ends
  KEXPECT(loop.reads - before < 200);
}

// ---- Driver binding ------------------------------------------------------------------

struct probe_log {
  int probes, removes, shutdowns;
  int result;
  const pci_device_id* last_id;
} plog;

int test_probe(pci_dev*, const pci_device_id* id) {
  ++plog.probes;
  plog.last_id = id;
  return plog.result;
}
void test_remove(pci_dev*) { ++plog.removes; }
void test_shutdown(pci_dev*) { ++plog.shutdowns; }

const pci_device_id test_ids[] = {
    {0xffff, 0x2222, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 7},  // 0xffff is a vendor, not a wildcard
    {0x1111, 0x3333, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 9},
    {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x0c0310, 0xffffff, 11},  // by class only
    {},
};

pci_driver test_driver = {
    .name = "pci_test_driver",
    .id_table = test_ids,
    .probe = test_probe,
    .remove = test_remove,
    .shutdown = test_shutdown,
};

long write_driver_attr(const char* name, const char* text) {
  for (driver_attribute* a = pci_bus_type.drv_attrs; a->attr.name; ++a)
    if (!strcmp(a->attr.name, name)) return a->store(&test_driver.driver, text, strlen(text));
  return -ENOENT;
}

KTEST(pci_driver, id_tables_dynamic_ids_and_binding) {
  fake_host host;
  host.add(0, 1).ids(0x1111, 0x2222, 0x02000000);
  host.add(0, 2).ids(0x1111, 0x3333, 0x02000000);
  host.add(0, 3).ids(0x4444, 0x5555, 0x0c031000);
  KASSERT(host.scan());
  plog = {};
  KEXPECT_EQ(pci_register_driver(&test_driver), 0);
  pci_dev* a = host.dev(1);
  pci_dev* b = host.dev(2);
  pci_dev* c = host.dev(3);
  KEXPECT(a->driver == nullptr);  // 0xffff matched nothing
  KEXPECT(b->driver == &test_driver);
  KEXPECT(c->driver == &test_driver);
  KEXPECT_EQ(plog.probes, 2);

  // new_id: one field is too few; an unknown driver_data is refused.
  KEXPECT_EQ(write_driver_attr("new_id", "1111"), -EINVAL);
  KEXPECT_EQ(write_driver_attr("new_id", "1111 2222 ffffffff ffffffff 0 0 5"), -EINVAL);
  KEXPECT_EQ(write_driver_attr("new_id", "zz yy"), -EINVAL);
  KEXPECT_EQ(write_driver_attr("new_id", "1111 2222 ffffffff ffffffff 0 0 9"), 33);
  KEXPECT(a->driver == &test_driver);  // bound at once
  KEXPECT_EQ(plog.last_id->vendor, 0x1111u);
  KEXPECT_EQ(plog.last_id->subvendor, PCI_ANY_ID);
  // remove_id: only dynamic ids, by exact IDs.
  KEXPECT_EQ(write_driver_attr("remove_id", "1111 3333"), -ENODEV);
  KEXPECT_EQ(write_driver_attr("remove_id", "1111 2222"), 9);
  KEXPECT_EQ(write_driver_attr("remove_id", "1111 2222"), -ENODEV);
  KEXPECT(a->driver == &test_driver);  // stays bound

  // Unbinding calls remove and forgets D0.
  a->power_state = 0;
  KEXPECT(a->dev.driver == &test_driver.driver);
  device_release_driver(&a->dev);
  KEXPECT_EQ(plog.removes, 1);
  KEXPECT(a->driver == nullptr);
  KEXPECT_EQ(a->power_state, 5);

  // Shutdown clears bus mastering of powered functions only.
  pci_set_master(b);
  b->power_state = 0;
  pci_set_master(c);
  c->power_state = 4;
  pci_bus_type.shutdown(&b->dev);
  pci_bus_type.shutdown(&c->dev);
  u16 cmd_b = 0, cmd_c = 0;
  pci_read_config_word(b, PCI_COMMAND, &cmd_b);
  pci_read_config_word(c, PCI_COMMAND, &cmd_c);
  KEXPECT_EQ(cmd_b & PCI_COMMAND_MASTER, 0u);
  KEXPECT_EQ(cmd_c & PCI_COMMAND_MASTER, PCI_COMMAND_MASTER);
  KEXPECT_EQ(plog.shutdowns, 2);

  // A probe returning 1 binds in the core's view without a PCI driver.
  device_release_driver(&b->dev);
  plog.result = 1;
  int removes = plog.removes;
  KEXPECT_EQ(device_attach(&b->dev), 1);
  KEXPECT(b->dev.driver == &test_driver.driver);
  KEXPECT(b->driver == nullptr);
  device_release_driver(&b->dev);
  KEXPECT_EQ(plog.removes, removes);  // the driver's remove is not called
  plog.result = 0;

  // Searches leave the reference counts as they were.
  int ra = refs(a), rb = refs(b), rc = refs(c);
  int seen = 0;
  for (pci_dev* d = nullptr; (d = pci_get_device(0x1111, PCI_ANY_ID, d));) ++seen;
  KEXPECT(seen >= 2);
  KEXPECT_EQ(refs(a), ra);
  KEXPECT_EQ(refs(b), rb);
  KEXPECT_EQ(refs(c), rc);
  pci_unregister_driver(&test_driver);
  KEXPECT(c->driver == nullptr);
}

// ---- Enabling and power -----------------------------------------------------------

KTEST(pci_enable, nesting_collisions_and_power_states) {
  fake_host host;
  fake_function& f = host.add(0, 1);
  f.ids(0x1111, 0x2222, 0x02000000);
  f.bar(0, 0x1000, 0);
  f.bar(1, 0x20, 1);
  int last = 0;
  f.cap(0x40, PCI_CAP_ID_PM, last);
  f.set(0x42, 0x0203, 2);          // version 3, D1 only
  f.set(0x44, 0, 2, 0x0103);
  KASSERT(host.scan());
  pci_dev* d = host.dev(1);
  KEXPECT_EQ(d->pm_cap, 0x40);
  KEXPECT_EQ(d->d1_support, 1u);
  KEXPECT_EQ(d->d2_support, 0u);
  KEXPECT_EQ(pci_enable_device(d), 0);
  KEXPECT_EQ(pci_enable_device(d), 0);
  u16 cmd = 0;
  pci_read_config_word(d, PCI_COMMAND, &cmd);
  KEXPECT_EQ(cmd & 3, 3);
  pci_set_master(d);
  pci_disable_device(d);
  pci_read_config_word(d, PCI_COMMAND, &cmd);
  KEXPECT_EQ(cmd & PCI_COMMAND_MASTER, PCI_COMMAND_MASTER);  // still enabled once
  pci_disable_device(d);
  pci_read_config_word(d, PCI_COMMAND, &cmd);
  KEXPECT_EQ(cmd & PCI_COMMAND_MASTER, 0u);
  KEXPECT_EQ(cmd & 3, 3);  // decoding stays on

  struct {
    int to;
    int result;
    int after;
  } steps[] = {
      {1, 0, 1}, {2, -EIO, 1}, {3, 0, 3}, {1, -EINVAL, 3}, {0, 0, 0},
  };
  KASSERT(ktest::pci_sleeping([&] {
    for (auto& s : steps) {
      KEXPECT_EQ(pci_raw_set_power_state(d, s.to), s.result);
      KEXPECT_EQ(d->power_state, s.after);
    }
  }));

  // A BAR that never got a place keeps the function from being enabled.
  d->resource[0].start = 0;
  KEXPECT_EQ(pci_enable_device(d), -EINVAL);
  KEXPECT_EQ(atomic_read(&d->enable_count), 0);
}

KTEST(pci_reset, flr_and_pm_reset_restore_the_header) {
  fake_host host;
  fake_function& e = host.add(0, 1);
  e.ids(0x1111, 0x2222, 0x02000000);
  e.bar(0, 0x1000, 0);
  int last = 0;
  e.cap(0x40, PCI_CAP_ID_EXP, last);
  e.set(0x42, 0x0002, 2);
  e.set(0x44, 1u << 28, 4);
  e.set(0x48, 0, 2, 0xffff);
  fake_function& n = host.add(0, 2);
  n.ids(0x1111, 0x3333, 0x02000000);
  last = 0;
  n.cap(0x40, PCI_CAP_ID_PM, last);
  n.set(0x42, 0x0003, 2);
  n.set(0x44, 0x0008, 2, 0x0103);  // no soft reset: no PM reset either
  KASSERT(host.scan());
  pci_dev* d = host.dev(1);
  KEXPECT_EQ(pci_probe_reset_function(d), 0);
  u32 bar = e.dword(0x10);
  int rc = -1;
  KASSERT(ktest::pci_sleeping([&] { rc = pci_reset_function(d); }));
  KEXPECT_EQ(rc, 0);
  KEXPECT_EQ(e.dword(0x10), bar);
  KEXPECT_EQ(pci_probe_reset_function(host.dev(2)), -ENOTTY);
}

// The advanced-features FLR comes after the PCI Express one and before the
// D3hot reset, and only when the function reports pending transactions
// too; a transaction that never ends delays it by 700 ms and is reported.
KTEST(pci_reset, advanced_features_flr_in_its_place) {
  struct {
    const char* name;
    u8 af_cap;     // 0: no advanced-features capability
    bool pcie_flr;
    bool stuck;    // transactions pending for ever
    int rc;
    bool af_used;
  } cases[] = {
      {"af flr", 0x03, false, false, 0, true},
      {"af flr without pending reporting", 0x02, false, false, 0, false},  // PM reset instead
      {"pcie flr first", 0x03, true, false, 0, false},
      {"af flr with a stuck transaction", 0x03, false, true, 0, true},
  };
  for (auto& c : cases) {
    fake_host host;
    fake_function& f = host.add(0, 1);
    f.ids(0x1111, 0x2222, 0x02000000);
    f.bar(0, 0x1000, 0);
    int last = 0;
    f.cap(0x40, PCI_CAP_ID_PM, last);
    f.set(0x42, 0x0003, 2);
    f.set(0x44, 0, 2, 0x0103);
    f.cap(0x50, PCI_CAP_ID_AF, last);
    f.set(0x51, 0x0600, 2);
    f.set(0x53, c.af_cap, 1);
    f.set(0x54, 0, 1, 0x01);
    f.set(0x55, c.stuck ? 1 : 0, 1);
    if (c.pcie_flr) {
      f.cap(0x60, PCI_CAP_ID_EXP, last);
      f.set(0x62, 0x0002, 2);
      f.set(0x64, 1u << 28, 4);
      f.set(0x68, 0, 2, 0xffff);
    }
    KASSERT(host.scan());
    pci_dev* d = host.dev(1);
    KASSERT(d);
    u32 bar = f.dword(0x10);
    u64 mark = ktest::log_mark();
    u64 start = jiffies_64;
    int rc = -1;
    KASSERT(ktest::pci_sleeping([&] { rc = pci_reset_function(d); }));
    bool ok = KEXPECT_EQ(rc, c.rc);
    ok &= KEXPECT_EQ(f.cfg[0x54] == 1, c.af_used);
    ok &= KEXPECT_EQ(f.dword(0x10), bar);
    ok &= KEXPECT_EQ(strstr(ktest::log_since(mark), "transaction is not cleared") != nullptr, c.stuck);
    if (c.stuck) ok &= KEXPECT(jiffies_64 - start >= msecs_to_jiffies(800));
    if (!ok) printk("case: %s\n", c.name);
  }
}

// ---- VPD -------------------------------------------------------------------------

KTEST(pci_vpd, reads_writes_and_a_function_that_never_answers) {
  fake_host host;
  fake_function& f = host.add(0, 1);
  f.ids(0x1111, 0x2222, 0x02000000);
  int last = 0;
  f.cap(0x40, PCI_CAP_ID_VPD, last);
  f.set(0x42, 0, 2, 0xffff);
  f.set(0x44, 0x44332211, 4, 0xffffffff);
  KASSERT(host.scan());
  pci_dev* d = host.dev(1);
  KASSERT(d->vpd);
  u8 buf[4] = {};
  // The flag never flips: -145 once 52 ticks have passed (each poll of the
  // slow function takes one), and the next call waits again first.
  f.ticks_per_read = 1;
  u64 mark = ktest::log_mark();
  u32 start = jiffies;
  ssize_t got = 0;
  KASSERT(ktest::pci_sleeping([&] { got = pci_read_vpd(d, 5, 3, buf); }));
  KEXPECT_EQ(got, -ETIMEDOUT);
  KEXPECT(jiffies - start >= 52);
  KEXPECT(reinterpret_cast<pci_vpd_pci22*>(d->vpd)->busy);
  KEXPECT(strstr(ktest::log_since(mark), "vpd r/w failed.  This is likely a firmware bug on this device."));
  int polls = f.reads;
  KASSERT(ktest::pci_sleeping([&] { got = pci_read_vpd(d, 0, 4, buf); }));
  KEXPECT_EQ(got, -ETIMEDOUT);
  KEXPECT(f.reads - polls >= 52);
  f.ticks_per_read = 0;
  KEXPECT_EQ(pci_write_vpd(d, 2, 4, buf), -EINVAL);
  KEXPECT_EQ(pci_read_vpd(d, 0x8000, 1, buf), -EINVAL);
  KEXPECT_EQ(pci_read_vpd(d, -1, 1, buf), -EINVAL);
  KEXPECT_EQ(pci_vpd_truncate(d, 0x9000), -EINVAL);
  KEXPECT_EQ(pci_vpd_truncate(d, 64), 0);
  KEXPECT_EQ(pci_read_vpd(d, 62, 4, buf), -EINVAL);
}

// ---- Quirks ----------------------------------------------------------------------

KTEST(pci_quirks, rows_that_act_on_configuration_space) {
  fake_host host;
  struct {
    u16 vendor, device;
    u32 class_rev;
    u16 ss_vendor, ss_device;
    u32 func;
  } funcs[] = {
      {0x9710, 0x9835, 0x07000200, 0x1000, 0x0012, 0},  // 1 parallel, 2 serial
      {0x9710, 0x9835, 0x07000200, 0x1014, 0x0299, 0},  // the one that is left alone
      {0x9710, 0x9865, 0x07000200, 0x1000, 0x0012, 0},  // not a listed device
      {0x197b, 0x2363, 0x01018500, 0, 0, 0},
      {0x197b, 0x2363, 0x01018500, 0, 0, 1},            // function 1: nothing
      {0x1b7e, 0x0001, 0x06000000, 0, 0, 0},            // a host bridge
      {0x15b3, 0x5a46, 0x0c060000, 0, 0, 0},
  };
  u32 slot = 1;
  for (auto& f : funcs) {
    fake_function& ff = host.add(0, f.func ? slot - 1 : slot++, f.func);
    ff.ids(f.vendor, f.device, f.class_rev, f.func || f.device == 0x2363 ? 0x80 : 0);
    ff.set(0x2c, f.ss_vendor | f.ss_device << 16, 4);
    ff.set(0x40, 0xffffffff, 4, 0xffffffff);
    ff.set(0x80, 0xffffffff, 4, 0xffffffff);
    ff.bar(0, 0x1000, 0);
  }
  KASSERT(host.scan());
  KEXPECT_EQ(host.dev(1)->class_, 0x078002u);
  KEXPECT_EQ(host.dev(2)->class_, 0x070002u);
  KEXPECT_EQ(host.dev(3)->class_, 0x070002u);
  KEXPECT_EQ(host.fn[3].dword(0x40), 0xffffffffu & ~0x00CFF302u | 0x00C2A1B3u);
  KEXPECT_EQ(host.fn[3].dword(0x80), 0xffffffffu & ~(1u << 24));
  KEXPECT_EQ(host.fn[4].dword(0x40), 0xffffffffu);
  pci_dev* bridge = host.dev(5);
  KEXPECT_EQ(bridge->mmio_always_on, 1u);
  KEXPECT_EQ(host.dev(4)->mmio_always_on, 0u);
  // The final pass waits for the start-up functions to be found.
  pci_dev* ib = host.dev(6);
  pci_apply_final_quirks();
  KEXPECT_EQ(ib->broken_parity, 1u);
  KEXPECT_EQ(host.dev(1)->broken_parity, 0u);
}

// ---- Options ---------------------------------------------------------------------

KTEST(pci_options, keywords_and_resource_alignment) {
  u64 mark = ktest::log_mark();
  char opts[] = "noari,bogus,hpmemsize=8M,pcie_bus_safe";
  bool ari = pcie_ari_disabled;
  int bus_config = pcie_bus_config;
  u32 hp = pci_hotplug_mem_size;
  pci_setup(opts);
  KEXPECT(pcie_ari_disabled);
  KEXPECT_EQ(pcie_bus_config, 1);
  KEXPECT_EQ(pci_hotplug_mem_size, 8u << 20);
  KEXPECT(strstr(ktest::log_since(mark), "PCI: Unknown option `bogus'"));
  pcie_ari_disabled = ari;
  pcie_bus_config = bus_config;
  pci_hotplug_mem_size = hp;

  fake_host host;
  host.add(0, 1).ids(0x1111, 0x2222, 0x02000000);
  host.add(0, 2).ids(0x1111, 0x3333, 0x02000000);
  host.fn[1].bar(0, 0x100, 0);
  KASSERT(host.scan());
  char list[96];
  struct {
    const char* text;
    u32 dev1, dev2;
  } cases[] = {
      {"12@%04x:00:01.0;00:02.0", 4096, 0},  // dev2 is in another domain
      {"%04x:00:02.0", 0, 4096},
      {"40@%04x:00:01.0", 0, 0},              // no shift past the word
      {"zz;%04x:00:01.0", 0, 0},
      {"", 0, 0},
  };
  for (auto& c : cases) {
    snprintf(list, sizeof list, c.text, host.ctrl.index);
    pci_set_resource_alignment_param(list, strlen(list));
    KEXPECT_EQ(pci_specified_resource_alignment(host.dev(1)), c.dev1);
    KEXPECT_EQ(pci_specified_resource_alignment(host.dev(2)), c.dev2);
  }
  char big[5000];
  memset(big, 'x', sizeof big);
  KEXPECT_EQ(pci_set_resource_alignment_param(big, sizeof big), 4095u);
  pci_set_resource_alignment_param("", 0);
}

}  // namespace
}  // namespace zelvo
