// The kernel tests' seam to the PCI USB host controller models.
#include <zelvo/pci_ktest_seam.h>

#include "board.h"
#include "pci_amd_chipset.h"
#include "pci_usb.h"
#include "soc.h"

extern "C" uint32_t zs_ktest_pci_usb_reg(int slot, uint32_t offset) {
  sim::PciFunction* f = sim::Board::current().soc().pci.function(slot, 0);
  sim::PciUsb* usb = f ? dynamic_cast<sim::PciUsb*>(f->model()) : nullptr;
  return usb ? usb->reg(offset) : 0xFFFFFFFFu;
}

extern "C" uint32_t zs_ktest_pci_amd_reg(int slot, uint32_t index) {
  sim::PciFunction* f = sim::Board::current().soc().pci.function(slot, 0);
  sim::PciAmdChipset* chipset = f ? dynamic_cast<sim::PciAmdChipset*>(f->model()) : nullptr;
  return chipset ? chipset->reg(index) : 0xFFFFFFFFu;
}
