// The MIPS PCI host controller record: what the platform's PCI set-up fills
// in for each controller, and the architecture's PCI services.
#pragma once

#include <zelvo/ioport.h>
#include <zelvo/types.h>

namespace zelvo {

struct pci_bus;
struct pci_dev;
struct pci_ops;
struct device;

struct pci_controller {
  pci_controller* next;
  pci_bus* bus;
  void* of_node;  // firmware node given to the root bus's bridge
  pci_ops* pci_ops;
  resource* mem_resource;
  u32 mem_offset;  // CPU address minus bus address in the memory window
  resource* io_resource;
  u32 io_offset;
  // Kernel address of port 0 of the controller's I/O window; 0 = not set,
  // 1 = the window is never used.
  u32 io_map_base;
  int index;  // the PCI domain number
  int need_domain_info;
  int iommu;
  int (*get_busno)();  // the controller's first bus number
  void (*set_busno)(int busno);
};

// The lowest I/O and memory addresses given to devices, relative to a
// controller's window start.
extern u32 PCIBIOS_MIN_IO, PCIBIOS_MIN_MEM;
extern int pci_initialized;

void register_pci_controller(pci_controller* hose);
void unregister_pci_controller(pci_controller* hose);
void pcibios_scanbus(pci_controller* hose);
int pcibios_init();
resource_size_t pcibios_align_resource(void* data, const resource* res, resource_size_t size, resource_size_t align);
int pcibios_enable_device(pci_dev* dev, int mask);
int pcibios_plat_dev_init(pci_dev* dev);
int pcibios_map_irq(const pci_dev* dev, u8 slot, u8 pin);
inline int pcibios_assign_all_busses() { return 1; }
void pcibios_fixup_bus(pci_bus* bus);
// The board's hook for "pci=" words: null when it took the word.
extern char* (*pcibios_plat_setup)(char* str);
char* pcibios_setup(char* str);

}  // namespace zelvo
