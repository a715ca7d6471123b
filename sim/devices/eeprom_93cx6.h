// A 93Cx6-family serial EEPROM (Microwire, 16-bit words) behind one
// bit-banging register, as network adapters wire it to a control register:
//
//   bit 0  CS   chip select            bit 3  DO   data out (read only)
//   bit 1  SK   clock                  bit 4  DI is driven by the host
//   bit 2  DI   data in
//
// The chip samples DI on each rising clock edge while CS is high. A command
// is a start bit 1, a 2-bit opcode and address_bits address bits; a read
// then shifts the word out on DO, most significant bit first, one bit per
// rising edge (and goes on with the next word); a write takes 16 data bits
// and programs the word when writes are enabled. While a word is being
// programmed DO stays low with CS high, for busy_reads reads of the
// register, then rises; kNeverReady keeps it low for ever.
#pragma once

#include <cstdint>
#include <vector>

#include "register_device.h"

namespace sim {

class Eeprom93cx6 : public RegisterDevice {
 public:
  static constexpr uint32_t kCs = 1u << 0, kSk = 1u << 1, kDi = 1u << 2, kDo = 1u << 3, kDiDriven = 1u << 4;
  static constexpr uint32_t kNeverReady = 0xffffffffu;

  Eeprom93cx6(uint32_t base, int address_bits, uint32_t busy_reads = 3);

  // Powers the chip up again: erased (all ones), writes disabled, idle.
  void reset(int address_bits, uint32_t busy_reads);

  int address_bits() const { return address_bits_; }
  uint16_t word(uint32_t index) const { return words_.at(index); }
  void set_word(uint32_t index, uint16_t value) { words_.at(index) = value; }
  bool write_enabled() const { return write_enabled_; }
  // The last command received (start bit first) and its length in bits.
  uint32_t last_command() const { return last_command_; }
  int last_command_bits() const { return last_command_bits_; }
  // Rising edges at which the host drove DI while the chip drove DO.
  uint64_t contention() const { return contention_; }

 protected:
  bool read_register(uint32_t offset, uint32_t& value) override;
  bool write_register(uint32_t offset, uint32_t value) override;

 private:
  enum class Phase { kIdle, kCommand, kReadData, kWriteData, kStatus };

  void rising_edge(bool di, bool driven);
  void command_complete();
  void start_programming(uint32_t address, uint16_t value);

  int address_bits_;
  uint32_t busy_reads_;
  std::vector<uint16_t> words_;
  bool write_enabled_ = false;

  uint32_t lines_ = 0;  // the host's last write
  Phase phase_ = Phase::kIdle;
  uint32_t shift_ = 0;
  int bits_ = 0;
  uint32_t address_ = 0;
  bool data_out_ = false;
  uint32_t busy_left_ = 0;

  uint32_t last_command_ = 0;
  int last_command_bits_ = 0;
  uint64_t contention_ = 0;
};

}  // namespace sim
