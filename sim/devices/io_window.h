// A window of plain bytes on the register bus that answers accesses of any
// width and keeps a log of every one, so that tests can see exactly which
// loads and stores an accessor made (little-endian, as the SoC's bus).
#pragma once

#include <cstdint>
#include <vector>

#include "bus.h"
#include "register_device.h"

namespace sim {

class IoWindow : public Device {
 public:
  IoWindow(uint32_t base, uint32_t size) : base_(base), bytes_(size) {}

  uint32_t read(uint32_t offset, int width) override;
  void write(uint32_t offset, int width, uint32_t value) override;

  // Clears the bytes and the log.
  void reset();
  std::vector<uint8_t>& bytes() { return bytes_; }
  const std::vector<RegisterAccess>& log() const { return log_; }

 private:
  uint32_t base_;
  std::vector<uint8_t> bytes_;
  std::vector<RegisterAccess> log_;
};

}  // namespace sim
