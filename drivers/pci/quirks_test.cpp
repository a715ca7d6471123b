// The quirk tables on the software host bridge: each case builds the
// functions a quirk looks at (IDs, class, revision, registers), lets the
// scan or a pass run and checks the registers, record fields, claimed
// regions and log lines that result. One table per pass.
#include <zelvo/ioport.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/pci.h>
#include <zelvo/pci_ids.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "ktest_pci.h"
#include "quirks.h"

namespace zelvo {
namespace {

using ktest::fake_function;
using ktest::fake_host;

struct reg {
  u16 at = 0;
  u32 value = 0;
  u8 size = 0;  // 0: unused
};

// A function: IDs, class and revision (class_rev as the dword at 0x08),
// subsystem IDs (device << 16 | vendor), header type, slot, the index of
// the bridge it sits behind (-1: the root bus) and registers that start
// with a value and take writes.
struct fn_desc {
  u16 vendor = 0, device = 0;
  u32 class_rev = 0;
  u32 subsys = 0;
  u8 header = 0, slot = 1;
  s8 behind = -1;
  reg cfg[5] = {};
};

struct checked_reg {
  u8 fn = 0;  // which function of the case
  reg r = {};
};

struct quirk_case {
  const char* what;
  fn_desc fns[3] = {};  // fns[0] is the one the pass runs on, unless target says
  int pass = -1;        // a pass run directly after the scan, or -1: only the scan's
  void (*setup)(pci_dev* dev) = nullptr;  // before that pass
  checked_reg after[4] = {};              // registers afterwards
  s32 class_ = -1;                        // the record's class afterwards, or -1
  bool (*holds)(pci_dev* dev) = nullptr;  // what the record or the globals show afterwards
  const char* log = nullptr;              // a line that is logged
  const char* not_log = nullptr;          // a line that is not
  u8 target = 0;
};

constexpr int kNoPass = -1;

u32 cfg_value(const fake_function& f, const reg& r) {
  u32 v = 0;
  for (int i = 0; i < r.size; ++i) v |= u32{f.cfg[r.at + i]} << (8 * i);
  return v;
}

// The globals quirks set, back to their start-up values.
void reset_quirk_globals() {
  pci_pci_problems = 0;
  isa_dma_bridge_buggy = 0;
  via_vlink_dev_lo = -1;
  via_vlink_dev_hi = 18;
  asus_hides_smbus = 0;
}

bool run(const quirk_case& c) {
  reset_quirk_globals();
  fake_host host;
  fake_function* made[3] = {};
  for (int i = 0; i < 3; ++i) {
    const fn_desc& s = c.fns[i];
    if (!s.vendor) continue;
    fake_function& f = s.behind >= 0 ? host.add_behind(*made[s.behind], s.slot) : host.add(0, s.slot);
    if (s.header == 1 || s.header == 2) f.bridge(s.vendor, s.device, s.class_rev, s.header);
    else f.ids(s.vendor, s.device, s.class_rev, s.header);
    f.set(0x2c, s.subsys, 4);
    // Registers take writes, but for the status word (whose capability
    // bit must survive the command register being cleared).
    for (const reg& r : s.cfg)
      if (r.size) f.set(r.at, r.value, r.size, r.at == 0x06 ? 0 : r.size == 4 ? 0xffffffffu : (1u << (8 * r.size)) - 1);
    made[i] = &f;
  }
  u64 mark = ktest::log_mark();
  if (!host.scan_only()) return KEXPECT(false);
  pci_dev* dev = host.dev_of(*made[c.target]);
  if (!KEXPECT(dev)) return false;
  if (c.setup) c.setup(dev);
  if (c.pass != kNoPass) pci_fixup_device(static_cast<pci_fixup_pass>(c.pass), dev);
  const char* log = ktest::log_since(mark);
  bool ok = true;
  for (const checked_reg& a : c.after)
    if (a.r.size) ok &= KEXPECT_EQ(cfg_value(*made[a.fn], a.r), a.r.value);
  if (c.class_ >= 0) ok &= KEXPECT_EQ(dev->class_, static_cast<u32>(c.class_));
  if (c.holds) ok &= KEXPECT(c.holds(dev));
  if (c.log) ok &= KEXPECT(strstr(log, c.log));
  if (c.not_log) ok &= KEXPECT(!strstr(log, c.not_log));
  if (!ok) printk(KERN_ERR "quirk case failed: %s\n", c.what);
  return ok;
}

template <size_t N>
void run_all(const quirk_case (&cases)[N]) {
  for (const quirk_case& c : cases) run(c);
  reset_quirk_globals();
}

constexpr u16 INTEL = 0x8086, VIA = 0x1106;

// A function in slot 1 of the root bus with registers.
constexpr fn_desc fn(u16 vendor, u16 device, u32 class_rev, reg a = {}, reg b = {}, reg c = {}, reg d = {},
                     u32 subsys = 0, reg e = {}) {
  return {vendor, device, class_rev, subsys, 0, 1, -1, {a, b, c, d, e}};
}
constexpr fn_desc at_slot(fn_desc f, u8 slot) {
  f.slot = slot;
  return f;
}
constexpr fn_desc as_bridge(fn_desc f, u8 header = 1) {
  f.header = header;
  return f;
}
constexpr fn_desc behind(fn_desc f, s8 bridge) {
  f.behind = bridge;
  f.slot = 0;
  return f;
}

// An MSI (id 5) or MSI-X (id 0x11) capability at 0x50 with its enable bit set.
constexpr reg caps_at_50{0x06, 0x10, 1};
constexpr reg cap_list{0x34, 0x50, 1};
constexpr reg msi_on{0x50, 0x00010005, 4};
constexpr reg msix_on{0x50, 0x80000011, 4};
constexpr reg vpd_cap{0x50, 0x00000003, 4};

bool io_resource_is(const pci_dev* d, int n, u32 start, u32 end) {
  const resource& r = d->resource[n];
  return (r.flags & IORESOURCE_IO) && r.start == start && r.end == end && r.parent;
}

KTEST(pci_quirks, early_pass_on_the_header_as_read) {
  const quirk_case cases[] = {
      {"TI 816x with class 0", {fn(0x104c, 0xb800, 0)}, kNoPass, nullptr, {}, 0x040000, nullptr,
       "Setting PCI class for 816x PCIe device"},
      {"TI 816x with a class: the whole class must be 0", {fn(0x104c, 0xb800, 0x04800000)}, kNoPass, nullptr, {},
       0x048000, nullptr, nullptr, "816x"},
      {"MCH overflow device unhidden", {fn(INTEL, 0x2578, 0x06000000, {0xf4, 0x00, 1})}, kNoPass, nullptr,
       {{0, {0xf4, 0x02, 1}}}, -1, nullptr, "Enabling MCH 'Overflow' Device"},
      {"MCH overflow device already shown", {fn(INTEL, 0x2570, 0x06000000, {0xf4, 0x06, 1})}, kNoPass, nullptr,
       {{0, {0xf4, 0x06, 1}}}, -1, nullptr, nullptr, "Overflow"},
      {"PXH: MSI off", {fn(INTEL, 0x0329, 0x08800000, caps_at_50, cap_list, msi_on)}, kNoPass, nullptr,
       {{0, {0x52, 0, 2}}}, -1, [](pci_dev* d) { return d->no_msi == 1; }, "PXH quirk detected; SHPC device MSI disabled"},
      {"VIA IDE: never D3", {fn(VIA, 0x0571, 0x01018a00)}, kNoPass, nullptr, {}, -1,
       [](pci_dev* d) { return (d->dev_flags & PCI_DEV_FLAGS_NO_D3) != 0; }},
      {"VIA USB: D3 allowed", {fn(VIA, 0x3038, 0x0c030000)}, kNoPass, nullptr, {}, -1,
       [](pci_dev* d) { return (d->dev_flags & PCI_DEV_FLAGS_NO_D3) == 0; }},
      {"one channel native: both legacy", {fn(INTEL, 0x248a, 0x01018100, {0x09, 0x81, 1})}, kNoPass, nullptr,
       {{0, {0x09, 0x80, 1}}}, 0x010180, nullptr, "IDE mode mismatch; forcing legacy mode"},
      {"both channels native: left", {fn(INTEL, 0x248a, 0x01018500, {0x09, 0x85, 1})}, kNoPass, nullptr,
       {{0, {0x09, 0x85, 1}}}, 0x010185, nullptr, nullptr, "IDE mode mismatch"},
      {"CSB5 IDE: legacy, and never D3 (two rows)", {fn(0x1166, 0x0212, 0x01018f00, {0x09, 0x8f, 1})}, kNoPass,
       nullptr, {{0, {0x09, 0x8a, 1}}}, 0x01018a, [](pci_dev* d) { return (d->dev_flags & PCI_DEV_FLAGS_NO_D3) != 0; }},
  };
  run_all(cases);
}

KTEST(pci_quirks, header_pass_records_flags_and_registers) {
  int bus_config = pcie_bus_config;
  pcie_bus_config = PCIE_BUS_SAFE;
  const quirk_case cases[] = {
      {"INTx masking broken", {fn(0x1814, 0x0601, 0x02800000)}, kNoPass, nullptr, {}, -1,
       [](pci_dev* d) { return d->broken_intx_masking == 1; }},
      {"read completion coalescing off", {fn(INTEL, 0x25d8, 0x06000000, {0x48, 0x0401, 2})}, kNoPass, nullptr,
       {{0, {0x48, 0x0001, 2}}}, -1, nullptr, "Read completion coalescing disabled due to hardware errata"},
      {"...and reported once per boot", {fn(INTEL, 0x65c0, 0x06000000, {0x48, 0x0400, 2})}, kNoPass, nullptr,
       {{0, {0x48, 0, 2}}}, -1, nullptr, nullptr, "Read completion coalescing"},
      {"256-byte payloads", {fn(0x1924, 0x0710, 0x02000000)}, kNoPass, nullptr, {}, -1,
       [](pci_dev* d) { return d->pcie_mpss == 1; }},
      {"hot-plug bridge", {fn(0x3388, 0x0020, 0x08800000)}, kNoPass, nullptr, {}, -1,
       [](pci_dev* d) { return d->is_hotplug_bridge == 1; }},
      {"P64H2 1 KB I/O windows", {fn(INTEL, 0x1460, 0x08800000, {0x40, 0x0200, 2})}, kNoPass, nullptr, {}, -1,
       [](pci_dev* d) { return d->io_window_1k == 1; }, "Enable I/O Space to 1KB granularity"},
      {"53c810 rev 1 without class", {fn(0x1000, 0x0001, 0x00000001)}, kNoPass, nullptr, {}, 0x010000, nullptr,
       "NCR 53c810 rev 1 detected; setting PCI class"},
      {"53c810 with its class", {fn(0x1000, 0x0001, 0x01000002)}, kNoPass, nullptr, {}, 0x010000, nullptr, nullptr,
       "53c810"},
      {"EISA bridge", {fn(INTEL, 0x0482, 0x06010000)}, kNoPass, nullptr, {}, 0x060200},
      {"transparent bridge", {fn(0x1179, 0x0605, 0x08800000)}, kNoPass, nullptr, {}, -1,
       [](pci_dev* d) { return d->transparent == 1; }},
      {"Citrine: 160 bytes of space", {fn(0x1014, 0x028c, 0x01040000)}, kNoPass, nullptr, {}, -1,
       [](pci_dev* d) { return d->cfg_size == 0xa0; }},
      {"VT82C598 real ID", {fn(VIA, 0x0597, 0x06000000, {0xfc, 0x55, 1})}, kNoPass, nullptr, {{0, {0xfc, 0, 1}}}},
      {"SATA in IDE mode to AHCI",
       {fn(0x1002, 0x4380, 0x01018f00, {0x09, 0x8f, 1}, {0x0a, 0x01, 1}, {0x40, 0x00, 1})}, kNoPass, nullptr,
       {{0, {0x09, 0x01, 1}}, {0, {0x0a, 0x06, 1}}, {0, {0x40, 0x00, 1}}}, 0x010601, nullptr, "set SATA to AHCI mode"},
      {"SATA in AHCI mode left", {fn(0x1022, 0x7800, 0x01060100, {0x0a, 0x06, 1})}, kNoPass, nullptr, {}, 0x010601,
       nullptr, nullptr, "AHCI mode"},
      {"SiS 503 showing no 96x: register 0x40 back", {fn(0x1039, 0x0008, 0x06010000, {0x40, 0x00, 1})}, kNoPass,
       nullptr, {{0, {0x40, 0x00, 1}}}, -1, [](pci_dev* d) { return d->device == 0x0008; }},
      {"SiS 96x SMBus shown", {fn(0x1039, 0x0963, 0x06010000, {0x77, 0x12, 1})}, kNoPass, nullptr,
       {{0, {0x77, 0x02, 1}}}, -1, nullptr, "Enabling SiS 96x SMBus"},
      {"AC'97 shown on the board maker's boards",
       {fn(VIA, 0x3227, 0x06010000, {0x50, 0xc5, 1}, {}, {}, {}, 0x80001043)}, kNoPass, nullptr,
       {{0, {0x50, 0x05, 1}}}, -1, [](pci_dev*) { return via_vlink_dev_lo == 15; }, "Enabled onboard AC97/MC97 devices"},
      {"AC'97 of other boards left", {fn(VIA, 0x3227, 0x06010000, {0x50, 0xc5, 1}, {}, {}, {}, 0x80001458)}, kNoPass,
       nullptr, {{0, {0x50, 0xc5, 1}}}},
      {"SMBus shown behind a listed host bridge",
       {fn(INTEL, 0x24d0, 0x06010000, {0xf2, 0x0108, 2}), at_slot(fn(INTEL, 0x2570, 0x06000000, {}, {}, {}, {}, 0x80f21043), 0)},
       kNoPass, nullptr, {{0, {0xf2, 0x0100, 2}}}, -1, [](pci_dev*) { return asus_hides_smbus == 1; },
       "Enabled i801 SMBus device"},
      {"SMBus left behind another board's host bridge",
       {fn(INTEL, 0x24d0, 0x06010000, {0xf2, 0x0108, 2}), at_slot(fn(INTEL, 0x2570, 0x06000000, {}, {}, {}, {}, 0x80f31043), 0)},
       kNoPass, nullptr, {{0, {0xf2, 0x0108, 2}}}, -1, [](pci_dev*) { return asus_hides_smbus == 0; }},
      // I/O ranges decoded outside the BARs, claimed in the bus's I/O window (0x1000-0x1fff).
      {"ICH6 ACPI range and generic decode report",
       {fn(INTEL, 0x2641, 0x06010000, {0x44, 0x80, 1}, {0x40, 0x1801, 4}, {0x84, 0x00001c81, 4})}, kNoPass, nullptr,
       {}, -1, [](pci_dev* d) { return io_resource_is(d, 7, 0x1800, 0x187f); },
       "LPC Generic IO decode 1 PIO at 1c80-1cff"},
      {"ICH7 generic decode with its mask",
       {fn(INTEL, 0x27b8, 0x06010000, {0x44, 0x00, 1}, {0x88, 0x00fc1e01, 4})}, kNoPass, nullptr, {}, -1,
       [](pci_dev* d) { return !d->resource[7].flags; }, "ICH7 LPC Generic IO decode 2 PIO at 1e00 (mask 00ff)"},
      {"ICH4 GPIO only", {fn(INTEL, 0x2440, 0x06010000, {0x5c, 0x10, 1}, {0x58, 0x1841, 4}, {0x40, 0x1001, 4})},
       kNoPass, nullptr, {}, -1,
       [](pci_dev* d) { return !d->resource[7].flags && io_resource_is(d, 8, 0x1840, 0x187f); },
       "claimed by ICH4 GPIO"},
      {"PIIX4 ranges and device resources (an empty mask ends at one port)",
       {fn(INTEL, 0x7113, 0x06800000, {0x40, 0x1001, 4}, {0x90, 0x1041, 4}, {0x78, 0x00130103, 4},
           {0x7c, 0x00100200, 4})},
       kNoPass, nullptr, {}, -1,
       [](pci_dev* d) { return io_resource_is(d, 7, 0x1000, 0x103f) && io_resource_is(d, 8, 0x1040, 0x104f); },
       "PIIX4 devres I PIO at 0100-0103"},
      {"PIIX4 device resource J", {fn(INTEL, 0x719b, 0x06800000, {0x7c, 0x00100200, 4})}, kNoPass, nullptr, {}, -1,
       nullptr, "PIIX4 devres J PIO at 0200-0200"},
      {"ALi 7101: a range rounded to 0 is none",
       {fn(0x10b9, 0x7101, 0x06800000, {0xe0, 0x0020, 2}, {0xe2, 0x1060, 2})}, kNoPass, nullptr, {}, -1,
       [](pci_dev* d) { return !d->resource[7].flags && io_resource_is(d, 8, 0x1060, 0x107f); }, "claimed by ali7101 SMB",
       "ali7101 ACPI"},
      {"VT82C686: a colliding range is not claimed, its interrupt from 0x42",
       {fn(VIA, 0x3057, 0x06800010, {0x42, 0x05, 1}, {0x48, 0x1801, 4}, {0x70, 0x1881, 2}, {0x90, 0x1901, 4})}, kNoPass,
       nullptr, {}, -1,
       [](pci_dev* d) {
         return d->irq == 5 && io_resource_is(d, 7, 0x1800, 0x18ff) && !d->resource[8].parent &&
                io_resource_is(d, 9, 0x1900, 0x190f);
       },
       "address space collision", "claimed by vt82c686 HW-mon"},
      {"VT82C586 revision without ACPI", {fn(VIA, 0x3040, 0x06800000, {0x42, 0x02, 1}, {0x48, 0x1801, 4})}, kNoPass,
       nullptr, {}, -1, [](pci_dev* d) { return !d->resource[7].flags && d->irq != 2; }},
      {"VT8235 PM and SMBus", {fn(VIA, 0x3177, 0x06010000, {0x88, 0x1103, 2}, {0xd0, 0x1201, 2})}, kNoPass, nullptr, {},
       -1,
       [](pci_dev* d) {
         return io_resource_is(d, 7, 0x1100, 0x117f) && io_resource_is(d, 8, 0x1200, 0x120f) && via_vlink_dev_lo == 16;
       },
       "claimed by vt8235 SMB"},
  };
  run_all(cases);
  pcie_bus_config = bus_config;
}

// BARs the header pass corrects, as the record holds them after the scan.
KTEST(pci_quirks, header_pass_bar_corrections) {
  const quirk_case cases[] = {
      {"S3: 64 MB on a 64 MB boundary", {fn(0x5333, 0x8880, 0x03000000)}, pci_fixup_header,
       [](pci_dev* d) { d->resource[0] = {0x42000000, 0x42ffffff, "b", IORESOURCE_MEM, nullptr, nullptr, nullptr}; }, {},
       -1, [](pci_dev* d) { return d->resource[0].start == 0 && d->resource[0].end == 0x3ffffff; }},
      {"Dunord BAR 1", {fn(0x5544, 0x0001, 0x04800000)}, pci_fixup_header,
       [](pci_dev* d) { d->resource[1] = {0x1000, 0x10ff, "b", IORESOURCE_MEM, nullptr, nullptr, nullptr}; }, {}, -1,
       [](pci_dev* d) { return d->resource[1].start == 0 && d->resource[1].end == 0xffffff; }},
      {"TC86C001 BAR 0 at bit 3", {fn(0x102f, 0x0105, 0x01018500)}, pci_fixup_header,
       [](pci_dev* d) { d->resource[0] = {0x1008, 0x100f, "b", IORESOURCE_IO, nullptr, nullptr, nullptr}; }, {}, -1,
       [](pci_dev* d) { return d->resource[0].start == 0 && d->resource[0].end == 0xf; }},
      {"CS5536 BAR 0 of 8 ports", {fn(0x1022, 0x2090, 0x06010000)}, pci_fixup_header,
       [](pci_dev* d) { d->resource[0] = {0x1800, 0x18ff, "b", IORESOURCE_IO, nullptr, nullptr, nullptr}; }, {}, -1,
       [](pci_dev* d) { return d->resource[0].end == 0x1807; }, "CS5536 ISA bridge bug detected"},
      {"PLX 9050 rev 1: a 128-byte BAR with bit 7", {fn(0x10b5, 0x9050, 0x06800001)}, pci_fixup_header,
       [](pci_dev* d) { d->resource[1] = {0x40000080, 0x400000ff, "b", IORESOURCE_MEM, nullptr, nullptr, nullptr}; },
       {}, -1, [](pci_dev* d) { return d->resource[1].start == 0 && d->resource[1].end == 0xff; },
       "Re-allocating PLX PCI 9050 BAR 1 to length 256 to avoid bit 7 bug"},
      {"PLX 9050 rev 2 left", {fn(0x10b5, 0x9050, 0x06800002)}, pci_fixup_header,
       [](pci_dev* d) { d->resource[1] = {0x40000080, 0x400000ff, "b", IORESOURCE_MEM, nullptr, nullptr, nullptr}; },
       {}, -1, [](pci_dev* d) { return d->resource[1].start == 0x40000080; }, nullptr, "PLX"},
  };
  run_all(cases);
}

KTEST(pci_quirks, final_pass_chipsets_and_transfer_problems) {
  pci_apply_final_quirks();  // from here on functions get their final pass as they are added
  u32 d3_delay = pci_pm_d3_delay;
  const quirk_case cases[] = {
      {"nxa: VPD limited to 128 bytes", {fn(PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_NXA_ETH1, 0x02000000, caps_at_50, cap_list, vpd_cap)},
       kNoPass, nullptr, {}, -1, [](pci_dev* d) { return d->vpd && d->vpd->len == 128; }},
      {"nxa: the fifth ID in its first steppings", {fn(PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_NXA_ETH4, 0x02000001, caps_at_50, cap_list, vpd_cap)},
       kNoPass, nullptr, {}, -1, [](pci_dev* d) { return d->vpd && d->vpd->len == 128; }},
      {"nxa: the fifth ID later", {fn(PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_NXA_ETH4, 0x02000010, caps_at_50, cap_list, vpd_cap)},
       kNoPass, nullptr, {}, -1, [](pci_dev* d) { return d->vpd && d->vpd->len > 128; }},
      {"nxa: the sixth ID", {fn(PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_NXA_ETH5, 0x02000000, caps_at_50, cap_list, vpd_cap)},
       kNoPass, nullptr, {}, -1, [](pci_dev* d) { return d->vpd && d->vpd->len > 128; }},
      {"CX700 with its second function: parking and caching off",
       {fn(VIA, 0x324e, 0x06000000, {0x76, 0x41, 1}, {0x72, 0x03, 1}, {0x75, 0x00, 1}, {0x77, 0x05, 1}),
        at_slot(fn(VIA, 0x3104, 0x08800000), 0), at_slot(fn(VIA, 0x3104, 0x08800000), 2)},
       kNoPass, nullptr, {{0, {0x76, 0x01, 1}}, {0, {0x72, 0, 1}}, {0, {0x75, 1, 1}}, {0, {0x77, 0, 1}}}, -1, nullptr,
       "Disabling VIA CX700 PCI caching"},
      {"CX700 alone left", {fn(VIA, 0x324e, 0x06000000, {0x76, 0x41, 1}), at_slot(fn(VIA, 0x3104, 0x08800000), 0)},
       kNoPass, nullptr, {{0, {0x76, 0x41, 1}}}, -1, nullptr, nullptr, "CX700"},
      {"integrated graphics with a BAR too short for its interrupt register", {fn(INTEL, 0x0102, 0x03000000)},
       pci_fixup_final,
       [](pci_dev* d) { d->resource[0] = {0x40000000, 0x40000fff, "b", IORESOURCE_MEM, nullptr, nullptr, nullptr}; }, {},
       -1, nullptr, nullptr, "igfx"},
      {"L0s", {fn(INTEL, 0x10f4, 0x02000000)}, kNoPass, nullptr, {}, -1, nullptr, "Disabling L0s"},
      {"e100 with decoding off left", {fn(INTEL, 0x1229, 0x02000000)}, kNoPass, nullptr, {}, -1, nullptr, nullptr,
       "e100"},
      {"PCI Express ports of the E7520: long D3 delay, no D1/D2", {fn(INTEL, 0x2601, 0x08800000)}, kNoPass, nullptr,
       {}, -1, [](pci_dev* d) { return pci_pm_d3_delay == 120 && d->no_d1d2; }},
      {"MCH ports: MSI-X off", {fn(INTEL, 0x3590, 0x06000000, caps_at_50, cap_list, msix_on)}, kNoPass, nullptr,
       {{0, {0x52, 0, 2}}}, -1, [](pci_dev* d) { return d->no_msi == 1; }},
      {"450NX C0: restreaming off", {fn(INTEL, 0x84cb, 0x06000004, {0x40, 0x0041, 2})}, kNoPass, nullptr,
       {{0, {0x40, 0x0001, 2}}}, -1, nullptr, "C0 revision 450NX. Disabling PCI restreaming"},
      {"450NX other revision left", {fn(INTEL, 0x84cb, 0x06000003, {0x40, 0x0041, 2})}, kNoPass, nullptr,
       {{0, {0x40, 0x0041, 2}}}},
      {"MediaGX slave disconnect", {fn(0x1078, 0x0001, 0x06000000, {0x41, 0x06, 1})}, kNoPass, nullptr,
       {{0, {0x41, 0x04, 1}}}, -1, nullptr, "Fixup for MediaGX/Geode Slave Disconnect Boundary (0x41=0x04)"},
      {"AMD-762 ordering", {fn(0x1022, 0x700c, 0x06000000, {0x4c, 0x02, 4}, {0x84, 0x01, 4})}, kNoPass, nullptr,
       {{0, {0x4c, 0x06, 4}}, {0, {0x84, 0x00800001, 4}}}, -1, nullptr,
       "BIOS failed to enable PCI standards compliance; fixing this error"},
      {"CardBus legacy base off", {as_bridge(fn(0x104c, 0xac56, 0x06070000, {0x44, 0x3e0, 4}), 2)}, kNoPass, nullptr,
       {{0, {0x44, 0, 4}}}},
      {"AMD-8131 early revision: no MMRBC raise", {as_bridge(fn(0x1022, 0x7450, 0x06040012))}, kNoPass, nullptr, {}, -1,
       [](pci_dev* d) { return d->child_bus && (d->child_bus->bus_flags & PCI_BUS_FLAGS_NO_MMRBC); },
       "AMD8131 rev 12 detected; disabling PCI-X MMRBC"},
      {"AMD-8131 later revision", {as_bridge(fn(0x1022, 0x7450, 0x06040013))}, kNoPass, nullptr, {}, -1,
       [](pci_dev* d) { return d->child_bus && !(d->child_bus->bus_flags & PCI_BUS_FLAGS_NO_MMRBC); }},
      {"XIO2000a: fast back-to-back off behind it",
       {as_bridge(fn(0x104c, 0x8231, 0x06040000)), behind(fn(0x1111, 0x2222, 0x02000000, {0x04, 0x0200, 2}), 0)},
       kNoPass, nullptr, {{1, {0x04, 0, 2}}}, -1, nullptr, "TI XIO2000a quirk detected"},
      {"Natoma", {fn(INTEL, 0x7190, 0x06000000)}, kNoPass, nullptr, {}, -1,
       [](pci_dev*) { return pci_pci_problems == PCIPCI_NATOMA; }, "Limiting direct PCI/PCI transfers"},
      {"ALi Magik: Triton too", {fn(0x10b9, 0x1647, 0x06000000)}, kNoPass, nullptr, {}, -1,
       [](pci_dev*) { return pci_pci_problems == (PCIPCI_ALIMAGIK | PCIPCI_TRITON); }},
      {"VSFX and ETBF", {fn(VIA, 0x0576, 0x06000000), at_slot(fn(VIA, 0x0597, 0x06000000), 2)}, kNoPass, nullptr, {},
       -1, [](pci_dev*) { return pci_pci_problems == (PCIPCI_VSFX | PCIPCI_VIAETBF); }},
      {"AMD-751 revision 0x13: no PCI/AGP", {fn(0x1022, 0x7454, 0x06000013)}, kNoPass, nullptr, {}, -1,
       [](pci_dev*) { return pci_pci_problems == PCIAGP_FAIL; }, "Chipset erratum: Disabling direct PCI/AGP transfers"},
      {"AMD-751 other revision", {fn(0x1022, 0x7454, 0x06000012)}, kNoPass, nullptr, {}, -1,
       [](pci_dev*) { return pci_pci_problems == 0; }},
      {"SiS: no PCI/PCI", {fn(0x1039, 0x5597, 0x06000000)}, kNoPass, nullptr, {}, -1,
       [](pci_dev*) { return pci_pci_problems == PCIPCI_FAIL; }, "Disabling direct PCI/PCI transfers"},
      {"440FX: passive release on the PIIX3, ISA DMA workarounds",
       {fn(INTEL, 0x1237, 0x06000000), at_slot(fn(INTEL, 0x7000, 0x06010000, {0x82, 0x01, 1}), 0)}, kNoPass, nullptr,
       {{1, {0x82, 0x03, 1}}}, -1,
       [](pci_dev*) { return isa_dma_bridge_buggy == 1 && pci_pci_problems == PCIPCI_NATOMA; },
       "PIIX3: Enabling Passive Release"},
      {"VIA latency with an affected south bridge",
       {fn(VIA, 0x0305, 0x06000000, {0x76, 0x21, 1}), at_slot(fn(VIA, 0x0686, 0x06010041), 0)}, kNoPass, nullptr,
       {{0, {0x76, 0x11, 1}}}, -1, nullptr, "Applying VIA southbridge workaround"},
      {"VIA latency with a later south bridge",
       {fn(VIA, 0x0305, 0x06000000, {0x76, 0x21, 1}), at_slot(fn(VIA, 0x0686, 0x06010043), 0)}, kNoPass, nullptr,
       {{0, {0x76, 0x21, 1}}}, -1, nullptr, nullptr, "VIA southbridge"},
  };
  run_all(cases);
  pci_pm_d3_delay = d3_delay;
}

// The PCI Express capability of the nxb controller, read requests of 4 KB.
constexpr reg exp_cap{0x50, 0x00020010, 4};
constexpr reg readrq_4k{0x58, 5 << 12, 2};

KTEST(pci_quirks, enable_pass) {
  const quirk_case cases[] = {
      {"nxb affected revision: 2 KB read requests",
       {fn(PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_NXB_ETH, 0x02000000, caps_at_50, cap_list, exp_cap, readrq_4k, 0,
           {0xf4, SRVT_NXB_REV_MRRS_LIMITED, 1})},
       pci_fixup_enable, nullptr, {}, -1,
       [](pci_dev* d) { return pcie_get_readrq(d) == 2048; }},
      {"nxb other revision",
       {fn(PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_NXB_ETH, 0x02000000, caps_at_50, cap_list, exp_cap, readrq_4k, 0,
           {0xf4, SRVT_NXB_REV_MRRS_LIMITED + 1, 1})},
       pci_fixup_enable, nullptr, {}, -1, [](pci_dev* d) { return pcie_get_readrq(d) == 4096; }},
      {"V-Link: the line register follows the IRQ",
       {fn(VIA, 0x3059, 0x04010000, {0x3c, 0x0b, 1})}, pci_fixup_enable,
       [](pci_dev* d) {
         via_vlink_dev_lo = via_vlink_dev_hi = 1;
         d->irq = 5;
         pci_write_config_byte(d, PCI_INTERRUPT_LINE, 11);
       },
       {{0, {0x3c, 5, 1}}}, -1, nullptr, "VIA VLink IRQ fixup, from 11 to 5"},
      {"V-Link: no VIA bridge seen", {fn(VIA, 0x3059, 0x04010000, {0x3c, 0x0b, 1})}, pci_fixup_enable,
       [](pci_dev* d) {
         d->irq = 5;
         pci_write_config_byte(d, PCI_INTERRUPT_LINE, 11);
       },
       {{0, {0x3c, 11, 1}}}},
      {"V-Link: a function off bus 0 left",
       {as_bridge(fn(0x104c, 0xac23, 0x06040000)), behind(fn(VIA, 0x3059, 0x04010000, {0x3c, 0x0b, 1}), 0)},
       pci_fixup_enable,
       [](pci_dev* d) {
         via_vlink_dev_lo = 0;
         d->irq = 5;
         pci_write_config_byte(d, PCI_INTERRUPT_LINE, 11);
       },
       {{1, {0x3c, 11, 1}}}, -1, nullptr, nullptr, "VLink", 1},
  };
  run_all(cases);
}

// Suspend and resume passes have no caller here; their rows act when run,
// and pass numbers past the last do nothing.
KTEST(pci_quirks, power_passes_and_pass_numbers) {
  const quirk_case cases[] = {
      {"resume: MediaGX", {fn(0x1078, 0x0001, 0x06000000, {0x41, 0, 1})}, pci_fixup_resume,
       [](pci_dev* d) { pci_write_config_byte(d, 0x41, 0x02); }, {{0, {0x41, 0, 1}}}},
      {"resume early: CardBus legacy base", {as_bridge(fn(0x104c, 0xac56, 0x06070000, {0x44, 0, 4}), 2)},
       pci_fixup_resume_early, [](pci_dev* d) { pci_write_config_dword(d, 0x44, 0x3e0); }, {{0, {0x44, 0, 4}}}},
      {"resume early: SiS SMBus hidden again", {fn(0x1039, 0x0961, 0x06010000, {0x77, 0x00, 1})},
       pci_fixup_resume_early, [](pci_dev* d) { pci_write_config_byte(d, 0x77, 0x10); }, {{0, {0x77, 0, 1}}}},
      {"suspend: ICH6 on boards that do not hide the SMBus maps nothing", {fn(INTEL, 0x2641, 0x06010000)},
       pci_fixup_suspend, nullptr, {}, -1, [](pci_dev*) { return asus_rcba_base == nullptr; }},
      {"pass 7: nothing", {fn(0x1078, 0x0001, 0x06000000, {0x41, 0, 1})}, 7, [](pci_dev* d) { pci_write_config_byte(d, 0x41, 0x02); },
       {{0, {0x41, 0x02, 1}}}},
      {"pass 200: nothing", {fn(0x1078, 0x0001, 0x06000000, {0x41, 0, 1})}, 200,
       [](pci_dev* d) { pci_write_config_byte(d, 0x41, 0x02); }, {{0, {0x41, 0x02, 1}}}},
  };
  run_all(cases);
}

// The cache-line size is what the functions found at start-up agree on.
KTEST(pci_quirks, cache_line_size_from_the_functions) {
  struct {
    u8 cls[3];
    u8 expect;  // 0: the default
    const char* log;
  } cases[] = {
      {{0, 16, 16}, 16, "PCI: CLS 64 bytes, default"},
      {{16, 8, 0}, 0, "PCI: CLS mismatch (64 != 32), using"},
      {{0, 0, 0}, 0, "PCI: CLS 0 bytes, default"},
  };
  u8 saved = pci_cache_line_size;
  for (auto& c : cases) {
    fake_host host;
    for (u32 i = 0; i < 3; ++i) host.add(0, i + 1).ids(0x1111, static_cast<u16>(0x2220 + i), 0x02000000);
    KASSERT(host.scan_only());
    for (int i = 0; i < 3; ++i) host.fn[i].cfg[PCI_CACHE_LINE_SIZE] = c.cls[i];
    pci_cache_line_size = 0;
    u64 mark = ktest::log_mark();
    pci_apply_final_quirks();
    u8 want = c.expect ? c.expect : pci_dfl_cache_line_size;
    KEXPECT_EQ(pci_cache_line_size, want);
    KEXPECT(strstr(ktest::log_since(mark), c.log));
  }
  pci_cache_line_size = saved;
}

}  // namespace
}  // namespace zelvo
