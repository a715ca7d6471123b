// A function's expansion ROM: mapped through its ROM BAR with the decoder
// on, its length taken from the images' own headers but never past the
// window.
#include <zelvo/errno.h>
#include <zelvo/io.h>
#include <zelvo/kaddr.h>
#include <zelvo/mm.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

#include "pci_internal.h"

namespace zelvo {

int pci_enable_rom(pci_dev* dev) {
  resource* res = &dev->resource[PCI_ROM_RESOURCE];
  if (!res->flags) return -1;
  u32 bus = pcibios_resource_to_bus(dev, res);
  u32 rom = 0;
  pci_read_config_dword(dev, dev->rom_reg, &rom);
  rom = (rom & ~PCI_ROM_ADDRESS_MASK) | bus | PCI_ROM_ADDRESS_ENABLE;
  pci_write_config_dword(dev, dev->rom_reg, rom);
  return 0;
}

void pci_disable_rom(pci_dev* dev) {
  u32 rom = 0;
  pci_read_config_dword(dev, dev->rom_reg, &rom);
  pci_write_config_dword(dev, dev->rom_reg, rom & ~PCI_ROM_ADDRESS_ENABLE);
}

// Every header is checked to lie inside the window before it is read, so a
// ROM whose images claim more than the BAR holds is cut at the window.
size_t pci_get_rom_size(pci_dev* dev, void __iomem* rom, size_t size) {
  auto* base = static_cast<u8 __iomem*>(rom);
  size_t image = 0;
  bool last = false;
  do {
    if (image + 26 > size) break;
    u8 __iomem* at = base + image;
    if (readb(at) != 0x55) {
      dev_err(&dev->dev, "Invalid ROM contents\n");
      break;
    }
    if (readb(at + 1) != 0xAA) break;
    size_t pds = readb(at + 24) | readb(at + 25) << 8;
    if (image + pds + 24 > size) break;
    u8 __iomem* data = at + pds;
    if (readb(data) != 'P' || readb(data + 1) != 'C' || readb(data + 2) != 'I' || readb(data + 3) != 'R') break;
    last = readb(data + 21) & 0x80;
    size_t length = (readb(data + 16) | readb(data + 17) << 8) * 512u;
    if (!length) break;
    image += length;
  } while (!last && image < size);
  return image < size ? image : size;
}

void __iomem* pci_map_rom(pci_dev* dev, size_t* size) {
  resource* res = &dev->resource[PCI_ROM_RESOURCE];
  u32 start;
  if (res->flags & IORESOURCE_ROM_SHADOW) {
    // The legacy video ROM area.
    start = 0xC0000;
    *size = 0x20000;
  } else if (res->flags & (IORESOURCE_ROM_COPY | IORESOURCE_ROM_BIOS_COPY)) {
    *size = pci_resource_len(dev, PCI_ROM_RESOURCE);
    return static_cast<void __iomem*>(from_kaddr(res->start));
  } else {
    if (!res->parent && pci_assign_resource(dev, PCI_ROM_RESOURCE)) return nullptr;
    start = res->start;
    *size = pci_resource_len(dev, PCI_ROM_RESOURCE);
    if (!*size) return nullptr;
    if (pci_enable_rom(dev)) return nullptr;
  }
  void __iomem* rom = ioremap(start, static_cast<u32>(*size));
  if (!rom) {
    if (!(res->flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW | IORESOURCE_ROM_COPY))) pci_disable_rom(dev);
    return nullptr;
  }
  *size = pci_get_rom_size(dev, rom, *size);
  return rom;
}

void pci_unmap_rom(pci_dev* dev, void __iomem* rom) {
  resource* res = &dev->resource[PCI_ROM_RESOURCE];
  if (res->flags & (IORESOURCE_ROM_COPY | IORESOURCE_ROM_BIOS_COPY)) return;
  iounmap(rom);
  if (!(res->flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW))) pci_disable_rom(dev);
}

void pci_cleanup_rom(pci_dev* dev) {
  resource* res = &dev->resource[PCI_ROM_RESOURCE];
  if (!(res->flags & IORESOURCE_ROM_COPY)) return;
  kfree(from_kaddr(res->start));
  res->flags &= ~IORESOURCE_ROM_COPY;
  res->start = 0;
  res->end = 0;
}

void __iomem* pci_platform_rom(pci_dev* dev, size_t* size) {
  if (!dev->rom || !dev->rom_len) return nullptr;
  *size = dev->rom_len;
  return static_cast<void __iomem*>(__va(dev->rom));
}

// ---- VPD fields ----
// VPD is a run of resources: a large one (bit 7 of the first byte) has a
// 16-bit length after its tag byte; a small one carries its length in the
// low three bits, and the small tag 0x78 ends the data.

int pci_vpd_find_tag(const u8* buf, unsigned off, unsigned len, u8 rdt) {
  for (unsigned i = off; i < len;) {
    u8 val = buf[i];
    if (val & PCI_VPD_LRDT) {
      if (i + PCI_VPD_LRDT_TAG_SIZE > len) break;
      if (val == rdt) return static_cast<int>(i);
      i += PCI_VPD_LRDT_TAG_SIZE + (buf[i + 1] | buf[i + 2] << 8);
    } else {
      u8 tag = val & ~PCI_VPD_SRDT_LEN_MASK;
      if (tag == rdt) return static_cast<int>(i);
      if (tag == PCI_VPD_SRDT_END) break;
      i += PCI_VPD_SRDT_TAG_SIZE + (val & PCI_VPD_SRDT_LEN_MASK);
    }
  }
  return -ENOENT;
}

// Fields of a read-only or read-write resource: two keyword characters
// and a length byte, then the data.
int pci_vpd_find_info_keyword(const u8* buf, unsigned off, unsigned len, const char* kw) {
  for (unsigned i = off; i + PCI_VPD_INFO_FLD_HDR_SIZE <= off + len;
       i += PCI_VPD_INFO_FLD_HDR_SIZE + buf[i + 2]) {
    if (buf[i] == static_cast<u8>(kw[0]) && buf[i + 1] == static_cast<u8>(kw[1])) return static_cast<int>(i);
  }
  return -ENOENT;
}

}  // namespace zelvo
