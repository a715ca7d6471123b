// Integer arithmetic, logic, shifts, HI/LO and the overflow traps.
#include <cstring>

#include "interp_machine.h"

namespace sim {
namespace {

using namespace mips;
using testing::Machine;

struct AluCase {
  const char* name;
  uint32_t insn;  // computes t0 from a1 and a2
  uint32_t a, b, want;
};

TEST(InterpAlu, ComputesEachOperation) {
  const AluCase cases[] = {
      {"addu wraps", addu(t0, a1, a2), 0xffffffff, 2, 1},
      {"subu wraps", subu(t0, a1, a2), 1, 2, 0xffffffff},
      {"and", and_(t0, a1, a2), 0xf0f0, 0xff00, 0xf000},
      {"or", or_(t0, a1, a2), 0xf0f0, 0x0f00, 0xfff0},
      {"xor", xor_(t0, a1, a2), 0xff, 0x0f, 0xf0},
      {"nor", nor(t0, a1, a2), 0xffff0000, 0x0000ff00, 0x000000ff},
      {"slt signed", slt(t0, a1, a2), 0xffffffff, 1, 1},
      {"sltu unsigned", sltu(t0, a1, a2), 0xffffffff, 1, 0},
      {"sll", sll(t0, a1, 4), 0x80000001, 0, 0x10},
      {"srl", srl(t0, a1, 4), 0x80000000, 0, 0x08000000},
      {"sra", sra(t0, a1, 4), 0x80000000, 0, 0xf8000000},
      {"sllv uses 5 bits", sllv(t0, a1, a2), 1, 33, 2},
      {"srlv", srlv(t0, a1, a2), 0x80000000, 31, 1},
      {"srav", srav(t0, a1, a2), 0x80000000, 31, 0xffffffff},
      {"movz moves on zero", movz(t0, a1, a2), 7, 0, 7},
      {"movn moves on non-zero", movn(t0, a1, a2), 7, 1, 7},
      {"mul low word", mul(t0, a1, a2), 0x10000, 0x10001, 0x10000},
      {"mul signed", mul(t0, a1, a2), 0xfffffffe, 3, 0xfffffffa},
      {"clz of zero", clz(t0, a1), 0, 0, 32},
      {"clz", clz(t0, a1), 0x00010000, 0, 15},
      {"clo", clo(t0, a1), 0xff000000, 0, 8},
      {"clo of all ones", clo(t0, a1), 0xffffffff, 0, 32},
      {"addiu sign-extends", addiu(t0, a1, -1), 5, 0, 4},
      {"slti", slti(t0, a1, -1), 0xfffffffe, 0, 1},
      {"sltiu compares the sign-extended immediate", sltiu(t0, a1, -1), 0xfffffffe, 0, 1},
      {"andi zero-extends", andi(t0, a1, 0x8000), 0xffffffff, 0, 0x8000},
      {"ori", ori(t0, a1, 0xffff), 0x10000, 0, 0x1ffff},
      {"xori", xori(t0, a1, 0xff00), 0xffff, 0, 0x00ff},
      {"lui", lui(t0, 0x8001), 0, 0, 0x80010000},
      {"add without overflow", add(t0, a1, a2), 0x7ffffffe, 1, 0x7fffffff},
      {"addi without overflow", addi(t0, a1, -2), 0x80000002, 0, 0x80000000},
      {"sub without overflow", sub(t0, a1, a2), 0, 0x7fffffff, 0x80000001},
  };
  Machine m;
  for (const AluCase& c : cases) {
    auto r = m.run({addiu(t0, zero, 0x5555), c.insn}, {{a1, c.a}, {a2, c.b}});
    ASSERT_TRUE(r.exited) << c.name;
    EXPECT_EQ(m.reg(t0), c.want) << c.name;
  }
  // movz/movn that do not move leave the destination alone.
  m.run({addiu(t0, zero, 9), movz(t0, a1, a2), movn(t0, a1, zero)}, {{a1, 7}, {a2, 1}});
  EXPECT_EQ(m.reg(t0), 9u);
}

TEST(InterpAlu, HiLoOperations) {
  struct Case {
    const char* name;
    uint32_t insn;
    uint32_t a, b, hi, lo;
  } cases[] = {
      {"mult", mult(a1, a2), 0xffffffff, 0xffffffff, 0, 1},
      {"multu", multu(a1, a2), 0xffffffff, 0xffffffff, 0xfffffffe, 1},
      {"div truncates toward zero", div(a1, a2), uint32_t(-7), 2, uint32_t(-1), uint32_t(-3)},
      {"divu", divu(a1, a2), 0xfffffff9, 2, 1, 0x7ffffffc},
      {"div of the most negative by -1", div(a1, a2), 0x80000000, 0xffffffff, 0, 0x80000000},
      {"madd accumulates", madd(a1, a2), 0xffffffff, 2, 0x00000001, 0x00000000},  // 0x100000002 + (-2)
      {"maddu", maddu(a1, a2), 0xffffffff, 2, 0x00000003, 0x00000000},            // + 0x1fffffffe
      {"msub", msub(a1, a2), 0xffffffff, 2, 0x00000001, 0x00000004},              // 0x100000002 + 2
      {"msubu", msubu(a1, a2), 1, 3, 0x00000000, 0xffffffff},                     // 0x100000002 - 3
  };
  Machine m;
  for (const Case& c : cases) {
    // HI:LO starts at 0x1_00000002 for the accumulating forms.
    auto r = m.run({addiu(t1, zero, 1), mthi(t1), addiu(t1, zero, 2), mtlo(t1), c.insn, mfhi(t2), mflo(t3)},
                   {{a1, c.a}, {a2, c.b}});
    ASSERT_TRUE(r.exited) << c.name;
    EXPECT_EQ(m.reg(t2), c.hi) << c.name;
    EXPECT_EQ(m.reg(t3), c.lo) << c.name;
  }
  // Division by zero has no defined result but must not trap or crash.
  EXPECT_TRUE(m.run({div(a1, zero), divu(a1, zero), mflo(t0)}, {{a1, 5}}).exited);
}

TEST(InterpAlu, OverflowTrapsLeaveTheDestination) {
  struct Case {
    const char* name;
    uint32_t insn;
    uint32_t a, b;
  } cases[] = {
      {"add", add(t0, a1, a2), 0x7fffffff, 1},
      {"add negative", add(t0, a1, a2), 0x80000000, 0xffffffff},
      {"addi", addi(t0, a1, 1), 0x7fffffff, 0},
      {"sub", sub(t0, a1, a2), 0x80000000, 1},
      {"add into r0 still traps", add(zero, a1, a2), 0x7fffffff, 1},
  };
  Machine m;
  for (const Case& c : cases) {
    m.run({addiu(t0, zero, 0x77), c.insn}, {{a1, c.a}, {a2, c.b}});
    ASSERT_EQ(m.traps.size(), 1u) << c.name;
    EXPECT_EQ(m.traps[0].code, Exc::kOv) << c.name;
    EXPECT_EQ(m.traps[0].epc, Machine::kCode + 4) << c.name;
    EXPECT_EQ(m.reg(t0), 0x77u) << c.name;
    EXPECT_EQ(m.reg(zero), 0u) << c.name;
  }
}

TEST(InterpAlu, RegisterZeroStaysZero) {
  Machine m;
  m.set_word(Machine::kData, 0x12345678);
  auto r = m.run({addiu(zero, zero, 5), lui(zero, 1), lw(zero, 0, a0), jalr(zero, a1), nop, addu(t0, zero, zero)},
                 {{a0, Machine::kData}, {a1, Machine::kCode + 20}});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(m.reg(zero), 0u);
  EXPECT_EQ(m.reg(t0), 0u);
}

}  // namespace
}  // namespace sim
