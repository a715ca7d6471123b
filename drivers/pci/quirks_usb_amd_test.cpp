// The AMD PLL workaround on the board's bus: an SB700-class SMBus function
// whose register window firmware placed in I/O space, and its north
// bridge. Drivers count themselves in; the first disable and the last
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
constexpr u32 SB_PLL = 0x34, NB_PLL = 0x10040, NB_TIMING = 0x10002;

// Puts the chipset's functions in their slots and finds them; the SMBus
// function decodes its window as firmware left it.
pci_dev* plug_chipset(u32 smbus_revision) {
  ktest::board_pci_up();
  char smbus[160];
  snprintf(smbus, sizeof smbus, "slot=%d vendor=0x1002 device=0x4385 class=0x0c0500 revision=0x%x bar0=io:0x10 model=amd_smbus",
           kSmbusSlot, smbus_revision);
  char nb[120];
  snprintf(nb, sizeof nb, "slot=%d vendor=0x1022 device=0x9600 class=0x060000 model=amd_nb", kNbSlot);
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

KTEST(pci_usb_amd_pll, first_disable_and_last_enable_change_the_plls) {
  pci_dev* smbus = plug_chipset(0x3a);  // revision 0x30..0x3B: window base in configuration space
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
    u32 sb, nb, timing;  // the PLL words after the step
  } steps[] = {
      {usb_amd_quirk_pll_disable, 0x00000210, 0x00000210, 0x00000000},
      {usb_amd_quirk_pll_disable, 0x00000210, 0x00000210, 0x00000000},  // a second user: no change
      {usb_amd_quirk_pll_enable, 0x00000210, 0x00000210, 0x00000000},   // one user left
      {usb_amd_quirk_pll_enable, 0x00000008, 0x00001009, 0x00000100},   // the last: back
  };
  for (auto& s : steps) {
    s.step();
    KEXPECT_EQ(zs_ktest_pci_amd_reg(kSmbusSlot, SB_PLL), s.sb);
    KEXPECT_EQ(zs_ktest_pci_amd_reg(kNbSlot, NB_PLL), s.nb);
    KEXPECT_EQ(zs_ktest_pci_amd_reg(kNbSlot, NB_TIMING), s.timing);
  }
  usb_amd_dev_put();
  KEXPECT_EQ(atomic_read(&smbus->dev.kobj.kref.refcount), refs + 1);
  usb_amd_dev_put();
  KEXPECT_EQ(atomic_read(&smbus->dev.kobj.kref.refcount), refs);
  unplug_chipset(smbus);
}

KTEST(pci_usb_amd_pll, other_smbus_revisions_need_no_fix) {
  pci_dev* smbus = plug_chipset(0x20);
  KASSERT(smbus);
  int refs = atomic_read(&smbus->dev.kobj.kref.refcount);
  KEXPECT_EQ(usb_amd_find_chipset_info(), 0);
  KEXPECT_EQ(atomic_read(&smbus->dev.kobj.kref.refcount), refs);
  usb_amd_dev_put();
  unplug_chipset(smbus);
}

}  // namespace
}  // namespace zelvo
