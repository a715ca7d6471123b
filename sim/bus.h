// The SoC's register space, decoded by physical address.
//
// Device models claim ranges; every register access from the kernel (through
// its I/O accessors) or from interpreted code lands here with its physical
// address, so that the same models serve a full-system run of the image.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "device_lock.h"

namespace sim {

class Device {
 public:
  virtual ~Device() = default;
  // offset is from the start of the device's range; width is 1, 2 or 4.
  virtual uint32_t read(uint32_t offset, int width) = 0;
  virtual void write(uint32_t offset, int width, uint32_t value) = 0;
};

class Bus {
 public:
  // Every access (and every new range) is made under lock: the CPUs reach
  // the devices from their own threads in parallel mode.
  void set_lock(DeviceLock* lock) { lock_ = lock; }

  // Claims [base, base + size) for dev. Ranges must not overlap.
  void map(uint32_t base, uint32_t size, Device* dev, std::string name);

  // A read or write that decodes to no device is a bus error: the read
  // returns all ones, the write is dropped, and the error is counted so that
  // the processor model can raise it.
  uint32_t read(uint32_t phys, int width);
  void write(uint32_t phys, int width, uint32_t value);
  // The same, saying whether a device answered (false: a bus error).
  bool try_read(uint32_t phys, int width, uint32_t& value);
  bool try_write(uint32_t phys, int width, uint32_t value);

  uint64_t bus_errors() const { return bus_errors_; }
  uint32_t last_error_address() const { return last_error_; }

 private:
  struct Range {
    uint32_t base, size;
    Device* dev;
    std::string name;
  };
  const Range* find(uint32_t phys, int width) const;

  DeviceLock* lock_ = nullptr;
  std::vector<Range> ranges_;
  std::atomic<uint64_t> bus_errors_{0};
  std::atomic<uint32_t> last_error_{0};
};

}  // namespace sim
