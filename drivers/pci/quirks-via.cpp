// Quirks of VIA chipsets: the ACPI, SMBus and hardware-monitor ranges their
// south bridges decode, interrupt lines behind the V-Link, bus latency and
// parking, and direct-transfer limits.
#include <zelvo/delay.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>

#include "quirks.h"

namespace zelvo {

namespace {

constexpr u16 VIA = 0x1106;

}  // namespace

// The device numbers behind a VIA bridge whose interrupt lines the V-Link
// fix rewrites; lo is -1 until a bridge is seen.
int via_vlink_dev_lo = -1, via_vlink_dev_hi = 18;

// The VT82C598 shows its real device ID once register 0xfc is cleared.
void quirk_vt82c598_id(pci_dev* dev) {
  pci_write_config_byte(dev, 0xfc, 0);
  pci_read_config_word(dev, PCI_DEVICE_ID, &dev->device);
}

void quirk_via_bridge(pci_dev* dev) {
  switch (dev->device) {
    case 0x0686:
      via_vlink_dev_lo = via_vlink_dev_hi = static_cast<int>(PCI_SLOT(dev->devfn));
      break;
    case 0x8231:
    case 0x3074:
    case 0x3109:
    case 0x3147:
      via_vlink_dev_lo = 17;
      break;
    case 0x3177:
      via_vlink_dev_lo = 16;
      break;
    case 0x3227:
    case 0x3337:
      via_vlink_dev_lo = 15;
      break;
  }
}

// The ACPI function's interrupt is in register 0x42, not the line register.
void quirk_via_acpi(pci_dev* dev) {
  u8 irq = 0;
  pci_read_config_byte(dev, 0x42, &irq);
  irq &= 0xf;
  if (irq && irq != 2) dev->irq = irq;
}

void quirk_vt8235_acpi(pci_dev* dev) {
  u16 pm = 0, smb = 0;
  pci_read_config_word(dev, 0x88, &pm);
  quirk_io_region(dev, pm & ~3u, 128, PCI_BRIDGE_RESOURCES, "vt8235 PM");
  pci_read_config_word(dev, 0xd0, &smb);
  quirk_io_region(dev, smb & ~3u, 16, PCI_BRIDGE_RESOURCES + 1, "vt8235 SMB");
}

void quirk_vt82c586_acpi(pci_dev* dev) {
  if (!(dev->revision & 0x10)) return;
  u32 region = 0;
  pci_read_config_dword(dev, 0x48, &region);
  quirk_io_region(dev, region, 256, PCI_BRIDGE_RESOURCES, "vt82c586 ACPI");
}

void quirk_vt82c686_acpi(pci_dev* dev) {
  quirk_vt82c586_acpi(dev);
  u16 hwmon = 0;
  pci_read_config_word(dev, 0x70, &hwmon);
  quirk_io_region(dev, hwmon, 128, PCI_BRIDGE_RESOURCES + 1, "vt82c686 HW-mon");
  u32 smb = 0;
  pci_read_config_dword(dev, 0x90, &smb);
  quirk_io_region(dev, smb, 16, PCI_BRIDGE_RESOURCES + 2, "vt82c686 SMB");
}

// PCI parking and caching of the CX700 hang the bus when its second
// function is present.
void quirk_via_cx700_pci_parking_caching(pci_dev* dev) {
  pci_dev* first = pci_get_device(VIA, 0x3104, nullptr);
  pci_dev* second = first ? pci_get_device(VIA, 0x3104, pci_dev_get(first)) : nullptr;
  pci_dev_put(first);
  if (!second) return;
  pci_dev_put(second);
  u8 b = 0;
  pci_read_config_byte(dev, 0x76, &b);
  if (b & 0x40) {
    dev_info(&dev->dev, "Disabling VIA CX700 PCI parking\n");
    pci_write_config_byte(dev, 0x76, static_cast<u8>(b & ~0x40));
  }
  pci_read_config_byte(dev, 0x72, &b);
  if (b) {
    pci_write_config_byte(dev, 0x72, 0);
    pci_write_config_byte(dev, 0x75, 1);
    pci_write_config_byte(dev, 0x77, 0);
    dev_info(&dev->dev, "Disabling VIA CX700 PCI caching\n");
  }
}

void quirk_vsfx(pci_dev* dev) {
  quirk_pci_problem(dev, PCIPCI_VSFX, PCIPCI_VSFX, "Limiting direct PCI/PCI transfers\n");
}

void quirk_viaetbf(pci_dev* dev) {
  quirk_pci_problem(dev, PCIPCI_VIAETBF, PCIPCI_VIAETBF, "Limiting direct PCI/PCI transfers\n");
}

// Some south bridge revisions corrupt data under long bus latency: their
// host bridges must release the bus differently.
void quirk_vialatency(pci_dev* dev) {
  pci_dev* p = pci_get_device(VIA, 0x0686, nullptr);
  bool affected;
  if (p) {
    affected = p->revision >= 0x40 && p->revision <= 0x42;
  } else {
    p = pci_get_device(VIA, 0x8231, nullptr);
    if (!p) return;
    affected = p->revision >= 0x10 && p->revision <= 0x12;
  }
  pci_dev_put(p);
  if (!affected) return;
  u8 busarb = 0;
  pci_read_config_byte(dev, 0x76, &busarb);
  busarb = static_cast<u8>((busarb & ~(1 << 5)) | (1 << 4));
  pci_write_config_byte(dev, 0x76, busarb);
  dev_info(&dev->dev, "Applying VIA southbridge workaround\n");
}

// Functions behind the V-Link get their interrupt from the bridge's
// routing, which their line registers must match.
void quirk_via_vlink(pci_dev* dev) {
  if (via_vlink_dev_lo == -1) return;
  u32 new_irq = dev->irq;
  if (!new_irq || new_irq > 15) return;
  int slot = static_cast<int>(PCI_SLOT(dev->devfn));
  if (dev->bus->number != 0 || slot > via_vlink_dev_hi || slot < via_vlink_dev_lo) return;
  u8 irq = 0;
  pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
  if (irq != new_irq) {
    dev_info(&dev->dev, "VIA VLink IRQ fixup, from %d to %d\n", irq, static_cast<int>(new_irq));
    udelay(15);
    pci_write_config_byte(dev, PCI_INTERRUPT_LINE, static_cast<u8>(new_irq));
  }
}

}  // namespace zelvo
