// A PCI IDE function (class 0x0101, model = ide): two channels with one
// drive each, whose registers are those of the SATA controller's ports
// (sata_controller.h) seen through the classic IDE BAR layout:
//   BAR 0 / BAR 2  command block of channel 0 / 1 (8 I/O ports: data,
//                  error/feature, count, LBA low, mid, high, device,
//                  status/command)
//   BAR 1 / BAR 3  control block (+2: alternate status / device control)
//   BAR 4          bus-master DMA, 8 bytes per channel (command +0,
//                  status +2, PRD table address +4)
// Bytes reach the model one at a time: the 16-bit data register moves a
// word when its low byte is read or its high byte is written, and offset 1
// is the data register's high byte right after its low byte (the error or
// feature register otherwise). A 32-bit access to the data register
// arrives as its four bytes in order: offsets 2 and 3 right after a data
// word are the next data word, as a controller with 32-bit PIO moves two
// words for one such access. Device
// control bit 7 makes the address registers read their previous byte.
// The channels interrupt through the function's pin. ide_simplex = 1 sets
// the bus master's simplex bit until the status is written without it;
// 2 keeps it set.
#pragma once

#include <cstdint>
#include <memory>

#include "pci_function.h"
#include "sata_controller.h"

namespace sim {

class PciIde : public PciSpaceModel {
 public:
  static constexpr int kChannels = SataController::kPorts;

  PciIde(PciFunction& function, const PciFunctionConfig& config);

  uint8_t read(int bar, uint32_t offset) override;
  void write(int bar, uint32_t offset, uint8_t value) override;

  // The channels' ports, with the drives plugged into them.
  SataController& channels() { return *channels_; }

 private:
  // The controller port offset of a command-block register.
  static uint32_t taskfile_reg(int channel, uint32_t offset) { return channel * 0x100u + offset * 4; }
  uint8_t read_command_block(int channel, uint32_t offset);
  void write_command_block(int channel, uint32_t offset, uint8_t value);
  uint8_t read_bmdma(uint32_t offset);
  void write_bmdma(uint32_t offset, uint8_t value);

  std::unique_ptr<SataController> channels_;
  uint8_t ctl_[kChannels] = {};
  // The offset that continues a data access in progress (the high byte of
  // a word, or the second word of a 32-bit access), kNoData when none.
  static constexpr uint32_t kNoData = 8;
  bool continues_data(int channel, uint32_t offset);
  uint8_t data_latch_[kChannels] = {};
  uint32_t data_next_[kChannels] = {kNoData, kNoData};
  int simplex_;
};

}  // namespace sim
