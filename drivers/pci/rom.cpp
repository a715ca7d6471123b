// A function's expansion ROM: mapped through its ROM BAR with the decoder
// on, its length taken from the images' own headers but never past the
// window.
#include <zelvo/io.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>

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
  if (!res->parent && pci_assign_resource(dev, PCI_ROM_RESOURCE)) return nullptr;
  u32 start = res->start;
  *size = pci_resource_len(dev, PCI_ROM_RESOURCE);
  if (!*size) return nullptr;
  if (pci_enable_rom(dev)) return nullptr;
  void __iomem* rom = ioremap(start, static_cast<u32>(*size));
  if (!rom) {
    if (!(res->flags & 0x7)) pci_disable_rom(dev);
    return nullptr;
  }
  *size = pci_get_rom_size(dev, rom, *size);
  return rom;
}

void pci_unmap_rom(pci_dev* dev, void __iomem* rom) {
  resource* res = &dev->resource[PCI_ROM_RESOURCE];
  if (res->flags & 0xC) return;
  iounmap(rom);
  if (!(res->flags & 0x3)) pci_disable_rom(dev);
}

}  // namespace zelvo
