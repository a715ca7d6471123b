// Interrupts taken by native kernel code at check points: which Status
// states let them in, the exception entry the board does, and ERET.
#include <gtest/gtest.h>

#include <zelvo/seam.h>

#include <vector>

#include "board.h"
#include "native_exception.h"

namespace sim {
namespace {

struct Entry {
  uint32_t status, cause, epc;
};
std::vector<Entry> g_entries;

// Stands for the kernel's vector: records the entry, serves the lowest
// pending line by lowering it, and returns with ERET.
void test_vector() {
  Board& b = Board::current();
  Cpu& cpu = b.current_cpu();
  uint32_t cause = cp0_cause(cpu);
  g_entries.push_back({cpu.cp0.at(kCp0Status, 0), cause, cpu.cp0.at(kCp0Epc, 0)});
  uint32_t lines = cp0_pending_interrupts(cpu) >> 8;
  int ip = __builtin_ctz(lines);
  b.set_interrupt_line(cpu.id, ip, false);
  zs_eret();
}

class NativeException : public ::testing::Test {
 protected:
  void SetUp() override {
    g_entries.clear();
    set_native_exception_vector(test_vector);
  }
  void TearDown() override { set_native_exception_vector(saved_); }

  Board board{BoardConfig::standard(), {}};
  NativeVector saved_ = native_exception_vector();
};

TEST_F(NativeException, StatusDecidesWhetherAnInterruptIsTaken) {
  constexpr uint32_t kIM2 = 1u << 10, kIM3 = 1u << 11;
  struct Case {
    const char* what;
    uint32_t status;
    bool taken;
  } cases[] = {
      {"enabled and unmasked", kStatusCU0 | kStatusIE | kIM2, true},
      {"interrupts off", kStatusCU0 | kIM2, false},
      {"exception level", kStatusCU0 | kStatusIE | kStatusEXL | kIM2, false},
      {"error level", kStatusCU0 | kStatusIE | kStatusERL | kIM2, false},
      {"line masked", kStatusCU0 | kStatusIE | kIM3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_entries.clear();
    board.set_interrupt_line(0, 2, true);
    board.cpu(0).cp0.at(kCp0Status, 0) = c.status;
    zs_checkpoint();
    ASSERT_EQ(g_entries.size(), c.taken ? 1u : 0u);
    board.set_interrupt_line(0, 2, false);
  }
}

TEST_F(NativeException, EntryIsTheHardwaresAndEretEndsIt) {
  Cpu& cpu = board.cpu(0);
  cpu.cp0.at(kCp0Status, 0) = kStatusCU0 | (1u << 10);
  cpu.cp0.at(kCp0Cause, 0) |= kCauseBD | (uint32_t(Exc::kBp) << kCauseExcShift);
  board.set_interrupt_line(0, 2, true);
  EXPECT_TRUE(g_entries.empty());
  // Turning interrupts on is a check point.
  zs_mtc0(kCp0Status, 0, kStatusCU0 | kStatusIE | (1u << 10));
  ASSERT_EQ(g_entries.size(), 1u);
  const Entry& e = g_entries[0];
  EXPECT_TRUE(e.status & kStatusEXL);
  EXPECT_EQ(e.epc, ZS_NATIVE_EPC);
  EXPECT_EQ((e.cause & kCauseExcMask) >> kCauseExcShift, uint32_t(Exc::kInt));
  EXPECT_FALSE(e.cause & kCauseBD);
  EXPECT_TRUE(e.cause & (1u << 10));
  uint32_t status = cpu.cp0.at(kCp0Status, 0);
  EXPECT_FALSE(status & kStatusEXL);
  EXPECT_TRUE(status & kStatusIE);
}

TEST_F(NativeException, EveryPendingLineIsTakenAtOneCheckPoint) {
  board.cpu(0).cp0.at(kCp0Status, 0) = kStatusCU0 | kStatusIE | (3u << 10);
  board.set_interrupt_line(0, 3, true);
  board.set_interrupt_line(0, 2, true);
  zs_checkpoint();
  ASSERT_EQ(g_entries.size(), 2u);
  EXPECT_TRUE(g_entries[0].cause & (1u << 10));
  EXPECT_FALSE(g_entries[1].cause & (1u << 10));
  EXPECT_TRUE(g_entries[1].cause & (1u << 11));
}

TEST_F(NativeException, SoftwareInterruptOfTheOtherThreadIsNotTaken) {
  board.cpu(0).cp0.at(kCp0Status, 0) = kStatusCU0 | kStatusIE | (3u << 8);
  zs_mtc0(kCp0Cause, 0, 1u << 9);  // IP1 interrupts thread 1 only
  EXPECT_TRUE(g_entries.empty());
  zs_mtc0(kCp0Cause, 0, 0);
}

TEST(NativeExceptionWithoutKernel, BoardAloneHasNoVector) {
  // The board library is linked here without the kernel.
  EXPECT_EQ(native_exception_vector(), nullptr);
}

}  // namespace
}  // namespace sim
