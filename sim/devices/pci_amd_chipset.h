// The two functions of an AMD SB700-class chipset that the USB PLL
// workaround reaches, modelled as register files only:
//
// SMBus (model = amd_smbus; 0x1002:0x4385, the revision chooses the south
// bridge's type): BAR 0 (I/O, 8 bytes) is the chipset's register window,
// an index port at +0 and a data port at +4, both 32 bits; configuration
// dword 0xF0 reads as that window's I/O address, as firmware sets it up.
// The legacy power-management ports 0xCD6 (index) and 0xCD7 (data) answer
// too: registers 0xE0 and 0xE1 hold the window's address, low byte first.
//
// North bridge (model = amd_nb; 0x1022:0x9600 and kin): configuration
// dword 0xE0 selects a register, 0xE4 reads and writes it.
//
// Registers never written read as their initial values: the PLL control
// word of the south bridge (0x34) and those of the north bridge (0x10040,
// 0x10002, 0x1100012, 0x1100013) as firmware leaves them, others 0.
#pragma once

#include <cstdint>
#include <map>

#include "pci_function.h"

namespace sim {

class PciAmdChipset : public PciSpaceModel {
 public:
  enum Kind { kSmbus, kNorthBridge };
  static constexpr uint32_t kWindowBase = 0xF0, kNbIndex = 0xE0, kNbData = 0xE4;
  static constexpr uint32_t kPmIndex = 0xCD6, kPmData = 0xCD7;

  PciAmdChipset(PciFunction& function, Kind kind);

  uint8_t read(int bar, uint32_t offset) override;
  void write(int bar, uint32_t offset, uint8_t value) override;
  void config_read(uint32_t reg) override;
  void config_written(uint32_t reg) override;
  bool decodes_fixed_io(uint32_t port) const override;

  // A register behind the window or the index/data pair.
  uint32_t reg(uint32_t index) const;

 private:
  PciFunction& function_;
  Kind kind_;
  std::map<uint32_t, uint32_t> regs_;
  uint32_t index_ = 0;
  uint8_t pm_index_ = 0;
  uint8_t pending_[4] = {};
};

}  // namespace sim
