// Quirks of other chipsets (SiS, AMD and ATI, ALi, NVIDIA, NEC, Cyrix):
// hidden SMBus functions, IDE modes, ordering and read-size errata, and
// the bus-wide transfer problems that drivers look up.
#include <zelvo/ioport.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>

#include "quirks.h"

namespace zelvo {

// SiS 96x south bridges hide their SMBus function behind bit 4 of 0x77.
void quirk_sis_96x_smbus(pci_dev* dev) {
  u8 val = 0;
  pci_read_config_byte(dev, 0x77, &val);
  if (val & 0x10) {
    dev_info(&dev->dev, "Enabling SiS 96x SMBus\n");
    pci_write_config_byte(dev, 0x77, static_cast<u8>(val & ~0x10));
  }
}

// The SiS 503 LPC bridge of a 96x south bridge shows its real ID once bit
// 6 of 0x40 is set; anything else is put back as it was.
void quirk_sis_503(pci_dev* dev) {
  u8 reg = 0;
  pci_read_config_byte(dev, 0x40, &reg);
  pci_write_config_byte(dev, 0x40, static_cast<u8>(reg | (1 << 6)));
  u16 devid = 0;
  pci_read_config_word(dev, PCI_DEVICE_ID, &devid);
  if ((devid & 0xfff0) != 0x0960 && devid != 0x0018) {
    pci_write_config_byte(dev, 0x40, reg);
    return;
  }
  dev->device = devid;
  quirk_sis_96x_smbus(dev);
}

// SATA controllers of these south bridges left in IDE mode by firmware
// are switched to AHCI.
void quirk_amd_ide_mode(pci_dev* dev) {
  u8 subclass = 0;
  pci_read_config_byte(dev, PCI_CLASS_DEVICE, &subclass);
  if (subclass != 0x01) return;
  u8 tmp = 0;
  pci_read_config_byte(dev, 0x40, &tmp);
  pci_write_config_byte(dev, 0x40, static_cast<u8>(tmp | 1));
  pci_write_config_byte(dev, PCI_CLASS_PROG, 0x01);
  pci_write_config_byte(dev, PCI_CLASS_DEVICE, 0x06);
  pci_write_config_byte(dev, 0x40, tmp);
  dev->class_ = 0x010601;
  dev_info(&dev->dev, "set SATA to AHCI mode\n");
}

void quirk_ali7101_acpi(pci_dev* dev) {
  u16 region = 0;
  pci_read_config_word(dev, 0xe0, &region);
  quirk_io_region(dev, region, 64, PCI_BRIDGE_RESOURCES, "ali7101 ACPI");
  pci_read_config_word(dev, 0xe2, &region);
  quirk_io_region(dev, region, 32, PCI_BRIDGE_RESOURCES + 1, "ali7101 SMB");
}

// The CS5536 ISA bridge's BAR 0 is 8 ports, whatever its header says.
void quirk_cs5536_vsa(pci_dev* dev) {
  resource* r = &dev->resource[0];
  if (pci_resource_len(dev, 0) != 8) {
    r->end = r->start + 7;
    dev_info(&dev->dev, "CS5536 ISA bridge bug detected (incorrect header); workaround applied.\n");
  }
}

// The CK804 links its AER capability into the extended list only when asked.
void quirk_nvidia_ck804_pcie_aer_ext_cap(pci_dev* dev) {
  u8 b = 0;
  if (pci_read_config_byte(dev, 0xf41, &b) == 0 && !(b & 0x20)) {
    pci_write_config_byte(dev, 0xf41, static_cast<u8>(b | 0x20));
    dev_info(&dev->dev, "Linking AER extended capability\n");
  }
}

// The MediaGX and Geode host bridges disconnect slaves at a boundary they
// cannot keep.
void quirk_mediagx_master(pci_dev* dev) {
  u8 reg = 0;
  pci_read_config_byte(dev, 0x41, &reg);
  if (reg & 2) {
    reg &= static_cast<u8>(~2);
    dev_info(&dev->dev, "Fixup for MediaGX/Geode Slave Disconnect Boundary (0x41=0x%02x)\n", reg);
    pci_write_config_byte(dev, 0x41, reg);
  }
}

// Firmware of some AMD-762 boards leaves the bridge's ordering rules off.
void quirk_amd_ordering(pci_dev* dev) {
  u32 pcic = 0;
  pci_read_config_dword(dev, 0x4c, &pcic);
  if ((pcic & 6) == 6) return;
  pcic |= 6;
  dev_warn(&dev->dev, "BIOS failed to enable PCI standards compliance; fixing this error\n");
  pci_write_config_dword(dev, 0x4c, pcic);
  pci_read_config_dword(dev, 0x84, &pcic);
  pcic |= 1u << 23;
  pci_write_config_dword(dev, 0x84, pcic);
}

// Early AMD-8131 revisions must not have their PCI-X read byte count raised.
void quirk_amd_8131_mmrbc(pci_dev* dev) {
  if (dev->child_bus && dev->revision <= 0x12) {
    dev_info(&dev->dev, "AMD8131 rev %x detected; disabling PCI-X MMRBC\n", dev->revision);
    dev->child_bus->bus_flags |= PCI_BUS_FLAGS_NO_MMRBC;
  }
}

// This north bridge hangs the machine on accesses to the VGA ports it does
// not decode: they are kept from other users.
void quirk_ati_exploding_mce(pci_dev* dev) {
  dev_info(&dev->dev, "ATI Northbridge, reserving I/O ports 0x3b0 to 0x3bb\n");
  __request_region(&ioport_resource, 0x3b0, 12, "RadeonIGP", 0);
  __request_region(&ioport_resource, 0x3d3, 1, "RadeonIGP", 0);
}

void quirk_alimagik(pci_dev* dev) {
  quirk_pci_problem(dev, PCIPCI_ALIMAGIK, PCIPCI_ALIMAGIK | PCIPCI_TRITON, "Limiting direct PCI/PCI transfers\n");
}

void quirk_nopciamd(pci_dev* dev) {
  u8 rev = 0;
  pci_read_config_byte(dev, PCI_REVISION_ID, &rev);
  if (rev == 0x13) {
    dev_info(&dev->dev, "Chipset erratum: Disabling direct PCI/AGP transfers\n");
    pci_pci_problems |= PCIAGP_FAIL;
  }
}

void quirk_nopcipci(pci_dev* dev) {
  quirk_pci_problem(dev, PCIPCI_FAIL, PCIPCI_FAIL, "Disabling direct PCI/PCI transfers\n");
}

// ISA DMA through these bridges hangs unless drivers work around it.
void quirk_isa_dma_hangs(pci_dev* dev) {
  if (isa_dma_bridge_buggy) return;
  isa_dma_bridge_buggy = 1;
  dev_info(&dev->dev, "Activating ISA DMA hang workarounds\n");
}

}  // namespace zelvo
