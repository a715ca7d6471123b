// The processor inside the board: native entries reached from interpreted
// code, interrupt lines, the shared software-interrupt pair and the hook
// through which native stores break load-links.
#include <gtest/gtest.h>

#include <cstring>

#include "board.h"
#include "mips_asm.h"

namespace sim {
namespace {

using namespace mips;

class BoardCpu : public ::testing::Test {
 protected:
  static constexpr uint32_t kCode = 0x80200000;

  void SetUp() override {
    Cpu& cpu = board.cpu(0);
    cpu.cp0.at(kCp0Status, 0) = kStatusCU0;  // kernel mode, normal vectors
    board.register_native_code(kEbase + 0x180, [this](Cpu& c) {
      causes.push_back(cp0_cause(c));
      board.interpreter(0).request_stop();
      c.jump(c.cp0.at(kCp0Epc, 0));
    });
  }
  void put(uint32_t kaddr, std::vector<uint32_t> words) {
    std::memcpy(board.kseg_memory(kaddr, words.size() * 4), words.data(), words.size() * 4);
  }

  Board board{BoardConfig::standard(), {}};
  std::vector<uint32_t> causes;
};

TEST_F(BoardCpu, InterpretedCodeCallsNativeEntries) {
  constexpr uint32_t kAdd = 0x80300000;
  board.register_native(kAdd, [](uint32_t a0, uint32_t a1, uint32_t, uint32_t) { return a0 * a1; });
  put(kCode, {jalr(ra, t9), nop, addiu(s0, v0, 1), jalr(ra, t8), nop, addiu(s1, v0, 0), break_()});
  Cpu& cpu = board.cpu(0);
  cpu.gpr[a0] = 6;
  cpu.gpr[a1] = 7;
  cpu.gpr[t9] = kAdd;
  cpu.gpr[t8] = Tlx::kEntry;  // the firmware, outside RAM
  cpu.jump(kCode);
  board.interpreter(0).run(100);
  EXPECT_EQ(cpu.gpr[s0], 43u);
  EXPECT_EQ(int32_t(cpu.gpr[s1]), int32_t(board.tlx().call(6, 7)));  // what the firmware answers
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ((causes[0] & kCauseExcMask) >> kCauseExcShift, uint32_t(Exc::kBp));
}

TEST_F(BoardCpu, InterruptLinesReachInterpretedCode) {
  put(kCode, {nop, beq(zero, zero, -1), nop});
  Cpu& cpu = board.cpu(0);
  cpu.cp0.at(kCp0Status, 0) = kStatusCU0 | kStatusIE | (1u << 11);
  cpu.jump(kCode);
  board.interpreter(0).run(50);
  EXPECT_TRUE(causes.empty());
  board.set_interrupt_line(0, 3, true);
  board.interpreter(0).run(50);
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(causes[0] & kCauseIP, 1u << 11);
  EXPECT_EQ((causes[0] & kCauseExcMask) >> kCauseExcShift, uint32_t(Exc::kInt));
}

TEST_F(BoardCpu, ThreadsShareTheSoftwareInterruptPair) {
  cp0_write(board.cpu(0), board.clock(), kCp0Cause, 0, 1u << 9);
  EXPECT_EQ(cp0_read(board.cpu(1), board.clock(), kCp0Cause, 0) & kCauseSoftIP, 1u << 9);
  board.cpu(1).cp0.at(kCp0Status, 0) = kStatusIE | (1u << 9);
  EXPECT_TRUE(cp0_interrupt_enabled(board.cpu(1)));
}

TEST_F(BoardCpu, NativeStoresBreakLoadLinks) {
  Cpu& cpu = board.cpu(0);
  put(kCode, {ll(t0, 0, a0), sc(t0, 0, a0), break_()});
  cpu.gpr[a0] = 0x80100000;
  cpu.jump(kCode);
  board.interpreter(0).run(1);
  ASSERT_NE(cpu.link, nullptr);
  board.note_store(0x00100002, 2);
  EXPECT_EQ(cpu.link, nullptr);
  board.interpreter(0).run(10);
  EXPECT_EQ(cpu.gpr[t0], 0u);
}

}  // namespace
}  // namespace sim
