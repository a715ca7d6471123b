// A raw NAND chip on a plain bus, for the generic NAND core's tests: the
// host drives the latch lines and the data port and polls the ready line;
// the chip decodes the command, address and data cycles itself.
//
//   +0x00 data port (8-bit, or 16-bit for a x16 chip)
//   +0x04 control: bit 0 chip enable, bit 1 command latch, bit 2 address
//         latch, bits 10..8 the chip selected
//   +0x08 ready: bit 0 set while the chip is ready
//
// Settings (blank-separated key=value): id=EC,D3,51,95,58 (up to 8 bytes),
// page=2048 oob=64 pages_per_block=64 blocks=64 bus16=0 chips=1
// onfi=0 (answers "ONFI" with a parameter page of its geometry; the first
// onfi_bad copies fail their CRC) protected=0 bad_blocks=3,7 (marker 0 at
// marker_pos in the first two pages) marker_pos=0 program_fail=5 (block)
// busy_polls=0 (ready stays low for that many reads after an operation).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bus.h"

namespace sim {

class NandRawBus : public Device {
 public:
  explicit NandRawBus(uint32_t base) : base_(base) {}

  uint32_t base() const { return base_; }
  uint32_t size() const { return 0x10; }
  // A fresh chip of these settings; false when one is malformed.
  bool configure(const std::string& words);
  std::vector<uint8_t>& storage() { return storage_; }
  uint32_t raw_page_size() const { return page_ + oob_; }
  // Where a page of a chip starts in storage().
  size_t raw_offset(uint32_t chip, uint64_t page) const {
    return (static_cast<size_t>(chip) * blocks_ * pages_per_block_ + page) * raw_page_size();
  }

  uint32_t read(uint32_t offset, int width) override;
  void write(uint32_t offset, int width, uint32_t value) override;

 private:
  void command(uint8_t cmd);
  void address(uint8_t a);
  void data_in(uint8_t b);
  uint8_t data_out();
  uint32_t column() const;
  uint32_t row(size_t first) const;
  uint8_t status();  // a poll of a busy chip counts down its busy time
  size_t chip_base() const;
  void start_read();
  void program();
  void erase();
  void build_onfi();

  uint32_t base_;
  std::vector<uint8_t> id_ = {0xEC, 0xD3, 0x51, 0x95, 0x58};
  uint32_t page_ = 2048, oob_ = 64, pages_per_block_ = 64, blocks_ = 64, chips_ = 1;
  bool bus16_ = false, onfi_ = false, protected_ = false;
  uint32_t onfi_bad_ = 0, busy_polls_ = 0, marker_pos_ = 0;
  std::vector<uint32_t> bad_blocks_, program_fail_;
  std::vector<uint8_t> storage_;

  uint32_t control_ = 0;
  uint8_t cmd_ = 0xFF;
  uint8_t read_area_ = 0x00;  // small pages: 0x00, 0x01 or 0x50
  std::vector<uint8_t> addr_;
  std::vector<uint8_t> out_;
  size_t out_pos_ = 0;
  std::vector<uint8_t> program_buf_;
  uint32_t program_col_ = 0, program_row_ = 0;
  bool failed_ = false;
  uint32_t busy_left_ = 0;
  uint8_t features_[256][4] = {};
  uint8_t feature_addr_ = 0;
  uint32_t feature_in_ = 0;
  bool read_pending_ = false;
};

}  // namespace sim
