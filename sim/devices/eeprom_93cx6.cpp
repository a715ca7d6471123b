#include "eeprom_93cx6.h"

namespace sim {

namespace {
constexpr uint32_t kOpRead = 2, kOpWrite = 1, kOpErase = 3, kOpMisc = 0;
// The top two address bits of the misc opcode.
constexpr uint32_t kMiscEwen = 3, kMiscEwds = 0;
}  // namespace

Eeprom93cx6::Eeprom93cx6(uint32_t base, int address_bits, uint32_t busy_reads)
    : RegisterDevice(base, 0x10, "eeprom_93cx6") {
  reset(address_bits, busy_reads);
}

void Eeprom93cx6::reset(int address_bits, uint32_t busy_reads) {
  address_bits_ = address_bits;
  busy_reads_ = busy_reads;
  words_.assign(size_t{1} << address_bits, 0xffff);
  write_enabled_ = false;
  lines_ = 0;
  phase_ = Phase::kIdle;
  shift_ = 0;
  bits_ = 0;
  data_out_ = false;
  busy_left_ = 0;
  last_command_ = 0;
  last_command_bits_ = 0;
  contention_ = 0;
}

bool Eeprom93cx6::read_register(uint32_t offset, uint32_t& value) {
  if (offset != 0) return false;
  bool out = false;
  if (lines_ & kCs) {
    if (phase_ == Phase::kReadData) {
      out = data_out_;
    } else if (phase_ == Phase::kStatus) {
      out = busy_left_ == 0;
      if (busy_left_ && busy_left_ != kNeverReady) --busy_left_;
    }
  }
  value = (lines_ & ~kDo) | (out ? kDo : 0);
  return true;
}

bool Eeprom93cx6::write_register(uint32_t offset, uint32_t value) {
  if (offset != 0) return false;
  uint32_t old = lines_;
  lines_ = value & (kCs | kSk | kDi | kDiDriven);
  if (!(lines_ & kCs)) {
    // Dropping chip select ends the transaction; programming goes on.
    if (phase_ != Phase::kStatus || busy_left_ == 0) phase_ = Phase::kIdle;
    return true;
  }
  if (!(old & kCs)) phase_ = busy_left_ ? Phase::kStatus : Phase::kIdle;
  if ((lines_ & kSk) && !(old & kSk)) rising_edge(lines_ & kDi, lines_ & kDiDriven);
  return true;
}

void Eeprom93cx6::rising_edge(bool di, bool driven) {
  bool bit = di && driven;
  switch (phase_) {
    case Phase::kIdle:
      if (bit) {
        phase_ = Phase::kCommand;
        shift_ = 1;
        bits_ = 1;
      }
      break;
    case Phase::kCommand:
      shift_ = (shift_ << 1) | bit;
      if (++bits_ == address_bits_ + 3) command_complete();
      break;
    case Phase::kReadData: {
      if (driven) ++contention_;
      uint16_t w = words_[address_];
      data_out_ = (w >> (15 - bits_)) & 1;
      if (++bits_ == 16) {
        bits_ = 0;
        address_ = (address_ + 1) & (words_.size() - 1);
      }
      break;
    }
    case Phase::kWriteData:
      shift_ = (shift_ << 1) | bit;
      if (++bits_ == 16) start_programming(address_, static_cast<uint16_t>(shift_));
      break;
    case Phase::kStatus:
      break;
  }
}

void Eeprom93cx6::command_complete() {
  last_command_ = shift_;
  last_command_bits_ = bits_;
  uint32_t mask = (1u << address_bits_) - 1;
  uint32_t opcode = (shift_ >> address_bits_) & 3;
  address_ = shift_ & mask;
  shift_ = 0;
  bits_ = 0;
  switch (opcode) {
    case kOpRead:
      phase_ = Phase::kReadData;
      data_out_ = false;  // the dummy zero before the data
      break;
    case kOpWrite:
      phase_ = Phase::kWriteData;
      break;
    case kOpErase:
      start_programming(address_, 0xffff);
      break;
    case kOpMisc: {
      uint32_t misc = address_ >> (address_bits_ - 2);
      if (misc == kMiscEwen) write_enabled_ = true;
      if (misc == kMiscEwds) write_enabled_ = false;
      phase_ = Phase::kStatus;
      break;
    }
  }
}

void Eeprom93cx6::start_programming(uint32_t address, uint16_t value) {
  phase_ = Phase::kStatus;
  if (!write_enabled_) return;  // refused: ready at once, nothing changes
  words_[address] = value;
  busy_left_ = busy_reads_;
}

}  // namespace sim
