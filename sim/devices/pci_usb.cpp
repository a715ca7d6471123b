#include "pci_usb.h"

namespace sim {

namespace {

constexpr uint32_t kFirmwareOwned = 1u << 16, kOsOwned = 1u << 24;
constexpr uint32_t kRun = 1u << 0, kHalted = 1u << 12;
constexpr uint32_t kHcReset = 1u << 0, kOwnershipChange = 1u << 3, kInterruptRouting = 1u << 8;
constexpr uint32_t kOhciStateMask = 3u << 6, kOhciSuspend = 3u << 6, kOhciOperational = 2u << 6;
constexpr uint32_t kRemoteWakeupConnected = 1u << 9;
constexpr uint32_t kFmIntervalDefault = 0x00002EDF;
// Reads of the watched register before the firmware lets go, and USBSTS
// reads before a stopped controller shows halted.
constexpr int kReleaseReads = 3, kHaltReads = 2;

}  // namespace

PciUsb::PciUsb(PciFunction& function, Kind kind, Firmware firmware)
    : function_(function), kind_(kind), firmware_(firmware) {
  if (kind_ == kEhci) {
    if (firmware_ != kNone) {
      legacy_ = function_.add_register_block(8);
      uint32_t next = firmware_ == kLoop ? legacy_ : 0u;
      // The two semaphores are the only writable bits of the first word.
      function_.define_config(legacy_, 0x01u | next << 8 | kFirmwareOwned, 4, 0x01010000);
      // SMI enables: on USB interrupts, on ownership change, on command and
      // BAR writes.
      function_.define_config(legacy_ + 4u, 0x0000E001, 4, 0x0000FFFF);
    }
    set_reg(0x00, 0x01000000 | kCapLength);  // HCIVERSION 1.00
    set_reg(0x04, 0x00001404);               // one companion of four ports
    set_reg(0x08, uint32_t{legacy_} << 8);
    set_reg(kUsbCmd, 0x00080000 | kRun);
    set_reg(kUsbSts, 0x00000008);
    set_reg(kUsbIntr, 0x00000037);
    set_reg(kCfgFlag, 1);
    return;
  }
  set_reg(0x00, 0x10);  // HcRevision 1.0
  set_reg(kHcControl, firmware_ == kNone ? kRemoteWakeupConnected
                                         : kInterruptRouting | kRemoteWakeupConnected | kOhciOperational);
  set_reg(kHcInterruptEnable, 0x8000001A);
  set_reg(kHcInterruptDisable, 0x8000001A);
  set_reg(kHcFmInterval, 0xA7782EDF);
}

uint32_t PciUsb::reg(uint32_t offset) const {
  offset &= kRegs - 4;
  return regs_[offset] | regs_[offset + 1] << 8 | regs_[offset + 2] << 16 | uint32_t{regs_[offset + 3]} << 24;
}

void PciUsb::set_reg(uint32_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) regs_[offset + i] = static_cast<uint8_t>(value >> 8 * i);
}

uint8_t PciUsb::read(int bar, uint32_t offset) {
  if (bar != 0 || offset >= kRegs) return 0xFF;
  // A word's effects happen as its first byte is read.
  if (kind_ == kEhci && offset == kUsbSts && halt_in_ >= 0 && halt_in_-- == 0)
    set_reg(kUsbSts, reg(kUsbSts) | kHalted);
  if (kind_ == kOhci && offset == kHcControl && release_in_ >= 0 && release_in_-- == 0) {
    set_reg(kHcControl, reg(kHcControl) & ~kInterruptRouting);
    set_reg(kHcCommandStatus, reg(kHcCommandStatus) & ~kOwnershipChange);
  }
  return regs_[offset];
}

void PciUsb::write(int bar, uint32_t offset, uint8_t value) {
  if (bar != 0 || offset >= kRegs) return;
  pending_[offset & 3] = value;
  // A word is complete with its last byte.
  if ((offset & 3) != 3) return;
  uint32_t v = pending_[0] | pending_[1] << 8 | pending_[2] << 16 | uint32_t{pending_[3]} << 24;
  if (kind_ == kEhci) ehci_written(offset & ~3u, v);
  else ohci_written(offset & ~3u, v);
}

void PciUsb::ehci_written(uint32_t offset, uint32_t value) {
  if (offset < kCapLength) return;  // capability registers are read-only
  if (offset == kUsbCmd) {
    set_reg(kUsbCmd, value);
    if (value & kRun) {
      set_reg(kUsbSts, reg(kUsbSts) & ~kHalted);
      halt_in_ = -1;
    } else if (!(reg(kUsbSts) & kHalted) && halt_in_ < 0) {
      halt_in_ = kHaltReads;
    }
  } else if (offset == kUsbSts) {
    set_reg(kUsbSts, reg(kUsbSts) & ~(value & 0x3F));
  } else if (offset == kUsbIntr) {
    set_reg(kUsbIntr, value & 0x3F);
  } else if (offset == kCfgFlag) {
    set_reg(kCfgFlag, value & 1);
  } else {
    set_reg(offset, value);
  }
}

void PciUsb::ohci_written(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kHcControl: set_reg(kHcControl, value & 0x7FF); break;
    case kHcCommandStatus:
      if (value & kOwnershipChange) {
        set_reg(kHcCommandStatus, reg(kHcCommandStatus) | kOwnershipChange);
        if (firmware_ == kRelease && (reg(kHcControl) & kInterruptRouting) && release_in_ < 0)
          release_in_ = kReleaseReads;
      }
      if (value & kHcReset) ohci_reset();
      break;
    case kHcInterruptEnable:
    case kHcInterruptDisable: {
      uint32_t enabled = offset == kHcInterruptEnable ? reg(kHcInterruptEnable) | value : reg(kHcInterruptEnable) & ~value;
      set_reg(kHcInterruptEnable, enabled);
      set_reg(kHcInterruptDisable, enabled);
      break;
    }
    case kHcFmInterval: set_reg(kHcFmInterval, value); break;
    default: break;
  }
}

// A software reset completes at once: the operational registers take their
// reset values and the controller goes to its suspend state; interrupt
// routing and remote wake-up connected stay as they were.
void PciUsb::ohci_reset() {
  uint32_t control = reg(kHcControl) & (kInterruptRouting | kRemoteWakeupConnected);
  set_reg(kHcControl, (control & ~kOhciStateMask) | kOhciSuspend);
  set_reg(kHcCommandStatus, reg(kHcCommandStatus) & kOwnershipChange);
  set_reg(kHcInterruptEnable, 0);
  set_reg(kHcInterruptDisable, 0);
  set_reg(kHcFmInterval, kFmIntervalDefault);
}

void PciUsb::config_read(uint32_t reg) {
  if (!legacy_ || reg != legacy_ || release_in_ < 0 || release_in_-- > 0) return;
  function_.poke_config(legacy_ + 2u, 0);  // firmware lets go
}

void PciUsb::config_written(uint32_t reg) {
  if (!legacy_ || reg != legacy_ || firmware_ == kHold || release_in_ >= 0) return;
  uint32_t word = function_.peek_config(legacy_);
  if ((word & kFirmwareOwned) && (word & kOsOwned)) release_in_ = kReleaseReads;
}

std::unique_ptr<PciSpaceModel> make_pci_usb(PciFunction& function, const PciFunctionConfig& config) {
  const std::string& fw = config.usb_firmware;
  PciUsb::Firmware firmware = fw == "hold" ? PciUsb::kHold
                              : fw == "none" ? PciUsb::kNone
                              : fw == "loop" ? PciUsb::kLoop
                                             : PciUsb::kRelease;
  return std::make_unique<PciUsb>(function, config.model == "ehci" ? PciUsb::kEhci : PciUsb::kOhci, firmware);
}

}  // namespace sim
