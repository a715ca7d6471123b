// Test support of the board's PCI glue: both controllers registered and
// scanned as start-up does, once per test run.
#pragma once

#include "../../../drivers/pci/ktest_pci.h"
#include "pci-vodedav.h"

namespace zelvo::ktest {

inline void board_pci_up() {
  static bool up;
  if (up) return;
  up = true;
  pci_core_up();
  vodedav_pci_init();
  pcibios_scanbus(&srvt_pci23_controller);
  pcibios_scanbus(&srvt_sata_controller);
}

}  // namespace zelvo::ktest
