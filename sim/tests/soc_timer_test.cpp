#include "devices/peripheral_timers.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

using T = PeripheralTimers;

// At 405 MHz one 27 MHz reference tick is exactly 15 CPU cycles.
constexpr uint64_t kCyclesPerTick = 15;

class SocTimer : public ::testing::Test {
 protected:
  uint32_t reg(uint32_t offset) { return timers.read(offset, 4); }
  void write(uint32_t offset, uint32_t value) { timers.write(offset, 4, value); }
  void advance_ticks(uint64_t n) { clock.spend(n * kCyclesPerTick); }

  Clock clock{405000000, Clock::Mode::kVirtual};
  PeripheralTimers timers{clock};
};

constexpr uint32_t kControl3 = T::kControl0 + 12;
constexpr uint32_t kCount3 = T::kCount0 + 12;

TEST_F(SocTimer, CalibrationWindowExpiresAfterTwentyMilliseconds) {
  write(kControl3, 0);
  write(T::kStatus, 1u << 3);
  write(T::kControl0, 0xc0083d60);  // run, limit 540000 ticks
  EXPECT_EQ(reg(T::kControl0), 0xc0083d60u);
  advance_ticks(540000 - 1);
  EXPECT_EQ(reg(T::kStatus) & 1, 0u);
  EXPECT_EQ(reg(T::kCount0), 539999u);
  advance_ticks(1);
  EXPECT_EQ(reg(T::kStatus) & 1, 1u);
  EXPECT_EQ(clock.cycles() * 1000 / clock.hz(), 20u);  // 20 ms of CPU time
}

TEST_F(SocTimer, ExpiryIsScheduledOnTheClock) {
  write(T::kControl0, 0xc0083d60);
  ASSERT_TRUE(clock.skip_to_next_event());
  EXPECT_EQ(clock.cycles(), 540000 * kCyclesPerTick);
  EXPECT_EQ(reg(T::kStatus), 1u);
}

TEST_F(SocTimer, StatusBitsClearOnlyWhereOnesAreWritten) {
  write(T::kControl0, T::kRun | 100);
  write(kControl3, T::kRun | 300);
  advance_ticks(300);
  EXPECT_EQ(reg(T::kStatus), 0x9u);
  write(T::kStatus, 0);
  EXPECT_EQ(reg(T::kStatus), 0x9u);
  write(T::kStatus, 0x1);
  EXPECT_EQ(reg(T::kStatus), 0x8u);
  // A running timer sets its bit again at its next expiry.
  advance_ticks(100);
  EXPECT_EQ(reg(T::kStatus), 0x9u);
}

TEST_F(SocTimer, StoppingFreezesTheCountAndCancelsTheExpiry) {
  write(T::kControl0, 0xc0083d60);
  advance_ticks(1000);
  write(T::kControl0, 0);
  advance_ticks(1000000);
  EXPECT_EQ(reg(T::kCount0), 1000u);
  while (clock.skip_to_next_event()) {
  }
  EXPECT_EQ(reg(T::kStatus), 0u);
  // Starting again counts from 0.
  write(T::kControl0, T::kRun | 50);
  advance_ticks(20);
  EXPECT_EQ(reg(T::kCount0), 20u);
}

TEST_F(SocTimer, FreeRunningCounterRunsThroughThirtyBits) {
  advance_ticks(12345);  // the counter starts when it is started, not at power-on
  write(kControl3, 0xbfffffff);
  advance_ticks(777);
  EXPECT_EQ(reg(kCount3), 777u);
  advance_ticks(0x3fffffffull - 777 + 5);
  EXPECT_EQ(reg(kCount3), 5u);
  EXPECT_EQ(reg(T::kStatus), 0x8u);
  EXPECT_EQ(reg(kCount3) & ~T::kLimitMask, 0u);
}

TEST_F(SocTimer, BadAccessesAreRecordedAndChangeNothing) {
  write(kControl3, 0xbfffffff);
  advance_ticks(10);
  write(kCount3, 0);              // counts are read-only
  write(0x04, 1);                 // no register there
  timers.write(kControl3, 2, 0);  // half-word write
  EXPECT_EQ(timers.read(kCount3, 1), 0u);
  EXPECT_EQ(reg(kCount3), 10u);
  EXPECT_EQ(timers.undecoded().total(), 4u);
}

}  // namespace
}  // namespace sim
