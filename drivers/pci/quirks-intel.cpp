// Quirks of Intel chipsets: memory-controller and bridge errata, the I/O
// ranges their LPC and ACPI functions decode outside their BARs, interrupts
// that firmware left enabled, and direct-transfer limits of old chipsets.
#include <asm/io.h>
#include <asm/pci.h>
#include <zelvo/delay.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>

#include "pci_internal.h"
#include "quirks.h"

namespace zelvo {

namespace {

constexpr u16 INTEL = 0x8086;

// An I/O base register of an LPC or ACPI function, claimed when its enable
// bit is set and it lies above the range left to legacy devices.
void lpc_io_region(pci_dev* dev, int enable_reg, u8 enable_bit, int base_reg, u32 size, int index, const char* name) {
  u8 enable = 0;
  pci_read_config_byte(dev, enable_reg, &enable);
  if (!(enable & enable_bit)) return;
  u32 region = 0;
  pci_read_config_dword(dev, base_reg, &region);
  region &= ~3u;
  if (region >= PCIBIOS_MIN_IO) quirk_io_region(dev, region, size, index, name);
}

void ich6_lpc_acpi_gpio(pci_dev* dev) {
  lpc_io_region(dev, 0x44, 0x80, 0x40, 128, PCI_BRIDGE_RESOURCES, "ICH6 ACPI/GPIO/TCO");
  lpc_io_region(dev, 0x4c, 0x10, 0x48, 64, PCI_BRIDGE_RESOURCES + 1, "ICH6 GPIO");
}

void ich6_lpc_generic_decode(pci_dev* dev, int reg, const char* name, u32 size) {
  u32 val = 0;
  pci_read_config_dword(dev, reg, &val);
  if (!(val & 1)) return;
  u32 base = val & 0xfffc & ~(size - 1);
  dev_info(&dev->dev, "%s PIO at %04x-%04x\n", name, base, base + size - 1);
}

void ich7_lpc_generic_decode(pci_dev* dev, int reg, const char* name) {
  u32 val = 0;
  pci_read_config_dword(dev, reg, &val);
  if (!(val & 1)) return;
  u32 base = val & 0xfffc;
  u32 mask = ((val >> 16) & 0xfc) | 3;
  dev_info(&dev->dev, "%s PIO at %04x (mask %04x)\n", name, base, mask);
}

// The size a decode register's mask implies: starting at first, halved
// while the bit of half the size is clear in mask (one unit at least, so
// an empty mask ends the search).
u32 decode_size(u32 first, u32 mask) {
  u32 size = first;
  while (size > 1 && !(mask & (size >> 1))) size >>= 1;
  return size;
}

void piix4_io_quirk(pci_dev* dev, const char* name, int reg, u32 enable) {
  u32 res = 0;
  pci_read_config_dword(dev, reg, &res);
  if ((res & enable) != enable) return;
  u32 size = decode_size(16, (res >> 16) & 0xf);
  u32 base = res & 0xffff & ~(size - 1);
  dev_info(&dev->dev, "%s PIO at %04x-%04x\n", name, base, base + size - 1);
}

void piix4_mem_quirk(pci_dev* dev, const char* name, int reg, u32 enable) {
  u32 res = 0;
  pci_read_config_dword(dev, reg, &res);
  if ((res & enable) != enable) return;
  u32 size = decode_size(8u << 20, (res & 0x3f) << 16);
  u32 base = res & 0xffff0000u & ~(size - 1);
  dev_info(&dev->dev, "%s MMIO at %04x-%04x\n", name, base, base + size - 1);
}

}  // namespace

// Firmware of some boards hides the memory controller's overflow device.
void quirk_unhide_mch_dev6(pci_dev* dev) {
  u8 reg = 0;
  if (pci_read_config_byte(dev, 0xf4, &reg) == 0 && !(reg & 0x02)) {
    dev_info(&dev->dev, "Enabling MCH 'Overflow' Device\n");
    pci_write_config_byte(dev, 0xf4, static_cast<u8>(reg | 0x02));
  }
}

// The PXH bridges' SHPC cannot use MSI.
void quirk_pcie_pxh(pci_dev* dev) {
  pci_msi_off(dev);
  dev->no_msi = 1;
  dev_warn(&dev->dev, "PXH quirk detected; SHPC device MSI disabled\n");
}

// An IDE controller with one channel native and one legacy works only with
// both legacy.
void quirk_ide_samemode(pci_dev* dev) {
  u8 prog = 0;
  pci_read_config_byte(dev, PCI_CLASS_PROG, &prog);
  if ((prog & 5) != 1 && (prog & 5) != 4) return;
  dev_info(&dev->dev, "IDE mode mismatch; forcing legacy mode\n");
  prog &= static_cast<u8>(~5);
  dev->class_ &= ~5u;
  pci_write_config_byte(dev, PCI_CLASS_PROG, prog);
}

// Read completion coalescing of these memory controllers breaks 256-byte
// payloads: turned off whenever the payload size is tuned.
void quirk_intel_mc_errata(pci_dev* dev) {
  static bool reported;
  if (pcie_bus_config == PCIE_BUS_TUNE_OFF) return;
  u16 rcc = 0;
  if (pci_read_config_word(dev, 0x48, &rcc)) {
    dev_err(&dev->dev, "Error attempting to read the read completion coalescing register.\n");
    return;
  }
  if (!(rcc & (1 << 10))) return;
  rcc &= static_cast<u16>(~(1 << 10));
  if (pci_write_config_word(dev, 0x48, rcc)) {
    dev_err(&dev->dev, "Error attempting to write the read completion coalescing register.\n");
    return;
  }
  if (!reported) {
    reported = true;
    dev_info(&dev->dev, "Read completion coalescing disabled due to hardware errata relating to 256B MPS.\n");
  }
}

// The P64H2 bridge may decode I/O windows in 1 KB steps.
void quirk_p64h2_1k_io(pci_dev* dev) {
  u16 en1k = 0;
  pci_read_config_word(dev, 0x40, &en1k);
  if (en1k & 0x200) {
    dev_info(&dev->dev, "Enable I/O Space to 1KB granularity\n");
    dev->io_window_1k = 1;
  }
}

// The 82375 reports itself as a PCI-to-ISA bridge; it bridges to EISA.
void quirk_eisa_bridge(pci_dev* dev) { dev->class_ = 0x060200; }

void quirk_ich7_lpc(pci_dev* dev) {
  ich6_lpc_acpi_gpio(dev);
  ich7_lpc_generic_decode(dev, 0x84, "ICH7 LPC Generic IO decode 1");
  ich7_lpc_generic_decode(dev, 0x88, "ICH7 LPC Generic IO decode 2");
  ich7_lpc_generic_decode(dev, 0x8c, "ICH7 LPC Generic IO decode 3");
  ich7_lpc_generic_decode(dev, 0x90, "ICH7 LPC Generic IO decode 4");
}

void quirk_ich6_lpc(pci_dev* dev) {
  ich6_lpc_acpi_gpio(dev);
  ich6_lpc_generic_decode(dev, 0x84, "LPC Generic IO decode 1", 128);
  ich6_lpc_generic_decode(dev, 0x88, "LPC Generic IO decode 2", 16);
}

void quirk_ich4_lpc_acpi(pci_dev* dev) {
  lpc_io_region(dev, 0x44, 0x10, 0x40, 128, PCI_BRIDGE_RESOURCES, "ICH4 ACPI/GPIO/TCO");
  lpc_io_region(dev, 0x5c, 0x10, 0x58, 64, PCI_BRIDGE_RESOURCES + 1, "ICH4 GPIO");
}

// The PIIX4's ACPI and SMBus ranges are claimed; the device resources it
// decodes for ISA devices are only reported.
void quirk_piix4_acpi(pci_dev* dev) {
  u32 region = 0;
  pci_read_config_dword(dev, 0x40, &region);
  quirk_io_region(dev, region, 64, PCI_BRIDGE_RESOURCES, "PIIX4 ACPI");
  pci_read_config_dword(dev, 0x90, &region);
  quirk_io_region(dev, region, 16, PCI_BRIDGE_RESOURCES + 1, "PIIX4 SMB");
  u32 res_a = 0;
  pci_read_config_dword(dev, 0x5c, &res_a);
  piix4_io_quirk(dev, "PIIX4 devres B", 0x60, 3 << 21);
  piix4_io_quirk(dev, "PIIX4 devres C", 0x64, 3 << 21);
  if (res_a & (1 << 29)) {
    piix4_io_quirk(dev, "PIIX4 devres E", 0x68, 1 << 20);
    piix4_mem_quirk(dev, "PIIX4 devres F", 0x6c, 1 << 7);
  }
  if (res_a & (1 << 30)) {
    piix4_io_quirk(dev, "PIIX4 devres G", 0x70, 1 << 20);
    piix4_mem_quirk(dev, "PIIX4 devres H", 0x74, 1 << 7);
  }
  piix4_io_quirk(dev, "PIIX4 devres I", 0x78, 1 << 20);
  piix4_io_quirk(dev, "PIIX4 devres J", 0x7c, 1 << 20);
}

// Firmware of TigerPoint boards leaves the bus-master status bit set,
// which keeps the processor out of its deeper idle states.
void quirk_tigerpoint_bm_sts(pci_dev* dev) {
  u32 pmbase = 0;
  pci_read_config_dword(dev, 0x40, &pmbase);
  pmbase &= 0xff80;
  void __iomem* port = ioport_map(pmbase, 2);
  if (!port) return;
  if (ioread16(port) & 0x10) {
    dev_info(&dev->dev, "[Firmware Bug]: TigerPoint LPC.BM_STS cleared\n");
    iowrite16(0x10, port);
  }
  ioport_unmap(port);
}

// Integrated graphics whose firmware left its interrupts enabled, before
// any driver handles them. The register lies 0x4400c into BAR 0: a BAR too
// short to hold it is left alone.
void disable_igfx_irq(pci_dev* dev) {
  constexpr u32 kIer = 0x4400c;
  if (!(pci_resource_flags(dev, 0) & IORESOURCE_MEM) || pci_resource_len(dev, 0) < kIer + 4) return;
  auto* regs = static_cast<u8 __iomem*>(pci_iomap(dev, 0, 0));
  if (!regs) {
    dev_warn(&dev->dev, "igfx quirk: Can't iomap PCI device\n");
    return;
  }
  if (readl(regs + kIer)) {
    dev_warn(&dev->dev, "BIOS left Intel GPU interrupts enabled; disabling\n");
    writel(0, regs + kIer);
  }
  pci_iounmap(dev, regs);
}

// There is no link power management here; the report stays.
void quirk_disable_aspm_l0s(pci_dev* dev) { dev_info(&dev->dev, "Disabling L0s\n"); }

// e100 controllers whose firmware left their interrupts unmasked would
// raise them before a driver is there to take them.
void quirk_e100_interrupt(pci_dev* dev) {
  static const u16 ids[][2] = {{0x1029, 0x1029}, {0x1030, 0x1034}, {0x1038, 0x103e}, {0x1050, 0x1057},
                               {0x1059, 0x1059}, {0x1064, 0x106b}, {0x1091, 0x1095}, {0x1209, 0x1209},
                               {0x1229, 0x1229}, {0x2449, 0x2449}, {0x2459, 0x2459}, {0x245d, 0x245d},
                               {0x27dc, 0x27dc}};
  bool listed = false;
  for (const auto& r : ids) listed |= dev->device >= r[0] && dev->device <= r[1];
  if (!listed) return;
  u16 command = 0;
  pci_read_config_word(dev, PCI_COMMAND, &command);
  if (!(command & PCI_COMMAND_MEMORY) || !pci_resource_start(dev, 0) ||
      !(pci_resource_flags(dev, 0) & IORESOURCE_MEM))
    return;
  if (dev->pm_cap) {
    u16 pmcsr = 0;
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    if (pmcsr & PCI_PM_CTRL_STATE_MASK) return;
  }
  auto* csr = static_cast<u8 __iomem*>(ioremap_nocache(static_cast<u32>(pci_resource_start(dev, 0)), 8));
  if (!csr) {
    dev_warn(&dev->dev, "Can't map e100 registers\n");
    return;
  }
  if (readb(csr + 3) == 0) {
    dev_warn(&dev->dev, "Firmware left e100 interrupts enabled; disabling\n");
    writeb(1, csr + 3);
  }
  iounmap(csr);
}

// These PCI Express ports need 120 ms after D3hot and cannot use D1 or D2.
void quirk_intel_pcie_pm(pci_dev* dev) {
  pci_pm_d3_delay = 120;
  dev->no_d1d2 = 1;
}

// The memory controller hubs' ports cannot use MSI.
void quirk_pcie_mch(pci_dev* dev) {
  pci_msi_off(dev);
  dev->no_msi = 1;
}

// The C0 revision of the 450NX bridge corrupts restreamed reads.
void quirk_disable_pxb(pci_dev* dev) {
  if (dev->revision != 0x04) return;
  u16 config = 0;
  pci_read_config_word(dev, 0x40, &config);
  if (config & (1 << 6)) {
    config &= static_cast<u16>(~(1 << 6));
    pci_write_config_word(dev, 0x40, config);
    dev_info(&dev->dev, "C0 revision 450NX. Disabling PCI restreaming\n");
  }
}

void quirk_natoma(pci_dev* dev) {
  quirk_pci_problem(dev, PCIPCI_NATOMA, PCIPCI_NATOMA, "Limiting direct PCI/PCI transfers\n");
}

void quirk_triton(pci_dev* dev) {
  quirk_pci_problem(dev, PCIPCI_TRITON, PCIPCI_TRITON, "Limiting direct PCI/PCI transfers\n");
}

// With the 440FX host bridge, the PIIX3 must release the bus passively.
void quirk_passive_release(pci_dev* dev) {
  pci_dev* d = nullptr;
  while ((d = pci_get_device(INTEL, 0x7000, d))) {
    u8 dlc = 0;
    pci_read_config_byte(d, 0x82, &dlc);
    if (!(dlc & 2)) {
      dev_info(&dev->dev, "PIIX3: Enabling Passive Release\n");
      pci_write_config_byte(d, 0x82, static_cast<u8>(dlc | 2));
    }
  }
}

}  // namespace zelvo
