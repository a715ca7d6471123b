// Quirk passes: rows of (vendor, device, class) with a hook, run on each
// function at the pass's point of its life. The board's rows (its early
// fixup) come first in their pass, then the core's own.
#include <zelvo/init.h>
#include <zelvo/pci.h>
#include <zelvo/pci_ids.h>
#include <zelvo/printk.h>

#include "pci_internal.h"

namespace zelvo {

namespace {

constexpr int kMaxFixups = 64;
constexpr int kPasses = pci_fixup_enable + 1;
const pci_fixup* fixups[kPasses][kMaxFixups];
// Until the final quirks have been applied to the functions found at
// start-up, the final pass does nothing.
bool pci_apply_fixup_final_quirks;

constexpr u16 ANY = 0xffff;

bool matches(const pci_fixup* f, const pci_dev* dev) {
  return (f->class_ == (dev->class_ >> f->class_shift) || f->class_ == PCI_ANY_ID) &&
         (f->vendor == dev->vendor || f->vendor == ANY) && (f->device == dev->device || f->device == ANY);
}

// Host bridges must keep decoding while their BARs are sized.
void quirk_mmio_always_on(pci_dev* dev) { dev->mmio_always_on = 1; }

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

// Parity errors of these cards are false alarms.
void quirk_mellanox_tavor(pci_dev* dev) { dev->broken_parity = 1; }

constexpr pci_fixup early_rows[] = {
    {PCI_VENDOR_ID_JMICRON, 0x2369, PCI_ANY_ID, 8, quirk_jmicron_ata},
    {PCI_VENDOR_ID_JMICRON, 0x2368, PCI_ANY_ID, 8, quirk_jmicron_ata},
    {PCI_VENDOR_ID_JMICRON, 0x2366, PCI_ANY_ID, 8, quirk_jmicron_ata},
    {PCI_VENDOR_ID_JMICRON, 0x2365, PCI_ANY_ID, 8, quirk_jmicron_ata},
    {PCI_VENDOR_ID_JMICRON, 0x2364, PCI_ANY_ID, 8, quirk_jmicron_ata},
    {PCI_VENDOR_ID_JMICRON, 0x2363, PCI_ANY_ID, 8, quirk_jmicron_ata},
    {PCI_VENDOR_ID_JMICRON, 0x2362, PCI_ANY_ID, 8, quirk_jmicron_ata},
    {PCI_VENDOR_ID_JMICRON, 0x2361, PCI_ANY_ID, 8, quirk_jmicron_ata},
    {PCI_VENDOR_ID_JMICRON, 0x2360, PCI_ANY_ID, 8, quirk_jmicron_ata},
    {ANY, ANY, PCI_CLASS_BRIDGE_HOST, 8, quirk_mmio_always_on},
};
constexpr pci_fixup header_rows[] = {
    {PCI_VENDOR_ID_NETMOS, ANY, 0x0700, 8, quirk_netmos},
};
constexpr pci_fixup final_rows[] = {
    {PCI_VENDOR_ID_MELLANOX, 0x5a46, PCI_ANY_ID, 8, quirk_mellanox_tavor},
    {PCI_VENDOR_ID_MELLANOX, 0x5a44, PCI_ANY_ID, 8, quirk_mellanox_tavor},
};

template <size_t N>
void run_rows(const pci_fixup (&rows)[N], pci_dev* dev) {
  for (const pci_fixup& f : rows)
    if (matches(&f, dev)) f.hook(dev);
}

}  // namespace

void pci_register_fixup(pci_fixup_pass pass, const pci_fixup* fixup) {
  for (const pci_fixup*& slot : fixups[pass])
    if (slot == fixup) return;
  for (const pci_fixup*& slot : fixups[pass])
    if (!slot) {
      slot = fixup;
      return;
    }
  WARN_ON(true);
}

void pci_unregister_fixup(pci_fixup_pass pass, const pci_fixup* fixup) {
  for (const pci_fixup*& slot : fixups[pass])
    if (slot == fixup) slot = nullptr;
}

void pci_fixup_device(pci_fixup_pass pass, pci_dev* dev) {
  if (pass == pci_fixup_final && !pci_apply_fixup_final_quirks) return;
  for (const pci_fixup* f : fixups[pass])
    if (f && matches(f, dev)) f->hook(dev);
  switch (pass) {
    case pci_fixup_early: run_rows(early_rows, dev); break;
    case pci_fixup_header: run_rows(header_rows, dev); break;
    case pci_fixup_final: run_rows(final_rows, dev); break;
    default: break;
  }
}

// The final quirks of every function found so far, once start-up's scans
// are done; functions found later get them as they are added.
int pci_apply_final_quirks() {
  pci_apply_fixup_final_quirks = true;
  pci_dev* dev = nullptr;
  while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) pci_fixup_device(pci_fixup_final, dev);
  return 0;
}
fs_initcall_sync(pci_apply_final_quirks);

}  // namespace zelvo
