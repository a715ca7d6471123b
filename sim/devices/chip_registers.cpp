#include "chip_registers.h"

namespace sim {

ChipRegisters::ChipRegisters(const Identity& identity, std::function<void()> restart)
    : RegisterDevice(kBase, kSize, "chip"),
      id_word_(id_word(identity.chip_id, identity.chip_rev)),
      straps_(identity.straps),
      product_options_(identity.product_options),
      restart_(std::move(restart)) {}

uint32_t ChipRegisters::id_word(uint32_t chip_id, uint32_t chip_rev) {
  chip_id &= 0xffff;
  chip_rev &= 0xff;
  return (chip_id & 0xf000) ? (chip_id << 16 | chip_rev) : (chip_id << 8 | chip_rev);
}

uint32_t ChipRegisters::straps_for(uint32_t dram_mb) {
  static constexpr uint32_t kDevices[] = {4, 2, 1};            // codes 0-2 of bits 13-15
  static constexpr uint32_t kDeviceMb[] = {32, 64, 128, 256};  // codes 0-3 of bits 21-22
  constexpr uint32_t kNoDevices = 3;
  for (uint32_t count = 0; count < 3; ++count) {
    for (uint32_t size = 0; size < 4; ++size) {
      if (kDevices[count] * kDeviceMb[size] == dram_mb) return count << 13 | size << 21;
    }
  }
  return kNoDevices << 13;
}

bool ChipRegisters::read_register(uint32_t offset, uint32_t& value) {
  switch (offset) {
    case kChipId: value = id_word_; return true;
    case kResetEnable: value = reset_enable_; return true;
    case kSoftReset: value = soft_reset_; return true;
    case kStraps: value = straps_; return true;
    case kProductOptions: value = product_options_; return true;
    default: return false;
  }
}

bool ChipRegisters::write_register(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kResetEnable:
      reset_enable_ = value;
      return true;
    case kSoftReset:
      soft_reset_ = value;
      if ((value & kSoftResetBit) && (reset_enable_ & kResetEnableBit)) {
        restarted_ = true;
        if (restart_) restart_();
      }
      return true;
    default:
      return false;  // the identification words are read-only
  }
}

}  // namespace sim
