// Starting a dormant CPU on a stack in RAM: it runs in the state the second
// thread's start-up leaves, interleaved with the first at check points, and
// goes back to reset when its function returns.
#include <gtest/gtest.h>

#include "board.h"

namespace sim {
namespace {

constexpr uint32_t kStack = 0x80100000;
constexpr uint32_t kStackSize = 0x10000;
constexpr int kSteps = 400;  // check points on CPU 1: a few of the scheduler's turns

struct Seen {
  int cpu = -1;
  uint32_t status = 0, context = 0;
  uintptr_t frame = 0;
  int steps = 0;                 // CPU 1's progress
  int progress_seen_midway = 0;  // values of it CPU 0 saw while CPU 1 was out of reset
  bool refused_running = false, refused_outside_ram = false, refused_unaligned_sp = false;
  bool started = false, refused_again = false;
  uint64_t switches = 0;
  uint32_t cpu0_status_after = 0;
};
Seen g_seen;

void on_cpu1() {
  Board& b = Board::current();
  int here = 0;
  g_seen.cpu = b.scheduler().current();
  g_seen.status = zs_mfc0(kCp0Status, 0);
  g_seen.context = zs_mfc0(kCp0Context, 0);
  g_seen.frame = reinterpret_cast<uintptr_t>(&here);
  for (int i = 0; i < kSteps; ++i) {
    ++g_seen.steps;
    zs_checkpoint();
  }
}

void boot_cpu0(uint32_t, uint32_t, uint32_t, uint32_t) {
  Board& b = Board::current();
  g_seen.refused_running = !b.start_cpu(0, kStack, kStackSize, kStack + kStackSize, on_cpu1);
  g_seen.refused_outside_ram = !b.start_cpu(1, 0x00100000, kStackSize, 0x00100000 + kStackSize, on_cpu1);
  g_seen.refused_unaligned_sp = !b.start_cpu(1, kStack, kStackSize, kStack + kStackSize - 8, on_cpu1);
  g_seen.started = b.start_cpu(1, kStack, kStackSize, kStack + kStackSize - 16, on_cpu1);
  g_seen.refused_again = !b.start_cpu(1, kStack, kStackSize, kStack + kStackSize, on_cpu1);
  int last = -1;
  for (int n = 0; b.out_of_reset(1) && n < 100000; ++n) {
    if (g_seen.steps != last && g_seen.steps > 0 && g_seen.steps < kSteps) ++g_seen.progress_seen_midway;
    last = g_seen.steps;
    zs_checkpoint();
  }
  g_seen.switches = b.scheduler().switches();
  g_seen.cpu0_status_after = zs_mfc0(kCp0Status, 0);
  b.end_run(7);
}

TEST(BoardStartCpu, RunsAFunctionOnTheSecondCpuInterleavedWithTheFirst) {
  Board board{BoardConfig::standard(), {}};
  EXPECT_FALSE(board.start_cpu(1, kStack, kStackSize, kStack + kStackSize, on_cpu1));  // no run yet
  uint32_t cpu0_status = board.cpu(0).cp0.at(kCp0Status, 0);
  g_seen = Seen{};
  EXPECT_EQ(board.run(boot_cpu0), 7);

  EXPECT_TRUE(g_seen.refused_running);
  EXPECT_TRUE(g_seen.refused_outside_ram);
  EXPECT_TRUE(g_seen.refused_unaligned_sp);
  ASSERT_TRUE(g_seen.started);
  EXPECT_TRUE(g_seen.refused_again);
  EXPECT_EQ(g_seen.cpu, 1);
  EXPECT_EQ(g_seen.status, kStatusCU0);  // kernel mode, normal vectors, interrupts off
  EXPECT_EQ(g_seen.context, 1u << 25);
  EXPECT_GT(g_seen.frame, reinterpret_cast<uintptr_t>(kwin(kStack)));
  EXPECT_LT(g_seen.frame, reinterpret_cast<uintptr_t>(kwin(kStack + kStackSize)));
  EXPECT_EQ(g_seen.steps, kSteps);
  // CPU 1 ran in several turns, CPU 0 spinning in between.
  EXPECT_GE(g_seen.progress_seen_midway, 2);
  EXPECT_GE(g_seen.switches, 4u);
  EXPECT_FALSE(board.out_of_reset(1));
  EXPECT_EQ(board.cpu(1).context, nullptr);
  EXPECT_EQ(g_seen.cpu0_status_after, cpu0_status);  // CPU 0's state is its own
}

// CPU 0 in WAIT gives the thread to CPU 1; when CPU 1's function returns,
// CPU 0 comes out of its wait.
int g_cpu1_runs = 0;
bool g_waited_until_done = false;

void count_on_cpu1() { ++g_cpu1_runs; }

void wait_on_cpu0(uint32_t, uint32_t, uint32_t, uint32_t) {
  Board& b = Board::current();
  if (b.start_cpu(1, kStack, kStackSize, kStack + kStackSize, count_on_cpu1)) {
    b.scheduler().wait();
    g_waited_until_done = !b.out_of_reset(1) && g_cpu1_runs == 1 && b.scheduler().current() == 0;
  }
  b.end_run(0);
}

TEST(BoardStartCpu, AWaitingCpuResumesWhenTheOtherStops) {
  Board board{BoardConfig::standard(), {}};
  EXPECT_EQ(board.run(wait_on_cpu0), 0);
  EXPECT_TRUE(g_waited_until_done);
  EXPECT_EQ(board.cpu(0).state, CpuState::kRunning);
}

}  // namespace
}  // namespace sim
