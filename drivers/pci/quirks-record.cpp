// Quirks of add-in cards and bridges: corrections of what their headers
// misreport (class, BARs, configuration size) and flags that change how
// the core treats them.
#include <zelvo/pci.h>
#include <zelvo/pci_ids.h>
#include <zelvo/printk.h>

#include "pci_internal.h"
#include "quirks.h"

namespace zelvo {

// The TI 816x endpoint reports class 0; it is a video device.
void fixup_ti816x_class(pci_dev* dev) {
  dev_info(&dev->dev, "Setting PCI class for 816x PCIe device\n");
  dev->class_ = 0x040000;
}

// Revision 1 of the NCR 53c810 has no class; it is a SCSI controller.
void fixup_rev1_53c810(pci_dev* dev) {
  if (dev->class_) return;
  dev_info(&dev->dev, "NCR 53c810 rev 1 detected; setting PCI class\n");
  dev->class_ = 0x010000;
}

// The JMicron controllers' AHCI and PATA functions, set up as their
// registers must be for both to work.
void quirk_jmicron_ata(pci_dev* dev) {
  if (PCI_FUNC(dev->devfn)) return;
  u32 conf1 = 0, conf5 = 0;
  pci_read_config_dword(dev, 0x40, &conf1);
  pci_read_config_dword(dev, 0x80, &conf5);
  conf1 &= ~0x00CFF302u;
  conf5 &= ~(1u << 24);
  switch (dev->device) {
    case 0x2360:
    case 0x2362:
    case 0x2364:
      conf1 |= 0x0002A100;
      break;
    case 0x2365:
    case 0x2366:
      conf5 |= 1u << 24;
      conf1 |= 0x00C2A1B3;
      break;
    case 0x2361:
    case 0x2363:
    case 0x2369:
      conf1 |= 0x00C2A1B3;
      break;
    case 0x2368:
      conf1 |= 0x00C00000;
      break;
  }
  pci_write_config_dword(dev, 0x40, conf1);
  pci_write_config_dword(dev, 0x80, conf5);
  u8 hdr = 0;
  pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr);
  dev->header_type = hdr & 0x7f;
  dev->multifunction = !!(hdr & 0x80);
  u32 cls = 0;
  pci_read_config_dword(dev, PCI_CLASS_REVISION, &cls);
  dev->class_ = cls >> 8;
}

// IDE controllers that do not come back from D3.
void quirk_no_ata_d3(pci_dev* dev) { dev->dev_flags |= PCI_DEV_FLAGS_NO_D3; }

// The ServerWorks CSB5 IDE controller works in legacy mode only.
void quirk_svwks_csb5ide(pci_dev* dev) {
  u8 prog = 0;
  pci_read_config_byte(dev, PCI_CLASS_PROG, &prog);
  if (!(prog & 5)) return;
  prog &= static_cast<u8>(~5);
  dev->class_ &= ~5u;
  pci_write_config_byte(dev, PCI_CLASS_PROG, prog);
}

// Host bridges must keep decoding while their BARs are sized.
void quirk_mmio_always_on(pci_dev* dev) { dev->mmio_always_on = 1; }

void quirk_broken_intx_masking(pci_dev* dev) { dev->broken_intx_masking = 1; }

// These controllers support payloads of 256 bytes at most.
void fixup_mpss_256(pci_dev* dev) { dev->pcie_mpss = 1; }

void quirk_hotplug_bridge(pci_dev* dev) { dev->is_hotplug_bridge = 1; }

// The combined serial/parallel cards are left to the driver that handles
// both, not to the serial driver.
void quirk_netmos(pci_dev* dev) {
  u32 num_parallel = (dev->subsystem_device & 0xf0) >> 4;
  u32 num_serial = dev->subsystem_device & 0xf;
  switch (dev->device) {
    case 0x9835:
      if (dev->subsystem_vendor == 0x1014 && dev->subsystem_device == 0x0299) return;
      [[fallthrough]];
    case 0x9735:
    case 0x9745:
    case 0x9845:
    case 0x9855:
      if (!num_parallel) return;
      dev_info(&dev->dev, "Netmos %04x (%u parallel, %u serial); changing class SERIAL to OTHER (use parport_serial)\n",
               dev->device, num_parallel, num_serial);
      dev->class_ = (0x0780u << 8) | (dev->class_ & 0xff);
      return;
    default:
      return;
  }
}

// The first PLX 9050 revisions lose accesses to a 128-byte BAR placed with
// address bit 7 set: such BARs are made 256 bytes long and placed anew.
void quirk_plx_pci9050(pci_dev* dev) {
  if (dev->revision >= 2) return;
  for (int bar = 0; bar <= 1; ++bar) {
    resource* r = &dev->resource[bar];
    if (r->start > 0 && (r->start & 0x80) && pci_resource_len(dev, bar) == 0x80) {
      dev_info(&dev->dev, "Re-allocating PLX PCI 9050 BAR %u to length 256 to avoid bit 7 bug\n", bar);
      r->start = 0;
      r->end = 0xff;
    }
  }
}

// The Toshiba TC86C001 IDE controller reports a 16-byte BAR 0 at a start
// with bit 3 set.
void quirk_tc86c001_ide(pci_dev* dev) {
  resource* r = &dev->resource[0];
  if (r->start & 0x8) {
    r->start = 0;
    r->end = 0xf;
  }
}

void quirk_transparent_bridge(pci_dev* dev) { dev->transparent = 1; }

// BAR 1 of the Dunord I-3000 is 16 MB, whatever it says.
void quirk_dunord(pci_dev* dev) {
  resource* r = &dev->resource[1];
  r->start = 0;
  r->end = 0xffffff;
}

// These S3 chips need BAR 0 as 64 MB on a 64 MB boundary.
void quirk_s3_64M(pci_dev* dev) {
  resource* r = &dev->resource[0];
  if ((r->start & 0x3ffffff) || r->end != r->start + 0x3ffffff) {
    r->start = 0;
    r->end = 0x3ffffff;
  }
}

// The IBM Citrine's configuration space past 0xa0 is not to be touched.
void quirk_citrine(pci_dev* dev) { dev->cfg_size = 0xa0; }

// A CardBus bridge's legacy-mode base register maps the 16-bit PC-Card
// registers into ISA I/O space: turned off.
void quirk_cardbus_legacy(pci_dev* dev) { pci_write_config_dword(dev, 0x44, 0); }

// Fast back-to-back transfers behind the TI XIO2000a bridge corrupt data.
void quirk_xio2000a(pci_dev* dev) {
  pci_bus* bus = dev->child_bus;
  dev_warn(&dev->dev, "TI XIO2000a quirk detected; secondary bus fast back-to-back transfers disabled\n");
  if (!bus) return;
  pci_dev* d;
  list_for_each_entry(d, &bus->devices, bus_node) {
    u16 command = 0;
    pci_read_config_word(d, PCI_COMMAND, &command);
    if (command & PCI_COMMAND_FAST_BACK)
      pci_write_config_word(d, PCI_COMMAND, static_cast<u16>(command & ~PCI_COMMAND_FAST_BACK));
  }
}

// Parity errors of these cards are false alarms.
void quirk_mellanox_tavor(pci_dev* dev) { dev->broken_parity = 1; }

}  // namespace zelvo
