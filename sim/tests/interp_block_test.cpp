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

}  // namespace
}  // namespace sim
