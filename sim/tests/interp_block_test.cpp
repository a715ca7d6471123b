// Blocks of decoded instructions: a run may end at any instruction (in a
// delay slot too) and goes on from there as if every instruction had been
// run on its own, and code stored by the program runs as stored.
#include "interp_machine.h"

namespace sim {
namespace {

using namespace mips;
using testing::Machine;

constexpr uint32_t C = Machine::kCode;

// A loop of ten instructions: eight that count t0, a branch back to the
// start and its delay slot, which counts t1.
std::vector<uint32_t> counting_loop() {
  std::vector<uint32_t> code(8, addiu(t0, t0, 1));
  code.push_back(beq(zero, zero, -9));
  code.push_back(addiu(t1, t1, 1));
  return code;
}

struct Counts {
  uint32_t t0 = 0, t1 = 0, pc = C, next_pc = C + 4;
  bool in_delay = false;
};

// What n instructions of the loop leave behind, one at a time.
Counts after(uint64_t n) {
  Counts c;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t at = i % 10;
    if (at < 8) ++c.t0;
    if (at == 9) ++c.t1;
  }
  uint32_t next = uint32_t(n % 10);
  c.pc = C + 4 * next;
  c.in_delay = next == 9;
  c.next_pc = c.in_delay ? C : c.pc + 4;
  return c;
}

TEST(InterpBlock, RunsEndAtTheExactInstructionAndGoOnFromThere) {
  // Budgets that end inside the straight-line part, on the branch (its
  // delay slot pending), after the delay slot, and after many rounds.
  for (uint64_t first : {1u, 5u, 8u, 9u, 10u, 23u, 999u}) {
    SCOPED_TRACE(first);
    Machine m;
    m.load(counting_loop());
    Interpreter& interp = m.runner.interpreter();
    interp.run(first);
    Counts want = after(first);
    Cpu& cpu = m.runner.cpu();
    EXPECT_EQ(m.reg(t0), want.t0);
    EXPECT_EQ(m.reg(t1), want.t1);
    EXPECT_EQ(cpu.pc, want.pc);
    EXPECT_EQ(cpu.next_pc, want.next_pc);
    EXPECT_EQ(cpu.in_delay_slot, want.in_delay);
    // Going on in pieces ends where one run of the total would.
    for (uint64_t piece : {7u, 3u, 41u}) interp.run(piece);
    want = after(first + 51);
    EXPECT_EQ(m.reg(t0), want.t0);
    EXPECT_EQ(m.reg(t1), want.t1);
    EXPECT_EQ(cpu.pc, want.pc);
    EXPECT_EQ(interp.instructions(), first + 51);
  }
}

// The program rewrites the first instruction of a function it has already
// run, then calls it again: the second call runs the new instruction. The
// store goes through the user mapping while the code runs through kseg0 in
// kernel mode, so the change is seen by physical page.
TEST(InterpBlock, CodeStoredByTheProgramRunsAsStored) {
  for (bool kernel : {false, true}) {
    SCOPED_TRACE(kernel);
    Machine m;
    uint32_t base = kernel ? Machine::kKernelCode : C;
    m.run({jal(base + 32), nop, or_(s0, t0, zero), sw(a1, 32, a0), jal(base + 32), nop, beq(zero, zero, 4), nop,
           addiu(t0, zero, 1), jr(ra), nop},
          {{a0, C}, {a1, addiu(t0, zero, 2)}}, kernel);
    ASSERT_TRUE(m.traps.empty());
    EXPECT_EQ(m.reg(s0), 1u);
    EXPECT_EQ(m.reg(t0), 2u);
  }
}

// A loop that rewrites its own next instruction on every round: each round
// runs the word the previous one stored.
TEST(InterpBlock, ALoopThatRewritesItselfRunsEachNewWord) {
  Machine m;
  // t2 counts rounds; the word at C + 12 is "addiu t0, t0, k" with k the
  // round number, stored just before it runs.
  m.run({addiu(t2, t2, 1), or_(t3, a1, t2), sw(t3, 12, a0), addiu(t0, t0, 0), slti(t4, t2, 5),
         bne(t4, zero, -6), nop},
        {{a0, C}, {a1, addiu(t0, t0, 0)}});
  ASSERT_TRUE(m.traps.empty());
  EXPECT_EQ(m.reg(t0), 1u + 2 + 3 + 4 + 5);
}

// Address, constant and bit arithmetic followed by the operation that uses
// its result, as compilers emit it (blocks run such pairs together), with
// registers that overlap in every way the pairs allow.
std::vector<uint32_t> joinable_arithmetic() {
  constexpr uint32_t hi = Machine::kData >> 16;
  return {
      lui(t0, hi), ori(t0, t0, 0x10),           // t0 = data + 0x10
      lui(t1, hi), lw(t2, 4, t1),               // a global
      lui(t3, 0x12), addiu(t3, t3, -1),         // a constant
      sll(t4, a0, 2), addu(t4, t0, t4), lw(t5, 0, t4),  // an indexed word
      sll(t6, a0, 1), addu(t7, t6, t0),         // the shifted value first
      addu(s0, t0, a0), lbu(s1, 1, s0),         // an indexed byte
      addu(s2, t1, zero), lw(s2, 8, s2),        // the load replaces its base
      sll(s3, a0, 3), addu(s3, s3, s3),         // both operands shifted
      sll(s4, a0, 2), addu(s4, s4, t1), lw(s4, 0, s4),
      lui(s5, hi), addiu(s5, s5, 0x20), lui(s6, hi), ori(s6, s5, 1),  // the second reads another register
      andi(a1, t2, 0xff), xor_(a2, a1, t5),     // masks and shifts combined
      srl(a3, t5, 8), or_(a3, a3, a3),
      srl(v1, t2, 3), addu(v1, a1, v1),
      sll(t8, s1, 24), xor_(t8, t8, t8),
      andi(t9, t5, 0x0f0f), or_(t9, s1, t9),
  };
}

void prepare(Machine& m, const std::vector<uint32_t>& code) {
  m.load(code, {{a0, 3}, {a1, 0x00f0f0ffu}});
  for (uint32_t i = 0; i < 16; ++i) m.set_word(Machine::kData + 4 * i, 0x01010101u * (i + 1) + 0x100u * i);
}

// Every budget up to steps leaves the registers, the pc and the data where
// instructions run one at a time leave them: runs that end inside a block
// or a joined pair, and runs of whole blocks, compute the same. Returns the
// machine stepped through all of them.
void expect_same_as_single_steps(const std::vector<uint32_t>& code, uint64_t steps, Machine& stepped) {
  prepare(stepped, code);
  for (uint64_t n = 1; n <= steps; ++n) {
    SCOPED_TRACE(n);
    stepped.runner.interpreter().run(1);
    Machine whole;
    prepare(whole, code);
    whole.runner.interpreter().run(n);
    for (int r = 1; r < 32; ++r) EXPECT_EQ(whole.reg(r), stepped.reg(r)) << "register " << r;
    EXPECT_EQ(whole.runner.cpu().pc, stepped.runner.cpu().pc);
    EXPECT_EQ(whole.runner.cpu().next_pc, stepped.runner.cpu().next_pc);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(whole.word(Machine::kData + 4 * i), stepped.word(Machine::kData + 4 * i));
  }
}

TEST(InterpBlock, JoinedOperationsEndAnywhereAndMatchSingleSteps) {
  std::vector<uint32_t> code = joinable_arithmetic();
  Machine stepped;
  expect_same_as_single_steps(code, code.size() + 2, stepped);
  EXPECT_EQ(stepped.reg(t0), Machine::kData + 0x10);
  EXPECT_EQ(stepped.reg(t2), stepped.word(Machine::kData + 4));
  EXPECT_EQ(stepped.reg(t3), 0x0011ffffu);
  EXPECT_EQ(stepped.reg(t5), stepped.word(Machine::kData + 0x1c));
  EXPECT_EQ(stepped.reg(t7), Machine::kData + 0x16);
  EXPECT_EQ(stepped.reg(s1), uint32_t(stepped.mem(Machine::kData + 0x14)[0]));
  EXPECT_EQ(stepped.reg(s2), stepped.word(Machine::kData + 8));
  EXPECT_EQ(stepped.reg(s3), 48u);
  EXPECT_EQ(stepped.reg(s4), stepped.word(Machine::kData + 12));
  EXPECT_EQ(stepped.reg(s6), Machine::kData + 0x21);
  uint32_t w1 = stepped.word(Machine::kData + 4), w7 = stepped.word(Machine::kData + 0x1c);
  EXPECT_EQ(stepped.reg(a2), (w1 & 0xff) ^ w7);
  EXPECT_EQ(stepped.reg(a3), w7 >> 8);
  EXPECT_EQ(stepped.reg(v1), (w1 & 0xff) + (w1 >> 3));
  EXPECT_EQ(stepped.reg(t8), 0u);
  EXPECT_EQ(stepped.reg(t9), stepped.reg(s1) | (w7 & 0x0f0f));
}

// Each operation that reads the result of the one just before it, in every
// way a block lets it take that result straight from the one before: the
// operand it reads first, the other one, a store's base or value, a
// branch's or jump's register, the first operation of a joined pair.
std::vector<uint32_t> chained_code() {
  constexpr uint32_t hi = Machine::kData >> 16;
  return {
      addiu(t0, t0, 1), sltiu(t1, t0, 5), bne(t1, zero, -3), addiu(t2, t2, 3),  // five rounds
      lui(t3, hi), lw(t4, 4, t3), beq(zero, t4, 5), nop,                       // not taken
      lui(t5, C >> 16), ori(t5, t5, C + 4 * 13), jr(t5), addiu(t6, t5, 1),
      addiu(s0, zero, 99),  // jumped over
      lw(t1, 4, t3), addu(t2, a0, t1), subu(t4, t2, a0), sltu(t5, t4, t2), slt(t6, t5, a0),
      sll(t7, t6, 4), srl(s0, t7, 1), sra(s1, s0, 1), and_(s2, a1, s1), or_(s3, s2, a0), xor_(s4, a0, s3),
      addiu(s5, s4, -7), slti(s6, s5, 100), sltiu(s7, s6, 1), andi(a2, s7, 0xff), ori(a3, a2, 0x30),
      xori(v1, a3, 5), sw(v1, 0x20, t3),             // the value
      addiu(v1, t3, 0x24), sw(a0, 0, v1),            // the base
      addiu(v1, v1, 4), sh(v1, 0, v1),               // both
      addiu(v1, v1, 2), sb(v1, 1, t3), addiu(v1, v1, 1), sb(a1, 0, v1),
      addiu(v1, t3, 0x30), lh(t8, 0, v1), addiu(v1, t3, 0x32), lhu(t9, 0, v1),
      addiu(v1, t3, 0x33), lb(gp, 0, v1), addiu(v1, t3, 0x34), lbu(fp, 0, v1),
      addiu(v1, t3, 0x38), sw(a0, 0, v1), mult(a0, a1), sw(a1, 4, v1),  // past operations that write no register
      addiu(v1, zero, 1), movn(v1, a0, a1), sw(v1, 0x1c, t3),            // but not past one that does
      andi(t1, a0, 7), sll(t2, t1, 2), addu(t2, t3, t2), lw(t4, 0, t2),  // joined pairs and a triple
      lbu(t5, 0, t3), andi(t6, t5, 0xf), xor_(t6, t6, a0),
      lw(t7, 0, t3), srl(s0, t7, 8), or_(s0, s0, a1),
      addiu(v1, zero, 8), addu(v1, t3, v1), lw(s1, 0, v1),
      addiu(v1, zero, 5), addu(v1, v1, t3), lbu(s2, 0, v1),
  };
}

TEST(InterpBlock, OperationsThatReadTheResultBeforeThemMatchSingleSteps) {
  std::vector<uint32_t> code = chained_code();
  Machine stepped;
  // Five rounds of four, the eight up to the jump, all after its target.
  uint64_t steps = 5 * 4 + 8 + (code.size() - 13);
  expect_same_as_single_steps(code, steps + 1, stepped);
  EXPECT_EQ(stepped.reg(t0), 5u);
  EXPECT_EQ(stepped.reg(s0), ((stepped.word(Machine::kData) >> 8) | 0x00f0f0ffu));
  EXPECT_EQ(stepped.word(Machine::kData + 0x20), stepped.reg(a3) ^ 5);
  EXPECT_EQ(stepped.word(Machine::kData + 0x24), 3u);
  EXPECT_EQ(stepped.word(Machine::kData + 0x3c), 0x00f0f0ffu);
  EXPECT_EQ(stepped.word(Machine::kData + 0x1c), 3u);
  EXPECT_EQ(stepped.reg(t4), stepped.word(Machine::kData + 12));
  EXPECT_EQ(stepped.reg(s1), stepped.word(Machine::kData + 8));
  EXPECT_EQ(stepped.reg(t6), (1u & 0xf) ^ 3);
  EXPECT_EQ(stepped.runner.interpreter().instructions(), steps + 1);
}

// A load that faults after the arithmetic before it: the arithmetic is
// done, the load is not, and the exception names the load.
TEST(InterpBlock, AJoinedLoadFaultsAsItself) {
  struct Case {
    const char* name;
    std::vector<uint32_t> code;
    uint32_t a0_value;
    Exc exc;
    uint32_t load_at, bad_vaddr, t0_value;
  };
  const Case cases[] = {
      {"misaligned global", {nop, lui(t0, 0x50), lw(t1, 2, t0)}, 0, Exc::kAdEL, C + 8, 0x00500002, 0x00500000},
      {"indexed word past the mapping", {sll(t0, a0, 2), addu(t0, zero, t0), lw(t1, 0, t0)}, 0x08000000,
       Exc::kTlbL, C + 8, 0x20000000, 0x20000000},
      {"indexed byte in kernel space", {addu(t0, a0, a0), lbu(t1, 1, t0)}, 0x40000000, Exc::kAdEL, C + 4,
       0x80000001, 0x80000000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Machine m;
    m.run(k.code, {{a0, k.a0_value}, {t1, 77}});
    ASSERT_EQ(m.traps.size(), 1u);
    EXPECT_EQ(m.traps[0].code, k.exc);
    EXPECT_EQ(m.traps[0].epc, k.load_at);
    EXPECT_FALSE(m.traps[0].bd());
    EXPECT_EQ(m.traps[0].bad_vaddr, k.bad_vaddr);
    EXPECT_EQ(m.reg(t0), k.t0_value);
    EXPECT_EQ(m.reg(t1), 77u);
  }
}

}  // namespace
}  // namespace sim
