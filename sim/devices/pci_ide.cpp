// The PCI IDE function's BARs mapped onto the SATA controller's ports.
#include "pci_ide.h"

#include "board.h"
#include "soc.h"

namespace sim {

namespace {

constexpr uint32_t kBmdma = 0x30, kAltStatus = 0x20;
constexpr uint8_t kCtlHob = 0x80, kBmSimplex = 0x80;

}  // namespace

std::unique_ptr<PciSpaceModel> make_pci_ide(PciFunction& function, const PciFunctionConfig& config) {
  return std::make_unique<PciIde>(function, config);
}

PciIde::PciIde(PciFunction&, const PciFunctionConfig& config)
    : simplex_(static_cast<int>(config.ide_simplex)) {
  int slot = config.slot, fn = config.function;
  channels_ = std::make_unique<SataController>(
      Board::current(), [slot, fn](bool level) { Board::current().soc().pci.set_intx(slot, fn, level); }, 1);
}

bool PciIde::continues_data(int channel, uint32_t offset) {
  uint32_t next = data_next_[channel];
  data_next_[channel] = kNoData;
  return offset == next;
}

uint8_t PciIde::read_command_block(int channel, uint32_t offset) {
  bool data = continues_data(channel, offset);
  if (offset == 0 || (offset == 2 && data)) {
    uint32_t word = channels_->read(taskfile_reg(channel, 0), 2);
    data_latch_[channel] = static_cast<uint8_t>(word >> 8);
    data_next_[channel] = offset + 1;
    return static_cast<uint8_t>(word);
  }
  if (data) {
    if (offset == 1) data_next_[channel] = 2;
    return data_latch_[channel];
  }
  // With the control block's HOB bit the address registers give the byte
  // written before the last one.
  bool hob = (ctl_[channel] & kCtlHob) && offset <= 5;
  uint32_t v = channels_->read(taskfile_reg(channel, offset), hob ? 2 : 1);
  return static_cast<uint8_t>(hob ? v >> 8 : v);
}

void PciIde::write_command_block(int channel, uint32_t offset, uint8_t value) {
  bool data = continues_data(channel, offset);
  if (offset == 0 || (offset == 2 && data)) {
    data_latch_[channel] = value;
    data_next_[channel] = offset + 1;
  } else if (data) {
    channels_->write(taskfile_reg(channel, 0), 2, data_latch_[channel] | uint32_t{value} << 8);
    if (offset == 1) data_next_[channel] = 2;
  } else {
    channels_->write(taskfile_reg(channel, offset), 1, value);
  }
}

uint8_t PciIde::read_bmdma(uint32_t offset) {
  int channel = static_cast<int>(offset / 8);
  uint32_t reg = channel * 0x100u + kBmdma + offset % 8;
  uint8_t v = static_cast<uint8_t>(channels_->read(reg, 1));
  if (offset % 8 == 2 && simplex_) v |= kBmSimplex;
  return v;
}

void PciIde::write_bmdma(uint32_t offset, uint8_t value) {
  int channel = static_cast<int>(offset / 8);
  uint32_t at = offset % 8;
  uint32_t base = channel * 0x100u + kBmdma;
  if (at >= 4) {
    // The table address is one word: change the byte written.
    uint32_t shift = 8 * (at - 4);
    uint32_t word = channels_->read(base + 4, 4);
    channels_->write(base + 4, 4, (word & ~(0xFFu << shift)) | uint32_t{value} << shift);
    return;
  }
  if (at == 2 && simplex_ == 1 && !(value & kBmSimplex)) simplex_ = 0;
  if (at == 0 || at == 2) channels_->write(base + at, 1, value);
}

uint8_t PciIde::read(int bar, uint32_t offset) {
  int channel = bar / 2;
  switch (bar) {
    case 0:
    case 2: return offset < 8 ? read_command_block(channel, offset) : 0xFF;
    case 1:
    case 3: return offset == 2 ? static_cast<uint8_t>(channels_->read(channel * 0x100u + kAltStatus, 1)) : 0xFF;
    case 4: return offset < 16 ? read_bmdma(offset) : 0xFF;
    default: return 0xFF;
  }
}

void PciIde::write(int bar, uint32_t offset, uint8_t value) {
  int channel = bar / 2;
  switch (bar) {
    case 0:
    case 2:
      if (offset < 8) write_command_block(channel, offset, value);
      return;
    case 1:
    case 3:
      if (offset != 2) return;
      ctl_[channel] = value;
      channels_->write(channel * 0x100u + kAltStatus, 1, value & static_cast<uint8_t>(~kCtlHob));
      return;
    case 4:
      if (offset < 16) write_bmdma(offset, value);
      return;
    default: return;
  }
}

}  // namespace sim
