// Native code calling MIPS code in RAM (zs_jalr) and MIPS code reaching
// native entries that the kernel registers (zs_native_entry), with ERET from
// native code (zs_eret_to).
#include <gtest/gtest.h>

#include <zelvo/seam.h>

#include <cstring>

#include "board.h"
#include "mips_asm.h"

namespace sim {
namespace {

using namespace mips;

class BoardInterpretedCall : public ::testing::Test {
 protected:
  static constexpr uint32_t kCode = 0x80200000;
  static constexpr uint32_t kEntry = 0x80201000;

  void SetUp() override { board.cpu(0).cp0.at(kCp0Status, 0) = kStatusCU0 | kStatusIE; }
  void put(uint32_t kaddr, std::vector<uint32_t> words) {
    std::memcpy(board.kseg_memory(kaddr, words.size() * 4), words.data(), words.size() * 4);
  }

  Board board{BoardConfig::standard(), {}};
};

// The interpreted state of the CPU (a user program a native entry serves,
// say) survives a call into generated code; interrupts are held off for it.
TEST_F(BoardInterpretedCall, RunsCodeInRamAndReturnsV0) {
  put(kCode, {mfc0(t0, kCp0Status), andi(t0, t0, kStatusIE), addu(v0, a0, a3), jr(ra), addu(v0, v0, t0)});
  Cpu& cpu = board.cpu(0);
  cpu.gpr[t0] = 0x1111;
  cpu.gpr[ra] = 0x2222;
  cpu.jump(0x00400000);
  EXPECT_EQ(zs_jalr(kCode, 40, 0, 0, 2), 42u);
  EXPECT_EQ(cpu.gpr[t0], 0x1111u);
  EXPECT_EQ(cpu.gpr[ra], 0x2222u);
  EXPECT_EQ(cpu.pc, 0x00400000u);
  EXPECT_TRUE(cpu.cp0.at(kCp0Status, 0) & kStatusIE);
}

zs_regs seen;
void double_a0_and_eret(zs_regs* regs) {
  seen = *regs;
  regs->gpr[a0] *= 2;
  zs_eret_to(regs);
}

// Code that jumps to a native entry hands its registers over; the entry's
// changes and its ERET decide how the code goes on.
TEST_F(BoardInterpretedCall, NativeEntryGetsRegistersAndReturnsByEret) {
  zs_native_entry(kEntry, double_a0_and_eret);
  // The jal clobbers ra, so the routine returns through a copy; the
  // "exception" returns to EPC, the instruction after the jump's slot.
  put(kCode, {addu(s0, ra, zero), jal(kEntry), nop, jr(s0), addiu(v0, a0, 1)});
  Cpu& cpu = board.cpu(0);
  cpu.cp0.at(kCp0Epc, 0) = kCode + 12;
  cpu.cp0.at(kCp0Status, 0) |= kStatusEXL;
  EXPECT_EQ(zs_jalr(kCode, 20, 0, 0, 0), 41u);
  EXPECT_EQ(seen.gpr[a0], 20u);
  EXPECT_EQ(seen.pc, kCode + 12);  // ra of the jal
  EXPECT_FALSE(cpu.cp0.at(kCp0Status, 0) & kStatusEXL);
}

}  // namespace
}  // namespace sim
