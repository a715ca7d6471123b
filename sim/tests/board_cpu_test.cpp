// The processor inside the board: native entries reached from interpreted
// code, interrupt lines, the shared software-interrupt pair and the hook
// through which native stores break load-links.
#include <gtest/gtest.h>

#include <cstring>

#include "board.h"
#include "mips_asm.h"
#include "tlb_ops.h"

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

TEST_F(BoardCpu, ThreadOneIsReleasedThroughTheCoreRegister) {
  EXPECT_FALSE(board.thread1_released());
  zs_mtc0(kCp0Core, 1, 1);  // routing, not thread control
  EXPECT_FALSE(board.thread1_released());
  zs_mtc0(kCp0Core, kCoreThreadSel, kCoreReleaseThread1);
  EXPECT_TRUE(board.thread1_released());
  EXPECT_EQ(zs_mfc0(kCp0Core, kCoreThreadSel) & kCoreReleaseThread1, kCoreReleaseThread1);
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

namespace sim {
namespace {

// The kernel's wired entry for DRAM above 256 MB, written through the seam,
// makes that memory visible to native code at 0xC0000000 and 0xD0000000.
TEST(BoardTlb, UpperMemoryEntryMapsTheWindow) {
  Board board{BoardConfig::standard(), {}};
  Cpu& cpu = board.cpu(0);
  cp0_write(cpu, board.clock(), kCp0EntryLo0, 0, 0x0080001F);
  cp0_write(cpu, board.clock(), kCp0EntryLo1, 0, 0x00800017);
  cp0_write(cpu, board.clock(), kCp0EntryHi, 0, 0xC0000000);
  cp0_write(cpu, board.clock(), kCp0PageMask, 0, 0x1FFFE000);
  cp0_write(cpu, board.clock(), kCp0Index, 0, 0);
  ASSERT_TRUE(tlb_write_indexed(cpu));
  uint8_t* high = board.ram().phys(0x20000000, 4);
  ASSERT_NE(high, nullptr);
  high[0] = 0x5a;
  EXPECT_EQ(kwin(0xC0000000)[0], 0x5a);
  EXPECT_EQ(kwin(0xD0000000)[0], 0x5a);
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

TEST(BoardTlb, SeamOperationsActOnTheCallingCpu) {
  Board board{BoardConfig::standard(), {}};
  zs_mtc0(kCp0Index, 0, 5);
  zs_mtc0(kCp0EntryHi, 0, 0x00400000 | 3);
  zs_mtc0(kCp0EntryLo0, 0, 0x1000 | 0x1e);
  zs_mtc0(kCp0EntryLo1, 0, 0x2000 | 0x1e);
  zs_mtc0(kCp0PageMask, 0, 0);
  EXPECT_EQ(zs_tlbwi(), 0u);
  zs_mtc0(kCp0Index, 0, 6);
  EXPECT_EQ(zs_tlbwi(), uint32_t(Exc::kMCheck));  // the same pair twice
  zs_mtc0(kCp0EntryHi, 0, 0x00401000 | 3);
  zs_tlbp();
  EXPECT_EQ(zs_mfc0(kCp0Index, 0), 5u);
  zs_mtc0(kCp0EntryHi, 0, 0);
  zs_tlbr();
  EXPECT_EQ(zs_mfc0(kCp0EntryHi, 0), 0x00400000u | 3);
  EXPECT_EQ(zs_mfc0(kCp0EntryLo1, 0), 0x2000u | 0x1e);
  EXPECT_EQ(board.cpu(1).tlb.lookup(0x00400000, 3).index, -1);  // each thread has its own TLB
  zs_mtc0(kCp0EntryHi, 0, 0x00800000);
  EXPECT_EQ(zs_tlbwr(), 0u);
  EXPECT_EQ(zs_mfc0(kCp0Random, 0), uint32_t(Tlb::kEntries - 2));
}

}  // namespace
}  // namespace sim
