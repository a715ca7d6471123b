// Branches and jumps with their delay slots, branch-likely annulment, the
// instruction classes that raise exceptions, and code that changes.
#include <cstring>

#include "interp_machine.h"

namespace sim {
namespace {

using namespace mips;
using testing::Machine;

constexpr uint32_t C = Machine::kCode;

struct BranchCase {
  const char* name;
  uint32_t insn;  // branch over one instruction (offset 2 from the delay slot)
  uint32_t a;     // value of a1 (a2 = 5)
  bool taken;
  bool likely;
};

// Layout: branch; delay: t0 += 1; t1 += 1 (skipped when taken); target: exit.
TEST(InterpControl, BranchesRunTheDelaySlotAndLikelyOnesAnnulIt) {
  const BranchCase cases[] = {
      {"beq taken", beq(a1, a2, 2), 5, true, false},
      {"beq not taken", beq(a1, a2, 2), 4, false, false},
      {"bne taken", bne(a1, a2, 2), 4, true, false},
      {"blez taken on zero", blez(a1, 2), 0, true, false},
      {"bgtz not taken on negative", bgtz(a1, 2), 0x80000000, false, false},
      {"bltz taken", bltz(a1, 2), 0xffffffff, true, false},
      {"bgez taken on zero", bgez(a1, 2), 0, true, false},
      {"beql taken", beql(a1, a2, 2), 5, true, true},
      {"beql not taken", beql(a1, a2, 2), 4, false, true},
      {"bnel not taken", bnel(a1, a2, 2), 5, false, true},
      {"blezl not taken", blezl(a1, 2), 1, false, true},
      {"bgtzl taken", bgtzl(a1, 2), 1, true, true},
      {"bltzl not taken", bltzl(a1, 2), 0, false, true},
      {"bgezl taken", bgezl(a1, 2), 0, true, true},
  };
  Machine m;
  for (const BranchCase& c : cases) {
    auto r = m.run({c.insn, addiu(t0, t0, 1), addiu(t1, t1, 1)}, {{a1, c.a}, {a2, 5}});
    ASSERT_TRUE(r.exited) << c.name;
    bool slot_ran = c.taken || !c.likely;
    EXPECT_EQ(m.reg(t0), slot_ran ? 1u : 0u) << c.name;
    EXPECT_EQ(m.reg(t1), c.taken ? 0u : 1u) << c.name;
  }
}

TEST(InterpControl, JumpsAndLinks) {
  Machine m;
  // jal to +16, its delay slot, then at the target: jr ra back to +8.
  auto r = m.run({jal(C + 16), addiu(t0, t0, 1), beq(zero, zero, 4), nop, addiu(t1, ra, 0), jr(ra),
                  addiu(t2, t2, 1)});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(m.reg(t1), C + 8);
  EXPECT_EQ(m.reg(t0), 1u);
  EXPECT_EQ(m.reg(t2), 1u);

  // jalr with a named link register; bltzal/bgezal link even when not taken.
  m.run({jalr(s0, a1), nop, bltzal(zero, 1), nop, bgezal(zero, 1), nop},
        {{a1, C + 8}});
  EXPECT_EQ(m.reg(s0), C + 8);
  EXPECT_EQ(m.reg(ra), C + 24);
}

TEST(InterpControl, ExceptionInADelaySlotPointsAtTheBranch) {
  Machine m;
  for (bool taken : {true, false}) {
    m.run({addiu(t0, zero, 0), beq(a1, zero, 3), lw(t0, 1, a0)}, {{a0, Machine::kData}, {a1, taken ? 0u : 1u}});
    ASSERT_EQ(m.traps.size(), 1u);
    const auto& t = m.traps[0];
    EXPECT_EQ(t.code, Exc::kAdEL);
    EXPECT_TRUE(t.bd());
    EXPECT_EQ(t.epc, C + 4);
    EXPECT_EQ(t.bad_vaddr, Machine::kData + 1);
  }
  // A jump to a misaligned address faults at the target, outside any slot.
  m.run({jr(a1), nop}, {{a1, C + 2}});
  ASSERT_EQ(m.traps.size(), 1u);
  EXPECT_EQ(m.traps[0].code, Exc::kAdEL);
  EXPECT_FALSE(m.traps[0].bd());
  EXPECT_EQ(m.traps[0].epc, C + 2);
  EXPECT_EQ(m.traps[0].bad_vaddr, C + 2);
}

TEST(InterpControl, TrapsBreakAndSyscall) {
  struct Case {
    const char* name;
    uint32_t insn;
    bool traps;
  } cases[] = {
      {"teq equal", teq(a1, a1, 7), true},     {"teq different", teq(a1, a2), false},
      {"tne", tne(a1, a2), true},              {"tge signed", tge(a1, a2), false},
      {"tgeu unsigned", tgeu(a1, a2), true},   {"tlt signed", tlt(a1, a2), true},
      {"tltu unsigned", tltu(a1, a2), false},  {"tgei", tgei(a2, 3), true},
      {"tgeiu", tgeiu(a1, -1), true},          {"tlti", tlti(a1, 0), true},
      {"tltiu", tltiu(a2, 2), false},          {"teqi", teqi(a2, 3), true},
      {"tnei", tnei(a2, 3), false},
  };
  Machine m;
  for (const Case& c : cases) {  // a1 = -1, a2 = 3
    auto r = m.run({c.insn}, {{a1, 0xffffffff}, {a2, 3}});
    EXPECT_EQ(r.exited, !c.traps) << c.name;
    if (c.traps) {
      ASSERT_EQ(m.traps.size(), 1u) << c.name;
      EXPECT_EQ(m.traps[0].code, Exc::kTr) << c.name;
      EXPECT_EQ(m.traps[0].epc, C) << c.name;
    }
  }
  m.run({break_(0x12345)});
  ASSERT_EQ(m.traps.size(), 1u);
  EXPECT_EQ(m.traps[0].code, Exc::kBp);
  // The code is in the instruction word, where the kernel reads it.
  EXPECT_EQ((m.word(m.traps[0].epc) >> 6) & 0xfffff, 0x12345u);
  m.run({addiu(v0, zero, 4999), syscall()});
  ASSERT_EQ(m.traps.size(), 1u);
  EXPECT_EQ(m.traps[0].code, Exc::kSys);
  EXPECT_EQ(m.traps[0].epc, C + 4);
}

TEST(InterpControl, InstructionsThatRaiseByTheirClass) {
  struct Case {
    const char* name;
    uint32_t word;
    Exc code;
    uint32_t ce;
  } cases[] = {
      {"cop1 add.s", 0x46020000 | (1 << 6), Exc::kCpU, 1},
      {"cop1 mfc1", 0x44020800, Exc::kCpU, 1},
      {"cop1x madd.s", 0x4c000020, Exc::kCpU, 1},
      {"lwc1", lwc1(2, 0, sp), Exc::kCpU, 1},
      {"ldc1", 0xd7a20000, Exc::kCpU, 1},
      {"swc1", 0xe7a20000, Exc::kCpU, 1},
      {"sdc1", sdc1(2, 0, sp), Exc::kCpU, 1},
      {"movf", 0x00001001, Exc::kCpU, 1},
      {"movt", 0x00011001, Exc::kCpU, 1},
      {"cop2", 0x48000000, Exc::kCpU, 2},
      {"user mfc0", mfc0(t0, kCp0Status), Exc::kCpU, 0},
      {"user mtc0", mtc0(t0, kCp0Status), Exc::kCpU, 0},
      {"user cache", cache(0x15, 0, sp), Exc::kCpU, 0},
      {"user wait", wait, Exc::kCpU, 0},
      {"user tlbwi", tlbwi, Exc::kCpU, 0},
      {"user eret", eret, Exc::kCpU, 0},
      {"rdhwr", 0x7c03e83b, Exc::kRi, 0},
      {"ext", 0x7c000000, Exc::kRi, 0},
      {"seb", 0x7c020420, Exc::kRi, 0},
      {"opcode 0x3b", 0xec000000, Exc::kRi, 0},
      {"native word where none is registered", kNativeEntryWord, Exc::kRi, 0},
      {"rotr", 0x00200002 | (8 << 11), Exc::kRi, 0},
      {"di", 0x41606000, Exc::kRi, 0},
      {"sdbbp", 0x7000003f, Exc::kRi, 0},
      {"undefined special", 0x00000005, Exc::kRi, 0},
      {"undefined regimm", 0x04050000, Exc::kRi, 0},
  };
  Machine m;
  for (const Case& c : cases) {
    m.run({c.word});
    ASSERT_EQ(m.traps.size(), 1u) << c.name;
    EXPECT_EQ(m.traps[0].code, c.code) << c.name;
    EXPECT_EQ(m.traps[0].ce(), c.ce) << c.name;
    EXPECT_EQ(m.traps[0].epc, C) << c.name;
  }
  // With CU0 set, user code may use coprocessor 0.
  m.load({mfc0(t0, kCp0Prid)});
  m.cp0().at(kCp0Status, 0) |= kStatusCU0;
  EXPECT_TRUE(m.runner.run(100).exited);
  EXPECT_EQ(m.reg(t0), 0x0002A044u);
}

// SYNC, PREF and CACHE change nothing a program can see, even at addresses
// that would fault if they were accessed.
TEST(InterpControl, HintsHaveNoEffect) {
  Machine m;
  auto r = m.run({sync, pref(0, 0, a0), pref(30, 4, a1), cache(0x15, 0, a0), cache(0x01, 0, a1), addiu(t0, zero, 1)},
                 {{a0, 0x80100000}, {a1, 0x03000000}}, /*kernel=*/true);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(m.reg(t0), 1u);
  EXPECT_TRUE(m.run({sync, pref(0, 0, a1)}, {{a1, 0xffff0000}}).exited);  // user mode
}

TEST(InterpControl, JumpsToWhereNoCodeCanBe) {
  Machine m;
  struct Case {
    const char* name;
    uint32_t target;
    bool kernel;
    Exc code;
  } cases[] = {
      {"register space", 0xb0000000, true, Exc::kIbe},
      {"beyond RAM", 0x88000000, true, Exc::kIbe},
      {"kernel space from user mode", 0x80400000, false, Exc::kAdEL},
      {"unmapped user page", 0x03000000, false, Exc::kTlbL},
  };
  for (const Case& c : cases) {
    m.run({jr(a1), nop}, {{a1, c.target}}, c.kernel);
    ASSERT_EQ(m.traps.size(), 1u) << c.name;
    EXPECT_EQ(m.traps[0].code, c.code) << c.name;
    EXPECT_EQ(m.traps[0].epc, c.target) << c.name;
  }
}

// Random words, run with every exception resumed after the faulting
// instruction: whatever they do, the host survives (the sanitizer build
// checks that no access leaves simulated memory).
TEST(InterpControl, RandomWordsNeverHurtTheHost) {
  Machine m;
  m.resume_after_trap = true;
  uint32_t x = 2463534242u;
  for (int kernel = 0; kernel < 2; ++kernel) {
    std::vector<uint32_t> words;
    for (int i = 0; i < 4000; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      words.push_back(x);
    }
    m.load(words, {}, kernel);
    m.runner.run(200000);
    EXPECT_FALSE(m.traps.empty());
  }
}

TEST(InterpControl, ChangedCodeRunsAsChanged) {
  Machine m;
  m.run({addiu(t0, zero, 1)});
  EXPECT_EQ(m.reg(t0), 1u);
  // Changed behind the interpreter's back (a native store)...
  m.runner.load_words(C, {addiu(t0, zero, 2)});
  m.set_word(C + 4, addiu(v0, zero, int32_t(UserRunner::kSysExit)));
  m.set_word(C + 8, syscall());
  m.runner.run(100);
  EXPECT_EQ(m.reg(t0), 2u);
  // ...and by the program itself, just before running it.
  m.run({sw(a1, 12, a0), nop, nop, addiu(t0, zero, 3)}, {{a0, C}, {a1, addiu(t0, zero, 4)}});
  EXPECT_EQ(m.reg(t0), 4u);
}

// Code reached through the TLB runs from the page the entry maps now: a
// rewritten entry sends the same virtual address to other code, even though
// the interpreter keeps recently fetched pages.
TEST(InterpControl, RemappedCodePageRunsItsNewCode) {
  constexpr uint32_t kVirtual = 0x40002000, kFirst = 0x00600000, kSecond = 0x00700000;
  auto entry_lo = [](uint32_t phys) { return (phys >> 12) << 6 | 3u << 3 | 7u; };  // cached, D, V, G
  Machine m;
  for (uint32_t phys : {kFirst, kSecond})
    m.runner.load_words(phys, {addiu(v1, zero, int32_t(phys >> 20)), jr(ra), nop});
  m.run({lui(t0, kVirtual >> 16), ori(t0, t0, kVirtual & 0xffff), mtc0(t0, kCp0EntryHi),
         mtc0(zero, kCp0PageMask), addiu(t0, zero, 5), mtc0(t0, kCp0Index), mtc0(a0, kCp0EntryLo0),
         mtc0(a0, kCp0EntryLo1), tlbwi, lui(t9, kVirtual >> 16), ori(t9, t9, kVirtual & 0xffff),
         jalr(ra, t9), nop, or_(s0, v1, zero), mtc0(a1, kCp0EntryLo0), tlbwi, jalr(ra, t9), nop},
        {{a0, entry_lo(kFirst)}, {a1, entry_lo(kSecond)}}, /*kernel=*/true);
  ASSERT_TRUE(m.traps.empty());
  EXPECT_EQ(m.reg(s0), 6u);
  EXPECT_EQ(m.reg(v1), 7u);
}

}  // namespace
}  // namespace sim
