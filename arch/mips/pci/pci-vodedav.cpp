// The board's PCI glue: the external PCI 2.3 bridge, reached through an
// index/data register pair, and the SATA controller behind its own bridge,
// whose configuration space the kernel emulates; interrupt routing by slot
// and pin; the early fixup that makes the core assign every window afresh;
// and the "pci=off" word.
#include <asm/io.h>
#include <asm/pci.h>
#include <asm/vodedav.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/pci.h>
#include <zelvo/pci_ids.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "pci-vodedav.h"

namespace zelvo {

namespace {

resource pci23_mem = {0xD0000000, 0xEFFFFFFF, "External PCI2.3 MEM", IORESOURCE_MEM, nullptr, nullptr, nullptr};
resource pci23_io = {0x400, 0x83FF, "External PCI2.3 IO", IORESOURCE_IO, nullptr, nullptr, nullptr};
resource sata_mem = {0x10510000, 0x1051FFFF, "Internal SATA PCI-X MEM", IORESOURCE_MEM, nullptr, nullptr, nullptr};
resource sata_io = {0x8400, 0x87FF, "Internal SATA PCI-X IO (unavailable)", IORESOURCE_IO, nullptr, nullptr, nullptr};
resource pcie_mem = {0xA0000000, 0xBFFFFFFF, "External PCIe MEM", IORESOURCE_MEM, nullptr, nullptr, nullptr};
resource pcie_io = {0x8800, 0x8BFF, "External PCIe IO (unavailable)", IORESOURCE_IO, nullptr, nullptr, nullptr};

constexpr u32 PCI23_BRIDGE = 0x10000200, SATA_BRIDGE = 0x10500200;
constexpr u32 PCI23_IO_PHYS = 0xF0000000, PCI23_REGS_PHYS = 0xF0600000;

u32 bridge_reg(u32 base, u32 off) { return readl(from_kaddr(0xA0000000u + base + off)); }
void set_bridge_reg(u32 base, u32 off, u32 value) { writel(value, from_kaddr(0xA0000000u + base + off)); }

void __iomem* map_uncached(u32 phys, u32 size) { return ioremap_nocache(phys, size); }

}  // namespace

int get_busno_pci23() { return 0; }
int get_busno_sata() { return 1; }
int get_busno_pcie() { return 2; }

pci_ops vodedav_pci_ops = {srvt_pci_read_config, srvt_pci_write_config};
pci_ops vodedav_sata_ops = {srvt_sata_read_config, srvt_sata_write_config};

pci_controller srvt_pci23_controller = {
    .pci_ops = &vodedav_pci_ops, .mem_resource = &pci23_mem, .io_resource = &pci23_io, .get_busno = get_busno_pci23};
pci_controller srvt_sata_controller = {.pci_ops = &vodedav_sata_ops,
                                       .mem_resource = &sata_mem,
                                       .io_resource = &sata_io,
                                       .io_map_base = 1,
                                       .get_busno = get_busno_sata};
pci_controller srvt_pcie_controller = {.pci_ops = &vodedav_pci_ops,
                                       .mem_resource = &pcie_mem,
                                       .io_resource = &pcie_io,
                                       .io_map_base = 1,
                                       .get_busno = get_busno_pcie};

srvt_bus srvt_buses[3] = {
    {&srvt_pci23_controller, "PCI2.3", 0, 0, 11, 8, 0, nullptr, nullptr},
    {&srvt_sata_controller, "SATA", 0, 0, 15, 12, 1, nullptr, nullptr},
    {&srvt_pcie_controller, "PCIe", 1, 20, 15, 12, 0, nullptr, nullptr},
};

// Until start-up fills it: all 0 but the interrupt pin (A).
u32 sata_pci_reg[SATA_PCI_REGS] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Interrupts by slot and pin (A first); 0 is none.
const s8 srvt_irq_tab_docsis[16][4] = {{},         {}, {}, {}, {35, 33, 0, 0}, {}, {}, {34, 0, 0, 0}, {}, {}, {}, {},
                                       {}, {33, 34, 0, 0}, {35, 0, 0, 0}, {}};
const s8 srvt_irq_tab[16][4] = {{}, {}, {}, {}, {35, 33, 0, 0}, {}, {}, {}, {}, {}, {}, {}, {}, {33, 34, 0, 0}, {34, 0, 0, 0}, {}};

// The record of the bus's controller; the index has no bus field, so only
// each controller's root bus can be reached.
srvt_bus* srvt_bus_of(const pci_bus* bus) {
  if (!bus || bus->parent) return nullptr;
  for (srvt_bus& b : srvt_buses)
    if (b.controller == bus->host_data) return &b;
  return nullptr;
}

namespace {

int bus_index(const srvt_bus* b) { return static_cast<int>(b - srvt_buses); }

// Which buses answer for a devfn: the SATA bus has only its one function,
// the PCI Express bus is not driven.
bool reachable(const srvt_bus* b, u32 devfn) {
  if (!b || bus_index(b) == 2) return false;
  return bus_index(b) != 1 || devfn == 0;
}

u32 config_index(const srvt_bus* b, u32 devfn, int where) {
  return (static_cast<u32>(where) & ~3u) | b->busno << b->bus_shift | PCI_SLOT(devfn) << b->slot_shift |
         PCI_FUNC(devfn) << b->func_shift;
}

}  // namespace

int srvt_pci_read_config(pci_bus* bus, u32 devfn, int where, int size, u32* value) {
  srvt_bus* b = srvt_bus_of(bus);
  if (!reachable(b, devfn)) return PCIBIOS_FUNC_NOT_SUPPORTED;
  BUG_ON((where & 3) + size > 4);
  writel(config_index(b, devfn, where), b->index_reg);
  readl(b->index_reg);
  u32 data = readl(b->data_reg);
  u32 mask = size == 4 ? 0xffffffff : (1u << (8 * size)) - 1;
  *value = (data >> (8 * (where & 3))) & mask;
  return 0;
}

int srvt_pci_write_config(pci_bus* bus, u32 devfn, int where, int size, u32 value) {
  srvt_bus* b = srvt_bus_of(bus);
  if (!reachable(b, devfn)) return PCIBIOS_FUNC_NOT_SUPPORTED;
  BUG_ON((where & 3) + size > 4);
  u32 index = config_index(b, devfn, where);
  writel(index, b->index_reg);
  readl(b->index_reg);
  if (size == 4) {
    writel(value, b->data_reg);
    readl(b->data_reg);
    return 0;
  }
  u32 old = readl(b->data_reg);
  u32 shift = 8 * (where & 3);
  u32 mask = ((1u << (8 * size)) - 1) << shift;
  u32 merged = (old & ~mask) | ((value << shift) & mask);
  writel(index, b->index_reg);
  readl(b->index_reg);
  writel(merged, b->data_reg);
  readl(b->data_reg);
  return 0;
}

int srvt_sata_read_config(pci_bus* bus, u32 devfn, int where, int size, u32* value) {
  srvt_bus* b = srvt_bus_of(bus);
  if (!reachable(b, devfn)) return PCIBIOS_FUNC_NOT_SUPPORTED;
  BUG_ON((where & 3) + size > 4);
  *value = where >= 0 && where < SATA_PCI_REGS ? sata_pci_reg[where] : 0;
  return 0;
}

int srvt_sata_write_config(pci_bus* bus, u32 devfn, int where, int size, u32 value) {
  srvt_bus* b = srvt_bus_of(bus);
  if (!reachable(b, devfn)) return PCIBIOS_FUNC_NOT_SUPPORTED;
  BUG_ON((where & 3) + size > 4);
  if (where == 0x24) sata_pci_reg[where] = value & ~0xfffu;
  else if (where >= 0 && where < SATA_PCI_REGS) sata_pci_reg[where] = value;
  return 0;
}

int pcibios_map_irq(const pci_dev* dev, u8 slot, u8 pin) {
  if (srvt_bus_of(dev->bus) == &srvt_buses[1]) return 42;
  if (slot >= 16 || pin < 1 || pin > 4) return 0;
  return (srvt_docsis_platform ? srvt_irq_tab_docsis : srvt_irq_tab)[slot][pin - 1];
}

void srvt_pcibios_fixup(pci_dev* dev) {
  srvt_bus* b = srvt_bus_of(dev->bus);
  u32 slot = PCI_SLOT(dev->devfn);
  int irq = 0;
  if (b == &srvt_buses[1]) irq = 42;
  else if (slot < 16) irq = (srvt_docsis_platform ? srvt_irq_tab_docsis : srvt_irq_tab)[slot][0];
  printk(KERN_INFO "PCI: found device %04x:%04x on %s bus, slot %d (irq %d)\n", dev->vendor, dev->device,
         b ? b->name : "unknown", slot, irq);
  static const int cleared[] = {0x04, 0x10, 0x14, 0x18, 0x1C, 0x20, 0x24, 0x3C};
  for (int where : cleared) pci_write_config_dword(dev, where, 0);
}

const pci_fixup srvt_early_fixup = {static_cast<u16>(PCI_ANY_ID), static_cast<u16>(PCI_ANY_ID), PCI_ANY_ID, 8,
                                    srvt_pcibios_fixup};

int pcibios_plat_dev_init(pci_dev*) { return 0; }

char* vodedav_pcibios_setup(char* str) {
  if (strcmp(str, "off") == 0) {
    srvt_pci_enabled = srvt_sata_enabled = srvt_pcie_enabled = 0;
    return nullptr;
  }
  return str;
}

void srvt_early_pcie_setup() {}
void srvt_setup_pcie_bridge() {}

namespace {

void pci23_init() {
  __request_region(&iomem_resource, PCI23_IO_PHYS, 6u << 20, "External PCI2.3 IO", 0);
  __request_region(&iomem_resource, PCI23_REGS_PHYS, 12, "External PCI2.3 registers", 0);
  auto* regs = static_cast<u8 __iomem*>(map_uncached(PCI23_REGS_PHYS, 12));
  srvt_buses[0].index_reg = regs + 4;
  srvt_buses[0].data_reg = regs + 8;
  set_bridge_reg(PCI23_BRIDGE, 0x04, bridge_reg(PCI23_BRIDGE, 0x04) | 7);
  set_bridge_reg(PCI23_BRIDGE, 0x50, 0xD0000000);
  set_bridge_reg(PCI23_BRIDGE, 0x54, 0xD8000000);
  set_bridge_reg(PCI23_BRIDGE, 0x58, 0xE0000000);
  set_bridge_reg(PCI23_BRIDGE, 0x5C, 0xE8000000);
  set_bridge_reg(PCI23_BRIDGE, 0x60, 0);
  set_bridge_reg(PCI23_BRIDGE, 0x64, 0x00200000);
  set_bridge_reg(PCI23_BRIDGE, 0x68, 0x00400000);
  set_bridge_reg(PCI23_BRIDGE, 0x14, 0xFFFFFFF0);
  u32 window_mb = (0u - (bridge_reg(PCI23_BRIDGE, 0x14) & 0xFFFFFFF0)) >> 20;
  printk(KERN_INFO "PCI2.3->SDRAM window: %lu MB\n", static_cast<unsigned long>(window_mb));
  if (window_mb < srvt_dram0_size_mb)
    printk(KERN_WARNING "WARNING: PCI2.3 window size is smaller than system memory\n");
  set_bridge_reg(PCI23_BRIDGE, 0x14, 0);
  set_bridge_reg(PCI23_BRIDGE, 0x18, 0x80000000);
  set_bridge_reg(PCI23_BRIDGE, 0x1C, 0x80000000);
  set_bridge_reg(PCI23_BRIDGE, 0x10, 0x80000000);
  u32 v = bridge_reg(PCI23_BRIDGE, 0x6C) & ~3u;
  set_bridge_reg(PCI23_BRIDGE, 0x6C, v);
  set_bridge_reg(PCI23_BRIDGE, 0x6C, v);
  u32 io = to_kaddr(map_uncached(PCI23_IO_PHYS, 0x8000));
  srvt_pci23_controller.io_map_base = io - 0x400;
  mips_io_port_base = io - 0x400;
  register_pci_controller(&srvt_pci23_controller);
}

void sata_set_config(u32 where, u32 value) {
  set_bridge_reg(SATA_BRIDGE, 0x08, where);
  bridge_reg(SATA_BRIDGE, 0x08);
  set_bridge_reg(SATA_BRIDGE, 0x0C, value);
  bridge_reg(SATA_BRIDGE, 0x0C);
}

void sata_init() {
  set_bridge_reg(SATA_BRIDGE, 0x04, 0x33);
  set_bridge_reg(SATA_BRIDGE, 0x10, 1);
  set_bridge_reg(SATA_BRIDGE, 0x14, 0);
  set_bridge_reg(SATA_BRIDGE, 0x18, 0x10510000);
  set_bridge_reg(SATA_BRIDGE, 0x1C, 0);
  sata_set_config(0x24, 0x10510000);
  sata_set_config(0x04, 6);
  sata_set_config(0x3C, 0x000F0100);
  sata_set_config(0x0C, 0x0080FF00);
  sata_pci_reg[8] = 0x01010F00;
  // The controller's own identifier word tells its generation apart.
  set_bridge_reg(SATA_BRIDGE, 0x08, 0x00);
  bridge_reg(SATA_BRIDGE, 0x08);
  u32 id = bridge_reg(SATA_BRIDGE, 0x0C);
  if ((id & 0xFFFF) != PCI_VENDOR_ID_SRVT) id = PCI_VENDOR_ID_SRVT | static_cast<u32>(PCI_DEVICE_ID_SRVT_SATA2) << 16;
  sata_pci_reg[0] = id;
  register_pci_controller(&srvt_sata_controller);
}

}  // namespace

int vodedav_pci_init() {
  pci_register_fixup(pci_fixup_early, &srvt_early_fixup);
  pcibios_plat_setup = vodedav_pcibios_setup;
  if (srvt_pci_enabled) pci23_init();
  if (srvt_sata_enabled) sata_init();
  return 0;
}
arch_initcall(vodedav_pci_init);

}  // namespace zelvo
