// One PCI function in a slot of the external bus, as a board file's [pci]
// section describes it (each [pci] header starts another function):
//
//   [pci]
//   slot = 4                   device number on the bus (0..31)
//   function = 0               function number (0..7)
//   vendor = 0x1B7E            vendor and device IDs
//   device = 0x8602
//   class = 0x020000           base class, sub-class, programming interface
//   revision = 1
//   subsys_vendor = 0          subsystem IDs
//   subsys_device = 0
//   header = 0                 header type (bit 7: multi-function)
//   bar0 = mem32:0x1000        kind:size for bar0..bar5; kinds: io, mem32,
//                              mem64, mem32p, mem64p (p: prefetchable); a
//                              64-bit BAR also takes the next register
//   rom = 0x800                expansion-ROM size (0: none)
//   rom_image = 0x800          size the ROM header claims (default: rom)
//   rom_chained = 0            1: the image says another one follows it
//   pin = 1                    interrupt pin, 1..4 = INTA..INTD (0: none)
//   pm = 1                     power-management capability
//   pm_d1d2 = 1                D1 and D2 supported
//   pm_pme = 0x19              PME# support bits (D0, D1, D2, D3hot, D3cold)
//   pm_no_soft_reset = 0       1: D3hot to D0 keeps the BARs
//   vpd = 64                   VPD capability with that many bytes (0: none)
//   vpd_polls = 2              reads of the flag before it flips (-1: never)
//   pcix = 0                   PCI-X capability
//   pcie = 0                   PCI Express endpoint capability (with FLR)
//   msi = 0, msix = 0          MSI and MSI-X capabilities (words only)
//   cap_loop = 0               1: the capability list points back at itself
//   af = 0                     advanced-features capability (FLR, pending
//                              transactions reported)
//   vendor_regs = 0            1: the bytes after the capabilities are
//                              plain read/write vendor registers
//   retry = 0                  configuration-retry answers before the IDs
//   model = display            a device behind the BARs: display
//                              (pci_display.h), serial (pci_serial.h),
//                              ehci or ohci (pci_usb.h), amd_smbus or
//                              amd_nb (pci_amd_chipset.h), ide (pci_ide.h)
//   ide_simplex = 0            the IDE bus master's simplex bit: 1 set
//                              until cleared, 2 stuck (pci_ide.h)
//   usb_firmware = release     what the USB controller's firmware does when
//                              the system takes it over: release, hold,
//                              none, loop (pci_usb.h)
#pragma once

#include <cstdint>
#include <string>

namespace sim {

struct PciBarConfig {
  enum Kind { kNone, kIo, kMem32, kMem64 };
  Kind kind = kNone;
  bool prefetchable = false;
  uint32_t size = 0;
};

struct PciFunctionConfig {
  int slot = 0;
  int function = 0;
  uint32_t vendor = 0xFFFF;
  uint32_t device = 0xFFFF;
  uint32_t class_code = 0;
  uint32_t revision = 0;
  uint32_t subsys_vendor = 0;
  uint32_t subsys_device = 0;
  uint32_t header = 0;
  PciBarConfig bar[6];
  uint32_t rom = 0;
  int64_t rom_image = -1;
  bool rom_chained = false;
  uint32_t pin = 0;
  bool pm = false;
  bool pm_d1d2 = false;
  uint32_t pm_pme = 0;
  bool pm_no_soft_reset = false;
  uint32_t vpd = 0;
  int vpd_polls = 2;
  bool pcix = false;
  bool pcie = false;
  bool msi = false;
  bool msix = false;
  bool cap_loop = false;
  bool af = false;
  bool vendor_regs = false;
  uint32_t retry = 0;
  std::string model;
  std::string usb_firmware = "release";
  uint32_t ide_simplex = 0;

  bool set(const std::string& key, const std::string& value);
  // Whether the description holds together (sizes powers of two, the
  // upper half of a 64-bit BAR free, numbers in range).
  bool valid() const;
};

}  // namespace sim
