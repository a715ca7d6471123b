// Thread 1's reset line: setting the release bit of the thread-control
// register starts the thread at the kernel's reset vector; clearing it puts
// the thread back in reset, from the other thread or from itself.
#include <gtest/gtest.h>

#include <zelvo/seam.h>

#include "board.h"
#include "thread_release.h"

namespace sim {
namespace {

constexpr uint32_t kStack = 0x80100000;
constexpr uint32_t kStackSize = 0x10000;

struct Seen {
  int entries = 0;  // times the reset vector was entered
  int cpu = -1;
  uint32_t status = 0;
  bool vector_stack_in_ram = true;
  uint64_t ticks = 0;  // thread 1's progress on the kernel stack
  bool hold_self = false;
};
Seen g;

void on_kernel_stack() {
  for (;;) {
    ++g.ticks;
    if (g.hold_self) zs_mtc0(kCp0Core, kCoreThreadSel, 0);
    zs_checkpoint();
  }
}

void reset_vector_under_test() {
  int here = 0;
  Board& b = Board::current();
  ++g.entries;
  g.cpu = b.scheduler().current();
  g.status = zs_mfc0(kCp0Status, 0);
  g.vector_stack_in_ram = reinterpret_cast<uintptr_t>(&here) >= reinterpret_cast<uintptr_t>(kwin(0)) &&
                          reinterpret_cast<uintptr_t>(&here) < reinterpret_cast<uintptr_t>(kwin(0)) + (1ull << 32);
  zs_stack_jump(kStack, kStackSize, kStack + kStackSize - 16, on_kernel_stack);
}

bool spin_until(bool (*done)()) {
  for (int i = 0; i < 100000; ++i) {
    if (done()) return true;
    zs_checkpoint();
  }
  return done();
}

struct Result {
  bool first_entry = false, no_second_entry_on_rewrite = false, held = false, stopped_progress = false;
  bool second_entry = false, held_itself = false;
} r;

void boot_cpu0(uint32_t, uint32_t, uint32_t, uint32_t) {
  Board& b = Board::current();
  zs_mtc0(kCp0Core, kCoreThreadSel, kCoreReleaseThread1);
  r.first_entry = spin_until([] { return g.ticks > 100; }) && g.entries == 1;
  // Writing the bit again is no new edge: the thread goes on.
  zs_mtc0(kCp0Core, kCoreThreadSel, kCoreReleaseThread1);
  uint64_t before = g.ticks;
  r.no_second_entry_on_rewrite = spin_until([] { return g.ticks > 300; }) && g.entries == 1 && g.ticks > before;
  // Held in reset from here: the thread stops where it is.
  zs_mtc0(kCp0Core, kCoreThreadSel, 0);
  r.held = !b.out_of_reset(1) && !b.thread1_released();
  uint64_t frozen = g.ticks;
  for (int i = 0; i < 1000; ++i) zs_checkpoint();
  r.stopped_progress = g.ticks == frozen;
  // Released again: a fresh start at the reset vector.
  g.ticks = 0;
  zs_mtc0(kCp0Core, kCoreThreadSel, kCoreReleaseThread1);
  r.second_entry = spin_until([] { return g.ticks > 10; }) && g.entries == 2;
  g.hold_self = true;
  r.held_itself = spin_until([] { return !Board::current().out_of_reset(1); });
  b.end_run(3);
}

TEST(BoardThreadRelease, StartsThreadOneAtTheResetVectorAndHoldsItInResetAgain) {
  Board board{BoardConfig::standard(), {}};
  ResetVector saved = reset_vector();
  set_reset_vector(reset_vector_under_test);
  g = Seen{};
  r = Result{};
  EXPECT_EQ(board.run(boot_cpu0), 3);
  set_reset_vector(saved);

  EXPECT_TRUE(r.first_entry);
  EXPECT_EQ(g.cpu, 1);
  EXPECT_EQ(g.status, kStatusBEV | kStatusERL);  // the reset state
  EXPECT_FALSE(g.vector_stack_in_ram);           // the board's own stack
  EXPECT_TRUE(r.no_second_entry_on_rewrite);
  EXPECT_TRUE(r.held);
  EXPECT_TRUE(r.stopped_progress);
  EXPECT_TRUE(r.second_entry);
  EXPECT_TRUE(r.held_itself);
  EXPECT_FALSE(board.out_of_reset(1));
}

TEST(BoardThreadRelease, WithoutAKernelAReleaseIsOnlyRecorded) {
  Board board{BoardConfig::standard(), {}};
  ResetVector saved = reset_vector();
  set_reset_vector(nullptr);
  static bool out_of_reset = true;
  EXPECT_EQ(board.run([](uint32_t, uint32_t, uint32_t, uint32_t) {
    zs_mtc0(kCp0Core, kCoreThreadSel, kCoreReleaseThread1);
    out_of_reset = Board::current().out_of_reset(1);
    Board::current().end_run(0);
  }), 0);
  set_reset_vector(saved);
  EXPECT_FALSE(out_of_reset);
  EXPECT_TRUE(board.thread1_released());
}

}  // namespace
}  // namespace sim
