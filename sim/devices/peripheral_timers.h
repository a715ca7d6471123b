// The peripheral block's four timers at 0x104007C0, counting a 27 MHz
// reference derived from the board's clock.
//
//   0x00        status: bit n = timer n reached its limit; writing 1 clears
//   0x08 + 4n   timer n control: bit 31 runs the timer, bits 29-0 are the
//               limit; bit 30 is kept but changes nothing here
//   0x18 + 4n   timer n count (read-only)
//
// A running timer counts from 0 up to limit - 1; on reaching its limit it
// sets its status bit and starts again from 0, so a limit of L ticks gives an
// expiry every L ticks (540000 ticks: 20 ms). Writing a control word with
// bit 31 set (re)starts the timer from 0; clearing bit 31 stops it and
// freezes its count. A limit of 0 never expires.
#pragma once

#include <cstdint>

#include "clock.h"
#include "register_device.h"

namespace sim {

class PeripheralTimers : public RegisterDevice {
 public:
  static constexpr uint32_t kBase = 0x104007C0;
  static constexpr uint32_t kSize = 0x28;
  static constexpr uint64_t kHz = 27000000;
  static constexpr int kTimers = 4;

  static constexpr uint32_t kStatus = 0x00;
  static constexpr uint32_t kControl0 = 0x08;
  static constexpr uint32_t kCount0 = 0x18;
  static constexpr uint32_t kRun = 1u << 31;
  static constexpr uint32_t kLimitMask = 0x3fffffff;

  explicit PeripheralTimers(Clock& clock);

  // Reference ticks since the board started.
  uint64_t ticks();

 protected:
  bool read_register(uint32_t offset, uint32_t& value) override;
  bool write_register(uint32_t offset, uint32_t value) override;

 private:
  struct Timer {
    uint32_t control = 0;
    uint64_t start = 0;        // tick at which the count was 0
    uint64_t expiries = 0;     // expiries already reflected in the status
    uint32_t frozen = 0;       // count of a stopped timer
    uint64_t generation = 0;   // bumps on every control write; stale events do nothing
    bool running() const { return control & kRun; }
    uint32_t limit() const { return control & kLimitMask; }
  };

  void write_control(int n, uint32_t value);
  uint32_t count(int n);
  // Brings the status bits up to the present.
  void catch_up();
  void schedule_next_expiry(int n);
  uint64_t cycle_of_tick(uint64_t tick) const;

  Clock& clock_;
  Timer timers_[kTimers];
  uint32_t status_ = 0;
};

}  // namespace sim
