#include "pci_amd_chipset.h"

namespace sim {

PciAmdChipset::PciAmdChipset(PciFunction& function, Kind kind) : function_(function), kind_(kind) {
  if (kind_ == kSmbus) {
    function_.define_config(kWindowBase, 0, 4, 0);
    regs_[0x34] = 0x00000008;
    return;
  }
  function_.define_config(kNbIndex, 0, 4, 0xFFFFFFFF);
  function_.define_config(kNbData, 0, 4, 0xFFFFFFFF);
  regs_[0x00010040] = 0x00001009;
  regs_[0x00010002] = 0x00000100;
  regs_[0x01100012] = 0x00001F80;
  regs_[0x01100013] = 0x00001F80;
}

uint32_t PciAmdChipset::reg(uint32_t index) const {
  auto it = regs_.find(index);
  return it == regs_.end() ? 0 : it->second;
}

bool PciAmdChipset::decodes_fixed_io(uint32_t port) const {
  return kind_ == kSmbus && (port == kPmIndex || port == kPmData);
}

uint8_t PciAmdChipset::read(int bar, uint32_t offset) {
  if (bar == kFixedIo) {
    if (offset == kPmIndex) return pm_index_;
    uint32_t base = function_.peek_config(0x10) & ~3u;
    return pm_index_ == 0xE0 ? static_cast<uint8_t>(base) : pm_index_ == 0xE1 ? static_cast<uint8_t>(base >> 8) : 0;
  }
  if (kind_ != kSmbus || bar != 0 || offset >= 8) return 0xFF;
  uint32_t word = offset < 4 ? index_ : reg(index_);
  return static_cast<uint8_t>(word >> 8 * (offset & 3));
}

void PciAmdChipset::write(int bar, uint32_t offset, uint8_t value) {
  if (bar == kFixedIo) {
    if (offset == kPmIndex) pm_index_ = value;
    return;
  }
  if (kind_ != kSmbus || bar != 0 || offset >= 8) return;
  pending_[offset & 3] = value;
  // A word takes effect with its last byte.
  if ((offset & 3) != 3) return;
  uint32_t word = pending_[0] | pending_[1] << 8 | pending_[2] << 16 | uint32_t{pending_[3]} << 24;
  if (offset < 4) index_ = word;
  else regs_[index_] = word;
}

void PciAmdChipset::config_read(uint32_t reg) {
  if (kind_ == kSmbus && reg == kWindowBase) {
    uint32_t base = function_.peek_config(0x10) & ~3u;
    for (uint32_t i = 0; i < 4; ++i) function_.poke_config(kWindowBase + i, static_cast<uint8_t>(base >> 8 * i));
  } else if (kind_ == kNorthBridge && reg == kNbData) {
    uint32_t value = this->reg(function_.peek_config(kNbIndex));
    for (uint32_t i = 0; i < 4; ++i) function_.poke_config(kNbData + i, static_cast<uint8_t>(value >> 8 * i));
  }
}

void PciAmdChipset::config_written(uint32_t reg) {
  if (kind_ == kNorthBridge && reg == kNbData) regs_[function_.peek_config(kNbIndex)] = function_.peek_config(kNbData);
}

std::unique_ptr<PciSpaceModel> make_pci_amd_chipset(PciFunction& function, const PciFunctionConfig& config) {
  return std::make_unique<PciAmdChipset>(function,
                                         config.model == "amd_smbus" ? PciAmdChipset::kSmbus : PciAmdChipset::kNorthBridge);
}

}  // namespace sim
