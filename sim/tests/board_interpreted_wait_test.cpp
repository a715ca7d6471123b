// WAIT in interpreted kernel code that native code called: the CPU idles
// until an interrupt that Status.IM lets through is pending, in both modes
// of the scheduler, rather than running on past it.
#include <gtest/gtest.h>

#include <zelvo/seam.h>

#include <cstring>

#include "board.h"
#include "mips_asm.h"

namespace sim {
namespace {

using namespace mips;

constexpr uint32_t kCode = 0x80200000;
constexpr uint32_t kTicks = 50000;  // Count ticks from now to the Compare match
constexpr uint32_t kStatusIM7 = 0x8000;

// Sets Compare kTicks ahead, waits, and returns Count - Compare.
const std::vector<uint32_t> kWaitForTimer = {
    mfc0(t0, kCp0Count), lui(t1, kTicks >> 16), ori(t1, t1, kTicks & 0xffff), addu(t0, t0, t1),
    mtc0(t0, kCp0Compare), wait, mfc0(v0, kCp0Count), jr(ra), subu(v0, v0, t0)};

struct Seen {
  uint32_t v0 = 0;
};
Seen g_seen;

void call_code(uint32_t, uint32_t, uint32_t, uint32_t) {
  g_seen.v0 = zs_jalr(kCode, 0, 0, 0, 0);
  Board::current().end_run(0);
}

TEST(BoardInterpretedWait, IdlesUntilTheTimerInterruptInBothModes) {
  for (bool parallel : {false, true}) {
    Board::Options options;
    options.parallel = parallel;
    Board board(BoardConfig::standard(), options);
    std::memcpy(board.kseg_memory(kCode, kWaitForTimer.size() * 4), kWaitForTimer.data(), kWaitForTimer.size() * 4);
    board.cpu(0).cp0.at(kCp0Status, 0) = kStatusCU0 | kStatusIM7;
    g_seen = Seen{};
    EXPECT_EQ(board.run(call_code), 0);
    // Count had reached Compare when the code went on after its WAIT...
    EXPECT_GE(int32_t(g_seen.v0), 0) << "parallel " << parallel;
    EXPECT_LT(int32_t(g_seen.v0), 1000) << "parallel " << parallel;
    // ...and the CPU did not run instructions meanwhile to get there.
    EXPECT_LT(board.interpreter(0).instructions(), 100u) << "parallel " << parallel;
  }
}

}  // namespace
}  // namespace sim
