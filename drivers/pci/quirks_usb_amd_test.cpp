// The AMD PLL workaround on the board's bus: SB600/SB700/SB800-class
// SMBus functions whose register window firmware placed in I/O space, and
// their north bridges. Drivers count themselves in; the first disable and the last
// enable change the PLL words, and the chipset is let go with the last
// reference.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/pci_ktest_seam.h>
#include <zelvo/pci_usb_quirks.h>
#include <zelvo/string.h>

#include "../../arch/mips/pci/ktest_board_pci.h"
#include "ktest_pci.h"

namespace zelvo {
namespace {

constexpr int kSmbusSlot = 14, kNbSlot = 15;
constexpr u32 SB_PLL = 0x34, NB_PLL = 0x10040, NB_TIMING = 0x10002, NB_PIF0_0 = 0x1100012, NB_PIF0_1 = 0x1100013;

// The chipset: its SMBus function (which tells the south bridge's type)
// and its north bridge.
struct chipset {
  u16 smbus_vendor, smbus_device;
  u8 smbus_revision;
  u16 nb_device;
};

// Puts the chipset's functions in their slots and finds them; the SMBus
// function decodes its window as firmware left it.
pci_dev* plug_chipset(const chipset& c) {
  ktest::board_pci_up();
  char smbus[160];
  snprintf(smbus, sizeof smbus,
           "slot=%d vendor=0x%x device=0x%x class=0x0c0500 revision=0x%x bar0=io:0x10 model=amd_smbus", kSmbusSlot,
           c.smbus_vendor, c.smbus_device, c.smbus_revision);
  char nb[120];
  snprintf(nb, sizeof nb, "slot=%d vendor=0x1022 device=0x%x class=0x060000 model=amd_nb", kNbSlot, c.nb_device);
  if (zs_ktest_pci_function(smbus) || zs_ktest_pci_function(nb)) return nullptr;
  pci_bus* bus = srvt_pci23_controller.bus;
  if (!ktest::pci_sleeping([&] {
        ktest::pci_files_up();
        pci_rescan_bus(bus);
      }))
    return nullptr;
  pci_dev* dev = pci_get_slot(bus, PCI_DEVFN(kSmbusSlot, 0));
  if (dev) pci_write_config_word(dev, PCI_COMMAND, PCI_COMMAND_IO);
  return dev;
}

void unplug_chipset(pci_dev* smbus) {
  pci_bus* bus = srvt_pci23_controller.bus;
  pci_dev* nb = pci_get_slot(bus, PCI_DEVFN(kNbSlot, 0));
  pci_dev_put(smbus);
  ktest::pci_sleeping([&] {
    pci_stop_and_remove_bus_device(smbus);
    if (nb) pci_stop_and_remove_bus_device(nb);
  });
  if (nb) pci_dev_put(nb);
  zs_ktest_pci_clear();
}

// Each south bridge type finds its register window its own way (type 3
// in the SMBus function's configuration space, types 1 and 2 through the
// legacy power-management ports); each north bridge type has its own PLL
// words.
KTEST(pci_usb_amd_pll, first_disable_and_last_enable_change_the_plls) {
  static const struct {
    const char* what;
    chipset c;
    u32 nb_regs[2];
    u32 nb_disabled[2], nb_enabled[2];  // the north bridge words after the first disable and the last enable
  } cases[] = {
      {"type 3", {0x1002, 0x4385, 0x3a, 0x9600}, {NB_PLL, NB_TIMING}, {0x210, 0}, {0x1009, 0x100}},
      {"type 1", {0x1002, 0x4385, 0x40, 0x9601}, {NB_PLL, NB_TIMING}, {0x210, 0}, {0x1009, 0x100}},
      {"type 2", {0x1022, 0x780b, 0x15, 0x1510}, {NB_PIF0_0, NB_PIF0_1}, {0, 0}, {0x1f80, 0x1f80}},
  };
  for (const auto& t : cases) {
    printk(KERN_INFO "AMD PLL: south bridge %s\n", t.what);  // names the case of a failure below
    pci_dev* smbus = plug_chipset(t.c);
    KASSERT(smbus);
    int refs = atomic_read(&smbus->dev.kobj.kref.refcount);
    u64 mark = ktest::log_mark();
    KEXPECT_EQ(usb_amd_find_chipset_info(), 1);
    KEXPECT(strstr(ktest::log_since(mark), "QUIRK: Enable AMD PLL fix") != nullptr);
    mark = ktest::log_mark();
    KEXPECT_EQ(usb_amd_find_chipset_info(), 1);  // counted, not probed again
    KEXPECT(strstr(ktest::log_since(mark), "QUIRK") == nullptr);
    KEXPECT_EQ(atomic_read(&smbus->dev.kobj.kref.refcount), refs + 1);

    struct {
      void (*step)();
      bool disabled;  // the PLL words after the step
    } steps[] = {
        {usb_amd_quirk_pll_disable, true},
        {usb_amd_quirk_pll_disable, true},  // a second user: no change
        {usb_amd_quirk_pll_enable, true},   // one user left
        {usb_amd_quirk_pll_enable, false},  // the last: back
    };
    for (auto& s : steps) {
      s.step();
      KEXPECT_EQ(zs_ktest_pci_amd_reg(kSmbusSlot, SB_PLL), s.disabled ? 0x210u : 0x8u);
      for (int r = 0; r < 2; ++r)
        KEXPECT_EQ(zs_ktest_pci_amd_reg(kNbSlot, t.nb_regs[r]), s.disabled ? t.nb_disabled[r] : t.nb_enabled[r]);
    }
    usb_amd_dev_put();
    KEXPECT_EQ(atomic_read(&smbus->dev.kobj.kref.refcount), refs + 1);
    usb_amd_dev_put();
    KEXPECT_EQ(atomic_read(&smbus->dev.kobj.kref.refcount), refs);
    unplug_chipset(smbus);
  }
}

KTEST(pci_usb_amd_pll, other_smbus_revisions_need_no_fix) {
  static const chipset others[] = {{0x1002, 0x4385, 0x20, 0x9600}, {0x1022, 0x780b, 0x19, 0x1510}};
  for (const auto& c : others) {
    pci_dev* smbus = plug_chipset(c);
    KASSERT(smbus);
    int refs = atomic_read(&smbus->dev.kobj.kref.refcount);
    KEXPECT_EQ(usb_amd_find_chipset_info(), 0);
    KEXPECT_EQ(atomic_read(&smbus->dev.kobj.kref.refcount), refs);
    usb_amd_dev_put();
    unplug_chipset(smbus);
  }
}

}  // namespace
}  // namespace zelvo
