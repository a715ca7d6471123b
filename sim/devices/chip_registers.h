// The chip's identification and control words at 0x10404000: the chip id
// and revision, the strap word, the product-option word, and the two
// registers through which software restarts the chip.
#pragma once

#include <cstdint>
#include <functional>

#include "register_device.h"

namespace sim {

class ChipRegisters : public RegisterDevice {
 public:
  static constexpr uint32_t kBase = 0x10404000;
  static constexpr uint32_t kSize = 0x40;

  static constexpr uint32_t kChipId = 0x00;
  static constexpr uint32_t kResetEnable = 0x08;   // bit 3 arms the restart
  static constexpr uint32_t kSoftReset = 0x14;     // bit 31 restarts when armed
  static constexpr uint32_t kStraps = 0x1C;
  static constexpr uint32_t kProductOptions = 0x2C;

  static constexpr uint32_t kResetEnableBit = 1u << 3;
  static constexpr uint32_t kSoftResetBit = 1u << 31;

  struct Identity {
    uint32_t chip_id;  // 16 bits
    uint32_t chip_rev;  // 8 bits
    uint32_t straps;
    uint32_t product_options;
  };

  // restart is called when software restarts the chip.
  ChipRegisters(const Identity& identity, std::function<void()> restart);

  // The identification word for a 16-bit id and 8-bit revision. Ids whose top
  // nibble is set sit in bits 31-16; the others in bits 23-8, the layout in
  // which a reader finds them when the word's top nibble is zero.
  static uint32_t id_word(uint32_t chip_id, uint32_t chip_rev);

  // A strap word that describes dram_mb of DRAM as a number of equal devices
  // (bits 13-15: 4, 2 or 1 devices; bits 21-22: 32 to 256 MB each), or that
  // says "no devices" when no such split exists.
  static uint32_t straps_for(uint32_t dram_mb);

  bool restarted() const { return restarted_; }

 protected:
  bool read_register(uint32_t offset, uint32_t& value) override;
  bool write_register(uint32_t offset, uint32_t value) override;

 private:
  uint32_t id_word_, straps_, product_options_;
  uint32_t reset_enable_ = 0, soft_reset_ = 0;
  bool restarted_ = false;
  std::function<void()> restart_;
};

}  // namespace sim
