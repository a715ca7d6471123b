// Base of the SoC's register blocks: every register is a 32-bit word at a
// word-aligned offset. An access of another width, a misaligned one, or one
// to an offset that names no register does nothing (a read returns 0) and is
// kept in the block's log, so that a driver's mistakes show up in tests and
// never bring the board down.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "bus.h"

namespace sim {

struct RegisterAccess {
  uint32_t phys;  // physical address of the access
  int width;      // 1, 2 or 4
  bool write;
  uint32_t value;  // written value (0 for reads)

  bool operator==(const RegisterAccess&) const = default;
};

// The most recent accesses of one kind, with a count of all of them.
class RegisterLog {
 public:
  static constexpr size_t kKept = 1024;

  void record(const RegisterAccess& a);
  const std::deque<RegisterAccess>& entries() const { return entries_; }
  uint64_t total() const { return total_; }
  void clear();

 private:
  std::deque<RegisterAccess> entries_;
  uint64_t total_ = 0;
};

class RegisterDevice : public Device {
 public:
  RegisterDevice(uint32_t base, uint32_t size, std::string name)
      : base_(base), size_(size), name_(std::move(name)) {}

  uint32_t read(uint32_t offset, int width) final;
  void write(uint32_t offset, int width, uint32_t value) final;

  uint32_t base() const { return base_; }
  uint32_t size() const { return size_; }
  const std::string& name() const { return name_; }
  // Accesses that the block did not decode.
  const RegisterLog& undecoded() const { return undecoded_; }

 protected:
  // Return false when offset names no register of the block.
  virtual bool read_register(uint32_t offset, uint32_t& value) = 0;
  virtual bool write_register(uint32_t offset, uint32_t value) = 0;

 private:
  uint32_t base_, size_;
  std::string name_;
  RegisterLog undecoded_;
};

}  // namespace sim
