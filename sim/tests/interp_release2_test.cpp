// The integer user instructions of release 2, which a board may enable:
// they compute their results on such a board and raise Reserved
// Instruction on the release 1 processor.
#include "interp_machine.h"

namespace sim {
namespace {

using namespace mips;
using testing::Machine;

struct Case {
  const char* name;
  uint32_t insn;   // computes t0 from a1, a2 and t0's old value
  uint32_t a, b, old, want;
};

const Case kCases[] = {
    {"ext a middle byte", ext(t0, a1, 4, 8), 0x12345678, 0, 0, 0x67},
    {"ext the whole word", ext(t0, a1, 0, 32), 0xdeadbeef, 0, 0, 0xdeadbeef},
    {"ext the top bit", ext(t0, a1, 31, 1), 0x80000000, 0, 0, 1},
    {"ext the low bit", ext(t0, a1, 0, 1), 0xfffffffe, 0, 0, 0},
    {"ins a middle byte", ins(t0, a1, 8, 8), 0xabcd12, 0, 0xffffffff, 0xffff12ff},
    {"ins the whole word", ins(t0, a1, 0, 32), 0xcafef00d, 0, 0x12345678, 0xcafef00d},
    {"ins the top bit keeps the rest", ins(t0, a1, 31, 1), 3, 0, 0x12345678, 0x92345678},
    {"wsbh swaps bytes in each half", wsbh(t0, a1), 0x11223344, 0, 0, 0x22114433},
    {"seb negative", seb(t0, a1), 0x12345680, 0, 0, 0xffffff80},
    {"seb positive", seb(t0, a1), 0xffffff7f, 0, 0, 0x7f},
    {"seh negative", seh(t0, a1), 0x00018000, 0, 0, 0xffff8000},
    {"seh positive", seh(t0, a1), 0xffff7fff, 0, 0, 0x7fff},
    {"rotr", rotr(t0, a1, 8), 0x12345678, 0, 0, 0x78123456},
    {"rotr by 0", rotr(t0, a1, 0), 0x12345678, 0, 0, 0x12345678},
    {"rotr by 31", rotr(t0, a1, 31), 0x80000001, 0, 0, 0x00000003},
    {"rotrv uses 5 bits of the amount", rotrv(t0, a1, a2), 0x12345678, 36, 0, 0x81234567},
    {"rotrv by 0", rotrv(t0, a1, a2), 0x12345678, 32, 0, 0x12345678},
};

TEST(InterpRelease2, ComputesEachInstruction) {
  Machine m(Isa::kMips32r2);
  for (const Case& c : kCases) {
    auto r = m.run({c.insn}, {{a1, c.a}, {a2, c.b}, {t0, c.old}});
    ASSERT_TRUE(r.exited) << c.name;
    EXPECT_EQ(m.reg(t0), c.want) << c.name;
  }
}

TEST(InterpRelease2, ResultsForZeroAreDiscarded) {
  Machine m(Isa::kMips32r2);
  for (uint32_t insn : {ext(zero, a1, 0, 8), ins(zero, a1, 0, 8), wsbh(zero, a1), seb(zero, a1), seh(zero, a1),
                        rotr(zero, a1, 3), rotrv(zero, a1, a1)}) {
    ASSERT_TRUE(m.run({insn}, {{a1, 0x1234}}).exited);
    EXPECT_EQ(m.reg(zero), 0u);
  }
}

// Release 1 has none of them; undefined forms are reserved on release 2 too,
// and RDHWR always goes to the kernel's emulation.
TEST(InterpRelease2, ReservedWhereNotDefined) {
  Machine r1;
  for (const Case& c : kCases) {
    r1.run({c.insn});
    ASSERT_EQ(r1.traps.size(), 1u) << c.name;
    EXPECT_EQ(r1.traps[0].code, Exc::kRi) << c.name;
    EXPECT_EQ(r1.traps[0].epc, Machine::kCode) << c.name;
  }
  r1.run({synci(0, sp)});
  ASSERT_EQ(r1.traps.size(), 1u);
  EXPECT_EQ(r1.traps[0].code, Exc::kRi);

  struct Bad {
    const char* name;
    uint32_t word;
  } const bad[] = {
      {"rdhwr", rdhwr(v1, 29)},
      {"ext past bit 31", R(0x00, a1, t0, 7, 28, 0x1f)},
      {"ins with its top below its position", R(0x04, a1, t0, 3, 8, 0x1f)},
      {"byte shuffle of another kind", R(0x20, 0, a1, t0, 0x03, 0x1f)},
      {"byte shuffle with rs set", R(0x20, a2, a1, t0, 0x10, 0x1f)},
      {"rotr with another rs", R(0x02, 2, a1, t0, 4)},
      {"rotrv with another sa", R(0x06, a2, a1, t0, 3)},
      {"di", 0x41606000},
  };
  Machine r2(Isa::kMips32r2);
  for (const Bad& b : bad) {
    r2.run({b.word});
    ASSERT_EQ(r2.traps.size(), 1u) << b.name;
    EXPECT_EQ(r2.traps[0].code, Exc::kRi) << b.name;
  }
}

// SYNCI changes nothing a program sees, even at an address that would fault.
TEST(InterpRelease2, SynciHasNoEffect) {
  Machine m(Isa::kMips32r2);
  auto r = m.run({synci(0, a1), addiu(t0, zero, 7)}, {{a1, 0x7ff00000}});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(m.reg(t0), 7u);
}

}  // namespace
}  // namespace sim
