// USB host controller functions on the PCI bus, modelled only as far as
// taking them over from the card's firmware goes: no schedules, no ports,
// no data.
//
// EHCI (model = ehci, class 0x0C0320): BAR 0 holds the capability
// registers (length 0x20, HCCPARAMS naming the first extended capability
// in configuration space) and the operational registers USBCMD, USBSTS
// (bit 12 halted, bits 0-5 cleared by writing 1), USBINTR and CONFIGFLAG.
// The extended capability is the legacy-support pair in configuration
// space: the semaphore word (id 1, next, bit 16 firmware-owned, bit 24
// OS-owned) and the control/status word of SMI enables after it.
//
// OHCI (model = ohci, class 0x0C0310): BAR 0 holds HcRevision, HcControl
// (bits 7-6 functional state, bit 8 interrupt routing, bit 9 remote
// wake-up connected), HcCommandStatus (bit 0 reset, bit 3 ownership change
// request, both set by writing 1), HcInterruptEnable/Disable and
// HcFmInterval.
//
// The firmware left the controller running with its interrupts on. What
// it does when the system asks for the controller (usb_firmware = ...):
//   release  it lets go a few reads after the request (the default);
//   hold     it never lets go;
//   none     it never had it: EHCI without the extended capability, OHCI
//            without interrupt routing and in its reset state;
//   loop     (EHCI) as release, but the capability's next offset points
//            back at itself.
#pragma once

#include <cstdint>

#include "pci_function.h"

namespace sim {

class PciUsb : public PciSpaceModel {
 public:
  enum Kind { kEhci, kOhci };
  enum Firmware { kRelease, kHold, kNone, kLoop };

  PciUsb(PciFunction& function, Kind kind, Firmware firmware);

  uint8_t read(int bar, uint32_t offset) override;
  void write(int bar, uint32_t offset, uint8_t value) override;
  void config_read(uint32_t reg) override;
  void config_written(uint32_t reg) override;

  // A 32-bit register of BAR 0.
  uint32_t reg(uint32_t offset) const;
  // Offset of the legacy-support capability in configuration space, 0 for
  // none.
  uint8_t legacy_cap() const { return legacy_; }

  // EHCI register offsets (operational ones from the capability length).
  static constexpr uint32_t kCapLength = 0x20;
  static constexpr uint32_t kUsbCmd = kCapLength, kUsbSts = kCapLength + 4, kUsbIntr = kCapLength + 8,
                            kCfgFlag = kCapLength + 0x40;
  // OHCI register offsets.
  static constexpr uint32_t kHcControl = 0x04, kHcCommandStatus = 0x08, kHcInterruptEnable = 0x10,
                            kHcInterruptDisable = 0x14, kHcFmInterval = 0x34;
  static constexpr uint32_t kRegs = 0x100;

 private:
  void set_reg(uint32_t offset, uint32_t value);
  void ehci_written(uint32_t offset, uint32_t value);
  void ohci_written(uint32_t offset, uint32_t value);
  void ohci_reset();

  PciFunction& function_;
  Kind kind_;
  Firmware firmware_;
  uint8_t regs_[kRegs] = {};
  uint8_t pending_[4] = {};  // the bytes of the word being written
  uint8_t legacy_ = 0;
  // Reads until the firmware lets go after the request, -1 when not asked
  // (or never letting go).
  int release_in_ = -1;
  // USBSTS reads until the controller halts after run was cleared.
  int halt_in_ = -1;
};

}  // namespace sim
