// The CP0 state and vector of each exception the interpreter raises, ERET,
// interrupts with their masking, Count/Compare, native entries and the
// identification registers.
#include "interp_machine.h"
#include "tlb_ops.h"

namespace sim {
namespace {

using namespace mips;
using testing::Machine;

constexpr uint32_t K = Machine::kKernelCode;
constexpr uint32_t kUnmapped = 0x02345678;  // beyond the runner's 32 MB mapping

// Puts a 4 KB pair at 0x03000000 for ASID 5: even page valid and clean, odd
// page invalid.
void map_test_pair(Cpu& cpu) {
  Clock clock{1, Clock::Mode::kVirtual};
  cp0_write(cpu, clock, kCp0Index, 0, 3);
  cp0_write(cpu, clock, kCp0EntryHi, 0, 0x03000000 | 5);
  cp0_write(cpu, clock, kCp0EntryLo0, 0, ((0x00600000u >> 12) << 6) | kEntryLoValid);
  cp0_write(cpu, clock, kCp0EntryLo1, 0, 0);
  ASSERT_TRUE(tlb_write_indexed(cpu));
  cpu.cp0.at(kCp0EntryHi, 0) = 7;  // the current ASID
}

TEST(InterpException, TlbExceptionsRecordTheAddress) {
  struct Case {
    const char* name;
    uint32_t insn;
    uint32_t address;
    uint8_t asid;
    Exc code;
    bool refill;
  } cases[] = {
      {"load miss", lw(t0, 0, a0), kUnmapped, 7, Exc::kTlbL, true},
      {"store miss", sw(t0, 0, a0), kUnmapped, 7, Exc::kTlbS, true},
      {"another ASID's page", lw(t0, 0, a0), 0x03000010, 7, Exc::kTlbL, true},
      {"invalid page", lw(t0, 0, a0), 0x03001010, 5, Exc::kTlbL, false},
      {"store to a clean page", sb(t0, 0, a0), 0x03000010, 5, Exc::kMod, false},
      {"kseg2 miss", lw(t0, 0, a0), 0xc0001000, 7, Exc::kTlbL, true},
  };
  Machine m;
  for (const Case& c : cases) {
    m.load({c.insn}, {{a0, c.address}}, /*kernel=*/true);
    map_test_pair(m.runner.cpu());
    m.cp0().at(kCp0EntryHi, 0) = c.asid;
    m.cp0().at(kCp0Context, 0) = 0x3f800000;
    m.runner.run(100);
    ASSERT_EQ(m.traps.size(), 1u) << c.name;
    const auto& t = m.traps[0];
    EXPECT_EQ(t.code, c.code) << c.name;
    EXPECT_EQ(t.vector, c.refill ? kEbase : kEbase + 0x180) << c.name;
    EXPECT_EQ(t.epc, K) << c.name;
    EXPECT_EQ(t.bad_vaddr, c.address) << c.name;
    EXPECT_EQ(t.context, 0x3f800000u | ((c.address >> 13) << 4)) << c.name;
    EXPECT_EQ(t.entry_hi, (c.address & 0xffffe000u) | c.asid) << c.name;
    EXPECT_TRUE(t.status & kStatusEXL) << c.name;
  }
  // The valid, clean page reads.
  m.set_word(0x00600010, 0xabcd);
  m.load({lw(t0, 0, a0)}, {{a0, 0x03000010}}, true);
  map_test_pair(m.runner.cpu());
  m.cp0().at(kCp0EntryHi, 0) = 5;
  EXPECT_TRUE(m.runner.run(100).exited);
  EXPECT_EQ(m.reg(t0), 0xabcdu);
}

TEST(InterpException, VectorsFollowExlBevAndIv) {
  Machine m;
  // A miss with EXL already set goes to the general vector and keeps EPC.
  m.load({lw(t0, 0, a0)}, {{a0, kUnmapped}}, true);
  m.cp0().at(kCp0Status, 0) |= kStatusEXL;
  m.cp0().at(kCp0Epc, 0) = 0x80001234;
  m.runner.run(100);
  ASSERT_EQ(m.traps.size(), 1u);
  EXPECT_EQ(m.traps[0].vector, kEbase + 0x180);
  EXPECT_EQ(m.traps[0].epc, 0x80001234u);
  EXPECT_EQ(m.traps[0].code, Exc::kTlbL);

  // With BEV set everything goes to the boot-time vector.
  m.load({lw(t0, 0, a0)}, {{a0, kUnmapped}}, true);
  m.cp0().at(kCp0Status, 0) |= kStatusBEV;
  m.runner.run(100);
  ASSERT_EQ(m.traps.size(), 1u);
  EXPECT_EQ(m.traps[0].vector, kBevVector);

  // Interrupts use the dedicated vector when Cause.IV is set.
  for (bool iv : {false, true}) {
    m.load({nop}, {}, true);
    m.cp0().at(kCp0Status, 0) |= kStatusIE | (1u << 10);
    m.cp0().at(kCp0Cause, 0) = (iv ? kCauseIV : 0) | (1u << 10);
    m.runner.run(100);
    ASSERT_EQ(m.traps.size(), 1u);
    EXPECT_EQ(m.traps[0].code, Exc::kInt);
    EXPECT_EQ(m.traps[0].vector, iv ? kEbase + 0x200 : kEbase + 0x180);
    EXPECT_EQ(m.traps[0].epc, K);
  }
}

TEST(InterpException, DuplicateTlbWriteIsAMachineCheck) {
  Machine m;
  m.load({tlbwi}, {}, true);
  map_test_pair(m.runner.cpu());
  m.cp0().at(kCp0Index, 0) = 4;
  m.cp0().at(kCp0EntryHi, 0) = 0x03000000 | 5;  // the pair at index 3 again
  m.runner.run(100);
  ASSERT_EQ(m.traps.size(), 1u);
  EXPECT_EQ(m.traps[0].code, Exc::kMCheck);
  EXPECT_TRUE(m.traps[0].status & kStatusTS);
  EXPECT_EQ(m.traps[0].epc, K);
}

TEST(InterpException, EretReturnsAndClearsExlOrErl) {
  Machine m;
  // ERET to EPC in user mode: EXL cleared, execution goes on there.
  m.load({mtc0(a1, kCp0Epc), eret, addiu(t0, zero, 1)}, {{a1, Machine::kCode + 12}}, true);
  m.cp0().at(kCp0Status, 0) = kStatusCU0 | (2u << 3) | kStatusEXL;
  m.runner.run(2);
  EXPECT_EQ(m.runner.cpu().pc, Machine::kCode + 12);
  EXPECT_FALSE(m.cp0().at(kCp0Status, 0) & kStatusEXL);
  EXPECT_TRUE(m.runner.run(100).exited);
  EXPECT_EQ(m.reg(t0), 0u);  // ERET has no delay slot
  // With ERL set it goes to ErrorEPC and clears ERL only.
  m.load({mtc0(a1, kCp0ErrorEpc), eret, addiu(t0, zero, 1)}, {{a1, K + 12}}, true);
  m.cp0().at(kCp0Status, 0) = kStatusCU0 | kStatusERL | kStatusEXL;
  m.runner.run(2);
  EXPECT_EQ(m.runner.cpu().pc, K + 12);
  EXPECT_EQ(m.cp0().at(kCp0Status, 0) & (kStatusERL | kStatusEXL), kStatusEXL);
}

TEST(InterpException, InterruptsObeyIeExlErlAndTheMask) {
  struct Case {
    const char* name;
    uint32_t status;  // besides CU0
    uint32_t lines;   // Cause.IP
    bool taken;
  } cases[] = {
      {"enabled and unmasked", kStatusIE | (1u << 12), 1u << 12, true},
      {"masked", kStatusIE | (1u << 11), 1u << 12, false},
      {"IE clear", 1u << 12, 1u << 12, false},
      {"EXL set", kStatusIE | kStatusEXL | (1u << 12), 1u << 12, false},
      {"ERL set", kStatusIE | kStatusERL | (1u << 12), 1u << 12, false},
      {"timer line", kStatusIE | (1u << 15), kCauseIP7, true},
  };
  Machine m;
  for (const Case& c : cases) {
    m.load({nop, nop}, {}, true);
    m.cp0().at(kCp0Status, 0) = kStatusCU0 | c.status;
    m.cp0().at(kCp0Cause, 0) = c.lines;
    m.cp0().at(kCp0ErrorEpc, 0) = K;
    auto r = m.runner.run(100);
    EXPECT_EQ(!m.traps.empty() && m.traps[0].code == Exc::kInt, c.taken) << c.name;
    if (c.taken) EXPECT_EQ(m.traps[0].cause & kCauseIP, c.lines) << c.name;
    (void)r;
  }
}

// A pending interrupt is taken before the next instruction can raise its
// own exception; WAIT stops the run until one is pending.
TEST(InterpException, InterruptComesBeforeTheInstructionsOwnException) {
  Machine m;
  m.load({break_()}, {}, true);
  m.cp0().at(kCp0Status, 0) = kStatusCU0 | kStatusIE | (1u << 13);
  m.cp0().at(kCp0Cause, 0) = 1u << 13;
  m.runner.run(100);
  ASSERT_FALSE(m.traps.empty());
  EXPECT_EQ(m.traps[0].code, Exc::kInt);
  EXPECT_EQ(m.traps[0].epc, K);

  m.load({wait, addiu(t0, zero, 1)}, {}, true);
  m.cp0().at(kCp0Status, 0) = kStatusCU0 | kStatusIE | kCauseIP7;
  cp0_write(m.runner.cpu(), m.runner.clock(), kCp0Compare, 0, cp0_count(m.runner.cpu(), m.runner.clock()) + 1000);
  uint64_t before = m.runner.clock().cycles();
  m.runner.run(100);  // time skips to the timer, which ends the wait
  ASSERT_FALSE(m.traps.empty());
  EXPECT_EQ(m.traps[0].code, Exc::kInt);
  EXPECT_EQ(m.traps[0].epc, K + 4);
  EXPECT_GE(m.runner.clock().cycles() - before, 2000u);
  EXPECT_EQ(m.reg(t0), 0u);
}

// An interrupt that arrives after a branch is taken before its delay slot:
// EPC points at the branch with BD set, so that ERET runs both again.
TEST(InterpException, InterruptBetweenABranchAndItsDelaySlot) {
  Machine m;
  m.load({beq(zero, zero, 2), addiu(t0, zero, 1), nop, nop}, {}, true);
  m.cp0().at(kCp0Status, 0) = kStatusCU0 | kStatusIE | (1u << 8);
  m.runner.run(1);  // the branch only
  *m.runner.cpu().soft_bits = 1u << 8;  // software interrupt 0 raised from outside
  m.runner.cpu().poke();
  m.runner.run(100);
  ASSERT_FALSE(m.traps.empty());
  EXPECT_EQ(m.traps[0].code, Exc::kInt);
  EXPECT_TRUE(m.traps[0].bd());
  EXPECT_EQ(m.traps[0].epc, K);
  EXPECT_EQ(m.reg(t0), 0u);
}

TEST(InterpException, SoftwareInterruptBitsRouteToOneThreadEach) {
  uint32_t shared = 0;
  Cpu cpu0, cpu1;
  cpu0.soft_bits = cpu1.soft_bits = &shared;
  cpu0.reset(0);
  cpu1.reset(1);
  Clock clock{1000, Clock::Mode::kVirtual};
  for (Cpu* c : {&cpu0, &cpu1}) c->cp0.at(kCp0Status, 0) = kStatusIE | (3u << 8);
  // Thread 0 raises thread 1's bit in its own Cause.
  cp0_write(cpu0, clock, kCp0Cause, 0, 1u << 9);
  EXPECT_EQ(cp0_cause(cpu1) & kCauseSoftIP, 1u << 9);
  EXPECT_FALSE(cp0_interrupt_enabled(cpu0));
  EXPECT_TRUE(cp0_interrupt_enabled(cpu1));
  cp0_write(cpu1, clock, kCp0Cause, 0, 1u << 8);  // clears its own, raises thread 0's
  EXPECT_TRUE(cp0_interrupt_enabled(cpu0));
  EXPECT_FALSE(cp0_interrupt_enabled(cpu1));
}

TEST(InterpException, CountAndCompare) {
  Machine m;
  // Count runs at half the rate of the instructions.
  m.run({mfc0(t0, kCp0Count), nop, nop, nop, nop, nop, nop, nop, nop, nop, nop, mfc0(t1, kCp0Count)}, {}, true);
  EXPECT_NEAR(m.reg(t1) - m.reg(t0), 5.5, 0.5);

  // Compare = Count + 50 raises IP7 100 instructions later; the
  // handler sees it pending and writing Compare clears it.
  std::vector<uint32_t> loop = {mfc0(t0, kCp0Count), addiu(t0, t0, 50), mtc0(t0, kCp0Compare),
                                addiu(t1, t1, 1), beq(zero, zero, -2), nop};
  m.load(loop, {}, true);
  m.cp0().at(kCp0Status, 0) = kStatusCU0 | kStatusIE | kCauseIP7;
  m.runner.run(1000);
  ASSERT_EQ(m.traps.size(), 1u);
  EXPECT_EQ(m.traps[0].code, Exc::kInt);
  EXPECT_TRUE(m.traps[0].cause & kCauseIP7);
  EXPECT_NEAR(m.reg(t1), 100 / 3, 2);  // 50 counts = 100 cycles of a 3-instruction loop
  cp0_write(m.runner.cpu(), m.runner.clock(), kCp0Compare, 0, 0);
  EXPECT_FALSE(m.cp0().at(kCp0Cause, 0) & kCauseIP7);

  // Time moved past the match by another CPU's work before any thread ran
  // the match's event: a read of Cause already sees it pending, as a read of
  // Count already sees the time.
  Cpu& cpu = m.runner.cpu();
  Clock& clock = m.runner.clock();
  cp0_write(cpu, clock, kCp0Compare, 0, cp0_count(cpu, clock) + 50);
  EXPECT_FALSE(cp0_read(cpu, clock, kCp0Cause, 0) & kCauseIP7);
  clock.spend(98);
  EXPECT_FALSE(cp0_read(cpu, clock, kCp0Cause, 0) & kCauseIP7);
  clock.spend(2);
  EXPECT_TRUE(cp0_read(cpu, clock, kCp0Cause, 0) & kCauseIP7);
  cp0_write(cpu, clock, kCp0Compare, 0, cp0_count(cpu, clock) + 50);
  EXPECT_FALSE(cp0_read(cpu, clock, kCp0Cause, 0) & kCauseIP7);
}

TEST(InterpException, NativeEntriesAtRegisteredAddresses) {
  Machine m;
  constexpr uint32_t kNative = 0x80300000;
  std::memcpy(m.runner.ram().phys(kNative & 0x1fffffff, 4), &kNativeEntryWord, 4);
  m.runner.natives().add(kNative, [](Cpu& cpu) {
    cpu.gpr[v0] = cpu.gpr[a0] + cpu.gpr[a1];
    cpu.jump(cpu.gpr[ra]);
  });
  auto r = m.run({jal(kNative), nop, addiu(t0, v0, 0)}, {{a0, 40}, {a1, 2}}, true);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(m.reg(t0), 42u);
  // The same word through kseg1 (not a registered address) is reserved.
  m.run({jalr(ra, a1), nop}, {{a1, kNative | 0x20000000}}, true);
  ASSERT_EQ(m.traps.size(), 1u);
  EXPECT_EQ(m.traps[0].code, Exc::kRi);
}

TEST(InterpException, IdentificationRegisters) {
  struct Case {
    uint32_t reg, sel, value;
  } cases[] = {
      {kCp0Prid, 0, 0x0002A044},
      {kCp0Config, 0, 0x80000083},
      // M, 32 TLB entries, 32 KB 2-way caches of 64-byte lines, watch
      // registers; no EJTAG, no FPU.
      {kCp0Config, 1, 0x80000000u | 31u << 25 | 2u << 22 | 5u << 19 | 1u << 16 | 2u << 13 | 5u << 10 | 1u << 7 | 1u << 3},
      {kCp0Config, 2, 0x80000000},
      {kCp0Config, 3, 0},
      {kCp0Core, 0, 1u << 6},
      {kCp0Core, 6, kCoreBlockBase},
  };
  Machine m;
  for (const Case& c : cases) {
    m.run({mfc0(t0, c.reg, c.sel), mtc0(zero, c.reg, c.sel), mfc0(t1, c.reg, c.sel)}, {}, true);
    EXPECT_EQ(m.reg(t0), c.value) << c.reg << "." << c.sel;
    if (c.reg != kCp0Config || c.sel != 0) EXPECT_EQ(m.reg(t1), c.value) << "read-only " << c.reg << "." << c.sel;
  }
  // Writing Wired puts Random back at the top.
  m.run({addiu(t0, zero, 3), mtc0(t0, kCp0Wired), mfc0(t1, kCp0Random)}, {}, true);
  EXPECT_EQ(m.reg(t1), 31u);
}

TEST(InterpException, ThreadReleaseReachesTheBoard) {
  Machine m;
  uint32_t seen = 0;
  m.runner.cpu().hooks.core_register_written = [&](uint32_t sel, uint32_t v) {
    if (sel == kCoreThreadSel) seen = v;
  };
  m.run({addiu(t0, zero, 1), mtc0(t0, kCp0Core, kCoreThreadSel)}, {}, true);
  EXPECT_EQ(seen & kCoreReleaseThread1, kCoreReleaseThread1);
}

}  // namespace
}  // namespace sim
