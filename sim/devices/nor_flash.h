// A bank of CFI NOR flash in a memory window of the external bus: one or two
// identical chips side by side in every bus word, each with its own command
// state. Reads in array mode return the contents; commands switch a chip
// into query, identifier or status mode. Programs and erases finish at
// once, or in a timed bank take the typical times the query table states,
// in the board's time; a running block erase can be suspended, read
// around and programmed around, and resumed. A stuck bank never finishes
// an operation, for the drivers' time-outs. Lock changes finish at once.
//
// Two command sets: the Intel/Sharp one with a status register, block
// locking and a write buffer (also taken for the ST advanced set, which
// drives the same commands; its unlock clears every block of the chip);
// and the AMD/Fujitsu one with unlock cycles at chip words 0x555 and 0x2AA,
// where the array itself shows completion. In the JEDEC-only mode the chips
// ignore the query command.
//
// Intel/Sharp chips may be split into hardware partitions, each with a read
// mode of its own, sharing one program/erase engine: while one partition
// programs or erases, the others read their array, status (showing that
// another partition is busy), identifiers or query.
#pragma once

#include <cstdint>
#include <vector>

#include "../bus.h"
#include "../clock.h"
#include "nor_config.h"

namespace sim {

class NorFlash : public Device {
 public:
  explicit NorFlash(const NorConfig& config, Clock* clock = nullptr);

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
  // Erase suspends the bank has accepted.
  uint64_t suspends() const { return suspends_; }

 private:
  enum class Mode { kArray, kQuery, kIdentifier, kStatus };
  enum class Pending {
    kNone, kProgram, kEraseSetup, kLockSetup, kBufferCount, kBufferData, kBufferConfirm,
    kAmdUnlock1, kAmdUnlock2, kAmdErase, kAmdErase1, kAmdErase2,
  };
  // A program or erase the chip's algorithm is running: what it changes
  // when it ends, and when that is (or how long is left while suspended).
  struct Operation {
    bool active = false;
    bool suspended = false;
    uint64_t done_ns = 0;
    uint64_t left_ns = 0;
    int erase_block = -1;  // -1: a program; -2: the whole chip
    std::vector<std::pair<uint32_t, uint32_t>> words;  // (word, value) to program
  };
  struct Chip {
    std::vector<Mode> modes;  // the read mode of each hardware partition
    Pending pending = Pending::kNone;
    uint8_t status = 0;  // error and suspend bits; ready (0x80) follows the operations
    bool toggle = false;  // the AMD toggle bits flip on every read while busy
    Operation erase;
    Operation program;
    std::vector<bool> locked;
    uint32_t buffer_block = 0;
    uint32_t buffer_left = 0;
    std::vector<std::pair<uint32_t, uint32_t>> buffer;  // (word, value)
  };

  uint64_t now_ns() const { return clock_ ? clock_->nanoseconds() : 0; }
  // Ends the operations whose time has come.
  void settle(uint32_t chip);
  bool busy(const Chip& c) const { return c.program.active || (c.erase.active && !c.erase.suspended); }
  // Starts a program or erase that ends after `us` microseconds.
  void start(uint32_t chip, Operation& op, int erase_block, uint64_t us,
             std::vector<std::pair<uint32_t, uint32_t>> words = {});
  void finish(uint32_t chip, Operation& op);
  bool suspend_erase(Chip& c);
  bool resume_erase(Chip& c);
  uint32_t busy_output(Chip& c, uint32_t word);
  uint64_t word_us() const { return uint64_t{1} << query_[0x1F]; }
  uint64_t buffer_us() const { return uint64_t{1} << query_[0x20]; }
  uint64_t erase_us() const { return 1000ull << query_[0x21]; }
  uint32_t chip_output(uint32_t chip, uint32_t word);
  void chip_write(uint32_t chip, uint32_t word, uint32_t value);
  void intel_command(Chip& c, uint32_t chip, uint32_t word, uint32_t value);
  void amd_command(Chip& c, uint32_t chip, uint32_t word, uint32_t value);
  uint32_t word_value(uint32_t chip, uint32_t word) const;
  // Programs one chip word (bits only go from 1 to 0); false when locked.
  bool program(uint32_t chip, uint32_t word, uint32_t value);
  bool erase_block(uint32_t chip, uint32_t block);
  uint32_t block_of(uint32_t word) const { return word * config_.width / config_.block_size(); }
  uint32_t partition_of(uint32_t word) const { return word * config_.width / config_.partition_size(); }
  // The partition whose program or erase is running.
  uint32_t busy_partition(const Chip& c) const;
  uint8_t query_byte(uint32_t index) const;
  void add_partition_regions();

  NorConfig config_;
  Clock* clock_;
  std::vector<uint8_t> data_;
  std::vector<Chip> chips_;
  std::vector<uint8_t> query_;  // the query structure from address 0x10 on, and the extended table
  uint64_t operations_ = 0;
  uint64_t odd_writes_ = 0;
  uint64_t suspends_ = 0;
};

}  // namespace sim
