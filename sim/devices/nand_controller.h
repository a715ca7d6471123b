// The SoC's NAND controller (registers at 0x10002800, its 512-byte data
// cache at 0x10002A00) with the flash array on chip select 0, and the
// host-interface block at 0x10001000 that latches each sector read's ECC
// verdict (word +0x00: bit 27 corrected, bit 26 uncorrectable; word +0x08
// clears the latched bits written as ones).
//
// A command runs as soon as it is written: the address registers give the
// chip select (extended address bits 18..16) and the flash offset, from
// which the bus base is removed again on chip selects with their XOR bit.
// Sector programs compute the ECC that the access control register asks for
// and store it at the end of the step's spare bytes; sector reads check and
// correct it and report a correction at the correctable-error threshold
// (BCH) or always (Hamming). Spare words hold four spare bytes each, the
// first in bits 31..24.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nand_array.h"
#include "nand_ecc_engine.h"
#include "register_device.h"

namespace sim {

class NandHostInterface : public RegisterDevice {
 public:
  static constexpr uint32_t kBase = 0x10001000;
  static constexpr uint32_t kCorrected = 1u << 27, kUncorrectable = 1u << 26;

  NandHostInterface() : RegisterDevice(kBase, 0x20, "nand host interface") {}
  void latch(uint32_t bits) { status_ |= bits; }
  void clear() { status_ = 0; }
  uint32_t status() const { return status_; }
  uint32_t word(uint32_t offset) const { return words_[offset / 4]; }

 protected:
  bool read_register(uint32_t offset, uint32_t& value) override;
  bool write_register(uint32_t offset, uint32_t value) override;

 private:
  uint32_t status_ = 0;
  uint32_t words_[8] = {};
};

class NandController : public RegisterDevice {
 public:
  static constexpr uint32_t kBase = 0x10002800;
  static constexpr uint32_t kCache = 0x200;
  // Registers by offset from kBase.
  enum : uint32_t {
    kRevision = 0x00, kCommand = 0x04, kExtAddress = 0x08, kAddress = 0x0C, kEndAddress = 0x10,
    kCsSelect = 0x14, kCsXor = 0x18, kSpareRead = 0x20, kSpareWrite = 0x30, kAcc = 0x40, kChipConfig = 0x48,
    kTiming1 = 0x50, kTiming2 = 0x54, kFlashId = 0x60, kFlashIdExt = 0x64, kStatus = 0x6C,
    kCorrThreshold = 0x84, kLastRegister = 0xC0,
  };
  static constexpr uint32_t kControllerReady = 1u << 31, kFlashReady = 1u << 30, kDataValid = 1u << 29,
                            kSpareValid = 1u << 28, kFailed = 1u << 0;

  NandController(const NandConfig& config, NandHostInterface& host);

  NandArray& array() { return *array_; }
  const NandConfig& config() const { return config_; }
  // A fresh chip of another configuration, with the firmware's registers.
  void replace_chip(const NandConfig& config);
  uint32_t reg(uint32_t offset) const { return regs_[offset / 4]; }
  // Registers as the firmware leaves them for the configured chip and strap.
  void reset_registers();
  void set_stall_reads(int64_t n) { stall_reads_ = n; }

  // The configuration and access-control words for a chip and an ECC strap.
  static uint32_t config_word(const NandConfig& c);
  static uint32_t acc_word(const NandConfig& c);

 protected:
  bool read_register(uint32_t offset, uint32_t& value) override;
  bool write_register(uint32_t offset, uint32_t value) override;

 private:
  struct Target {
    bool present;
    uint64_t page;
    uint32_t sector;
    uint32_t block;
  };

  Target target() const;
  void run(uint8_t command);
  void read_sector(const Target& t);
  void read_spare(const Target& t);
  void program_sector(const Target& t, bool spare_only);
  void read_id(const Target& t);
  void erase(const Target& t);
  int ecc_level(uint32_t block) const;
  uint32_t spare_per_step(uint32_t block) const;
  void spare_to_registers(const uint8_t* spare);
  void spare_from_registers(uint8_t* spare) const;

  NandConfig config_;
  NandHostInterface& host_;
  std::unique_ptr<NandArray> array_;
  uint32_t regs_[kLastRegister / 4 + 1] = {};
  uint8_t cache_[512] = {};
  int64_t stall_reads_;
  std::vector<std::unique_ptr<BchCode>> bch_;  // by strength
  struct Cached {
    bool known = false;
    EccVerdict verdict;
  };
  Cached erased_verdict_[13];  // an all-ones sector's verdict, by strength
};

}  // namespace sim
