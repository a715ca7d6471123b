// USB host controller cards taken over from their firmware by the final
// fixup, on the board's bus: EHCI and OHCI functions whose firmware lets
// go, never lets go, or never had the controller.
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/pci_ktest_seam.h>
#include <zelvo/string.h>

#include <asm/io.h>
#include <zelvo/pci_usb_quirks.h>

#include "../../arch/mips/pci/ktest_board_pci.h"
#include "ktest_pci.h"
#include "quirks.h"

namespace zelvo {
namespace {

constexpr int kSlot = 13;  // a slot whose INTA is wired
// EHCI operational registers from the capability length (0x20), OHCI's.
constexpr u32 USBCMD = 0x20, USBSTS = 0x24, USBINTR = 0x28, CONFIGFLAG = 0x60;
constexpr u32 HC_CONTROL = 0x04, HC_INTERRUPT_ENABLE = 0x10, HC_FM_INTERVAL = 0x34;

// The card put in the slot and found by a rescan (which runs the final
// pass on it, as for cards found after start-up): the record, and the
// milliseconds the rescan took.
pci_dev* plug(const char* words, u32* msecs = nullptr) {
  ktest::board_pci_up();
  static bool finals_applied;
  if (!finals_applied) pci_apply_final_quirks();
  finals_applied = true;
  char line[200];
  snprintf(line, sizeof(line), "slot=%d pin=1 %s", kSlot, words);
  if (zs_ktest_pci_function(line)) return nullptr;
  pci_bus* bus = srvt_pci23_controller.bus;
  u64 start = 0, end = 0;
  if (!ktest::pci_sleeping([&] {
        ktest::pci_files_up();
        start = jiffies_64;
        pci_rescan_bus(bus);
        end = jiffies_64;
      }))
    return nullptr;
  if (msecs) *msecs = jiffies_to_msecs(static_cast<u32>(end - start));
  return pci_get_slot(bus, PCI_DEVFN(kSlot, 0));
}

void unplug(pci_dev* dev) {
  pci_dev_put(dev);
  ktest::pci_sleeping([dev] { pci_stop_and_remove_bus_device(dev); });
  zs_ktest_pci_clear();
}

// What every taken-over card keeps: its BAR in the memory window or in
// I/O space, its slot's interrupt (assigned as start-up does after the
// scans), and no enable left behind by the fixup.
void expect_card_set_up(pci_dev* dev, int bar = 0) {
  pci_fixup_irqs(pci_common_swizzle, pcibios_map_irq);
  const resource& r = dev->resource[bar];
  if (r.flags & IORESOURCE_IO) KEXPECT(r.start >= 0x400 && r.end > r.start);
  else KEXPECT(r.start >= 0xD0000000 && r.end <= 0xEFFFFFFF && r.end > r.start);
  int line = zs_ktest_pci_intx(kSlot, 0, 1);
  zs_ktest_pci_intx(kSlot, 0, 0);
  KEXPECT(line > 0);
  KEXPECT_EQ(dev->irq, static_cast<u32>(line));
  KEXPECT(!pci_is_enabled(dev));
}

// Plugs a controller card whose firmware acts as `firmware` says, and checks
// what the hand-off logged (`warning`, or no line starting with `prefix`)
// and how long it took.
pci_dev* plug_handed_off(const char* card, const char* firmware, const char* prefix, const char* warning,
                         u32 min_ms, u32 max_ms) {
  char words[160];
  snprintf(words, sizeof(words), "%s usb_firmware=%s", card, firmware);
  u64 mark = ktest::log_mark();
  u32 ms = 0;
  pci_dev* dev = plug(words, &ms);
  if (!dev) return nullptr;
  const char* log = ktest::log_since(mark);
  if (warning) KEXPECT(strstr(log, warning));
  if (!warning) KEXPECT(!strstr(log, prefix));
  KEXPECT(!strstr(log, "unrecognized capability"));
  KEXPECT(ms >= min_ms && ms <= max_ms);
  return dev;
}

KTEST(pci_usb_handoff, ehci_legacy_support_semaphores) {
  struct {
    const char* firmware;
    const char* warning;     // a line the fixup logs, or null
    bool owned_by_firmware;  // the firmware had to be asked
    u32 min_ms, max_ms;      // how long the take-over took
  } cases[] = {
      {"release", nullptr, true, 30, 200},
      {"hold", "EHCI: BIOS handoff failed (BIOS bug?) 01010001", true, 1000, 1200},
      {"none", nullptr, false, 0, 49},
      {"loop", "EHCI: capability loop?", true, 30, 200},
  };
  for (auto& c : cases) {
    pci_dev* dev = plug_handed_off("vendor=0x1B7E device=0x4020 class=0x0c0320 bar0=mem32:0x400 model=ehci",
                                   c.firmware, "EHCI:", c.warning, c.min_ms, c.max_ms);
    KASSERT(dev);

    u32 hcc = zs_ktest_pci_usb_reg(kSlot, 0x08);
    int legacy = (hcc >> 8) & 0xff;
    KEXPECT_EQ(legacy != 0, strcmp(c.firmware, "none") != 0);
    if (legacy) {
      u32 sem = 0, smi = ~0u;
      pci_read_config_dword(dev, legacy, &sem);
      pci_read_config_dword(dev, legacy + 4, &smi);
      KEXPECT_EQ(sem & 0x01010000, 0x01000000u);  // the OS owns it, forced or not
      KEXPECT_EQ(smi, 0u);                        // every SMI off
    }
    // Ports go to the companions only after a hand-off.
    KEXPECT_EQ(zs_ktest_pci_usb_reg(kSlot, CONFIGFLAG), c.owned_by_firmware ? 0u : 1u);
    KEXPECT_EQ(zs_ktest_pci_usb_reg(kSlot, USBCMD) & 1, 0u);
    KEXPECT_EQ(zs_ktest_pci_usb_reg(kSlot, USBSTS), 1u << 12);  // halted, status cleared
    KEXPECT_EQ(zs_ktest_pci_usb_reg(kSlot, USBINTR), 0u);
    expect_card_set_up(dev);
    unplug(dev);
  }
}

KTEST(pci_usb_handoff, ohci_interrupt_routing) {
  struct {
    const char* firmware;
    const char* warning;
    u32 min_ms, max_ms;
  } cases[] = {
      // Asked, let go after some polls, then held in reset for 50 ms.
      {"release", nullptr, 70, 200},
      {"hold", "OHCI: BIOS handoff failed (BIOS bug?) 00000380", 550, 700},
      // Already in its reset state: no bus reset wait.
      {"none", nullptr, 0, 49},
  };
  for (auto& c : cases) {
    pci_dev* dev = plug_handed_off("vendor=0x1B7E device=0x4010 class=0x0c0310 bar0=mem32:0x1000 model=ohci",
                                   c.firmware, "OHCI:", c.warning, c.min_ms, c.max_ms);
    KASSERT(dev);
    // Reset and suspended, routing gone, remote wake-up connected kept,
    // interrupts off, the firmware's frame interval back.
    KEXPECT_EQ(zs_ktest_pci_usb_reg(kSlot, HC_CONTROL), 0x2C0u);
    KEXPECT_EQ(zs_ktest_pci_usb_reg(kSlot, HC_INTERRUPT_ENABLE), 0u);
    KEXPECT_EQ(zs_ktest_pci_usb_reg(kSlot, HC_FM_INTERVAL), 0xA7782EDFu);
    expect_card_set_up(dev);
    unplug(dev);
  }
}

// Cards without a controller model: their BARs and the registers after
// their capabilities are plain memory, so the test sets the state firmware
// would have left and looks at what the code wrote.
KTEST(pci_usb_handoff, uhci_reset_only_when_left_in_use) {
  pci_dev* dev = plug("vendor=0x1B7E device=0x4000 class=0x0c0300 bar4=io:32 vendor_regs=1");
  KASSERT(dev);
  unsigned long base = static_cast<unsigned long>(pci_resource_start(dev, 4));
  void __iomem* io = ioport_map(base, 32);
  KASSERT(io);
  u16 legsup = 0;
  pci_read_config_word(dev, 0xc0, &legsup);
  KEXPECT_EQ(legsup, u16{0x8f00});  // reset when it was found
  struct {
    u16 legsup, cmd, intr;
    int reset;
  } cases[] = {
      {0x0000, 0x0048, 0x0002, 0},  // stopped, configured, suspended, resume only
      {0x5040, 0x0048, 0x0000, 0},  // read-only legacy bits do not count
      {0x0000, 0x0049, 0x0002, 1},  // running
      {0x0000, 0x0040, 0x0002, 1},  // not suspended
      {0x0000, 0x0048, 0x0004, 1},  // another interrupt enabled
      {0x0010, 0x0048, 0x0002, 1},  // legacy routing on
  };
  for (auto& c : cases) {
    pci_write_config_word(dev, 0xc0, c.legsup);
    iowrite16(c.cmd, io);
    iowrite16(c.intr, static_cast<u8 __iomem*>(io) + 4);
    u64 mark = ktest::log_mark();
    KEXPECT_EQ(uhci_check_and_reset_hc(dev, base), c.reset);
    pci_read_config_word(dev, 0xc0, &legsup);
    KEXPECT_EQ(legsup, c.reset ? u16{0x8f00} : c.legsup);
    KEXPECT_EQ(ioread16(io), c.reset ? 0u : c.cmd);
    KEXPECT_EQ(ioread16(static_cast<u8 __iomem*>(io) + 4), c.reset ? 0u : c.intr);
    // Plain memory keeps the reset bit: the reset never completes.
    KEXPECT_EQ(strstr(ktest::log_since(mark), "HCRESET not completed yet!") != nullptr, c.reset == 1);
  }
  ioport_unmap(io);
  expect_card_set_up(dev, 4);
  unplug(dev);
}

KTEST(pci_usb_handoff, xhci_legacy_capability_halt_and_port_routing) {
  pci_dev* dev = plug("vendor=0x8086 device=0x1e31 class=0x0c0330 bar0=mem32:0x1000 vendor_regs=1");
  KASSERT(dev);
  u8 __iomem* regs = static_cast<u8 __iomem*>(pci_ioremap_bar(dev, 0));
  KASSERT(regs);
  constexpr u32 CAPLENGTH = 0x20, USBCMD = CAPLENGTH, LEGACY = 0x40;
  struct {
    u32 hcc_params;
    const char* lines[3];
    u32 usbcmd, legacy, control, routing;  // after
  } cases[] = {
      // The first extended capability lies past the BAR: nothing else done.
      {0xffff0000, {"xHCI controller failing to respond"}, 0x50d, 0x00010001, 0xffffffff, 0xf},
      // Firmware never lets go: forced; SMIs off, events acknowledged; the
      // ports stay on EHCI; the controller never shows halted.
      {(LEGACY / 4) << 16,
       {"xHCI BIOS handoff failed (BIOS bug ?) 00010001", "CONFIG_USB_XHCI_HCD is turned off, defaulting to EHCI.",
        "xHCI HW did not halt within 16000 usec status = 0x0"},
       0x100, 0x01000001, 0xe00e1fee, 0},
  };
  for (auto& c : cases) {
    writel(CAPLENGTH, regs);
    writel(c.hcc_params, regs + 0x10);
    writel(0x50d, regs + USBCMD);  // running, interrupts on
    writel(0x00010001, regs + LEGACY);
    writel(0xffffffff, regs + LEGACY + 4);
    pci_write_config_dword(dev, 0xd0, 0xf);
    pci_write_config_dword(dev, 0xd8, 0xf);
    u64 mark = ktest::log_mark();
    quirk_usb_early_handoff(dev);
    const char* log = ktest::log_since(mark);
    for (const char* line : c.lines)
      if (line) KEXPECT(strstr(log, line));
    KEXPECT_EQ(readl(regs + USBCMD), c.usbcmd);
    KEXPECT_EQ(readl(regs + LEGACY), c.legacy);
    KEXPECT_EQ(readl(regs + LEGACY + 4), c.control);
    u32 d0 = ~0u, d8 = ~0u;
    pci_read_config_dword(dev, 0xd0, &d0);
    pci_read_config_dword(dev, 0xd8, &d8);
    KEXPECT_EQ(d0, c.routing);
    KEXPECT_EQ(d8, c.routing);
  }
  iounmap(regs);
  expect_card_set_up(dev);
  unplug(dev);
}

}  // namespace
}  // namespace zelvo
