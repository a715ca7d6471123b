// The board's PCI glue as its tests and the DMA translation see it.
#pragma once

#include <asm/pci.h>
#include <zelvo/pci.h>

namespace zelvo {

// One of the SoC's PCI buses: its controller, name, how a configuration
// index is built, whether its devices see physical memory unchanged, and
// its index and data registers.
struct srvt_bus {
  pci_controller* controller;
  const char* name;
  u32 busno, bus_shift, slot_shift, func_shift;
  u32 no_collapse;
  void __iomem* index_reg;
  void __iomem* data_reg;
};

inline constexpr int SATA_PCI_REGS = 62;

extern srvt_bus srvt_buses[3];
extern u32 sata_pci_reg[SATA_PCI_REGS];
extern pci_controller srvt_pci23_controller, srvt_sata_controller, srvt_pcie_controller;
extern pci_ops vodedav_pci_ops, vodedav_sata_ops;

srvt_bus* srvt_bus_of(const pci_bus* bus);
int srvt_pci_read_config(pci_bus* bus, u32 devfn, int where, int size, u32* value);
int srvt_pci_write_config(pci_bus* bus, u32 devfn, int where, int size, u32 value);
int srvt_sata_read_config(pci_bus* bus, u32 devfn, int where, int size, u32* value);
int srvt_sata_write_config(pci_bus* bus, u32 devfn, int where, int size, u32 value);
void srvt_pcibios_fixup(pci_dev* dev);
char* vodedav_pcibios_setup(char* str);
int vodedav_pci_init();
int get_busno_pci23();
int get_busno_sata();
int get_busno_pcie();

}  // namespace zelvo
