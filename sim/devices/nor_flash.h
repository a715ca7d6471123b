// A bank of CFI NOR flash in a memory window of the external bus: one or two
// identical chips side by side in every bus word, each with its own command
// state. Reads in array mode return the contents; commands switch a chip
// into query, identifier or status mode. Programs, erases and lock changes
// finish at once, so a status read after one always shows the chip ready.
//
// Two command sets: the Intel/Sharp one with a status register, block
// locking and a write buffer (also taken for the ST advanced set, which
// drives the same commands; its unlock clears every block of the chip);
// and the AMD/Fujitsu one with unlock cycles at chip words 0x555 and 0x2AA,
// where the array itself shows completion. In the JEDEC-only mode the chips
// ignore the query command.
#pragma once

#include <cstdint>
#include <vector>

#include "../bus.h"
#include "nor_config.h"

namespace sim {

class NorFlash : public Device {
 public:
  explicit NorFlash(const NorConfig& config);

  uint32_t read(uint32_t offset, int width) override;
  void write(uint32_t offset, int width, uint32_t value) override;

  // Back to power-up: every chip in array mode, the contents kept.
  void reset();
  const NorConfig& config() const { return config_; }
  // The stored bytes as the processor sees them in array mode.
  std::vector<uint8_t>& contents() { return data_; }
  // Whether a chip's block is locked (block numbers count one chip's blocks).
  bool locked(uint32_t chip, uint32_t block) const { return chips_[chip].locked[block]; }
  // Programs and erases the bank has done.
  uint64_t operations() const { return operations_; }
  // Bus writes that were not whole, aligned bank words (ignored).
  uint64_t odd_writes() const { return odd_writes_; }

 private:
  enum class Mode { kArray, kQuery, kIdentifier, kStatus };
  enum class Pending {
    kNone, kProgram, kEraseSetup, kLockSetup, kBufferCount, kBufferData, kBufferConfirm,
    kAmdUnlock1, kAmdUnlock2, kAmdErase, kAmdErase1, kAmdErase2,
  };
  struct Chip {
    Mode mode = Mode::kArray;
    Pending pending = Pending::kNone;
    uint8_t status = 0x80;
    std::vector<bool> locked;
    uint32_t buffer_block = 0;
    uint32_t buffer_left = 0;
    std::vector<std::pair<uint32_t, uint32_t>> buffer;  // (word, value)
  };

  uint32_t chip_output(uint32_t chip, uint32_t word);
  void chip_write(uint32_t chip, uint32_t word, uint32_t value);
  void intel_command(Chip& c, uint32_t chip, uint32_t word, uint32_t value);
  void amd_command(Chip& c, uint32_t chip, uint32_t word, uint32_t value);
  uint32_t word_value(uint32_t chip, uint32_t word) const;
  // Programs one chip word (bits only go from 1 to 0); false when locked.
  bool program(uint32_t chip, uint32_t word, uint32_t value);
  bool erase_block(uint32_t chip, uint32_t block);
  uint32_t block_of(uint32_t word) const { return word * config_.width / config_.block_size(); }
  uint8_t query_byte(uint32_t index) const;

  NorConfig config_;
  std::vector<uint8_t> data_;
  std::vector<Chip> chips_;
  std::vector<uint8_t> query_;  // the query structure from address 0x10 on, and the extended table
  uint64_t operations_ = 0;
  uint64_t odd_writes_ = 0;
};

}  // namespace sim
