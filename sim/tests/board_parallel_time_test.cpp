// Virtual time with each CPU on a host thread of its own: each CPU spends
// into a count of its own, and a CPU that gets ahead of the other by more
// than the bound waits for it. A CPU whose host thread is slow (native code
// under a sanitizer, a busy host) thus sees time move by its own work, not
// by everything the other CPU did meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "board.h"

namespace sim {
namespace {

constexpr uint32_t kStack = 0x80100000;
constexpr uint32_t kStackSize = 0x10000;
constexpr int kLooks = 20;

std::atomic<bool> g_done;
uint64_t g_seen_advance = 0;
uint64_t g_cpu0_work = 0;

// CPU 1: slow in host time between its check points, little work of its own.
void slow_observer() {
  Clock& clock = Board::current().clock();
  uint64_t start = clock.cycles();
  for (int i = 0; i < kLooks; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    zs_checkpoint();
  }
  g_seen_advance = clock.cycles() - start;
  g_done = true;
}

// CPU 0: works as fast as its thread goes until CPU 1 has looked, then
// goes on alone once CPU 1 is back in reset.
void busy_cpu0(uint32_t, uint32_t, uint32_t, uint32_t) {
  Board& b = Board::current();
  if (!b.start_cpu(1, kStack, kStackSize, kStack + kStackSize, slow_observer)) b.end_run(1);
  while (!g_done) {
    b.clock().spend(1000);
    g_cpu0_work += 1000;
    zs_checkpoint();
  }
  while (b.out_of_reset(1)) zs_checkpoint();
  for (int i = 0; i < 100; ++i) {
    b.clock().spend(Scheduler::kPaceBound);
    zs_checkpoint();
  }
  b.end_run(0);
}

TEST(BoardParallelTime, ACpuSeesTimeMoveByItsOwnWorkPlusAtMostTheBound) {
  Board::Options options;
  options.parallel = true;
  Board board(BoardConfig::standard(), options);
  g_done = false;
  g_cpu0_work = 0;
  EXPECT_EQ(board.run(busy_cpu0), 0);
  // CPU 1 spent a check point's cycles per look; CPU 0 may run a spend and
  // a batch of check points past the bound before it waits.
  uint64_t own = kLooks * Scheduler::kCheckpointCycles + Scheduler::kSpendBatch;
  EXPECT_LE(g_seen_advance, own + Scheduler::kPaceBound + 2000);
  // CPU 0 was held, not stopped: it worked up to the bound meanwhile.
  EXPECT_GE(g_cpu0_work, Scheduler::kPaceBound / 2);
  // Alone, CPU 0 is held by nobody: its 100 bounds of work ran.
  EXPECT_GE(board.clock().cycles(), 100 * Scheduler::kPaceBound);
}

}  // namespace
}  // namespace sim
