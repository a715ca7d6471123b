// Loads and stores: widths and sign extension, unaligned pairs, alignment
// and segment errors, LL/SC, the register bus and bus errors.
#include <cstring>

#include "interp_machine.h"

namespace sim {
namespace {

using namespace mips;
using testing::Machine;

constexpr uint32_t D = Machine::kData;

TEST(InterpMemory, LoadsAndStoresOfEachWidth) {
  Machine m;
  m.set_word(D, 0x8180ff7f);
  auto r = m.run({lb(t0, 0, a0), lbu(t1, 1, a0), lh(t2, 2, a0), lhu(t3, 2, a0), lw(t4, 0, a0), sb(t4, 4, a0),
                  sh(t4, 6, a0), sw(t4, 8, a0)},
                 {{a0, D}});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(m.reg(t0), 0x7fu);
  EXPECT_EQ(m.reg(t1), 0xffu);
  EXPECT_EQ(m.reg(t2), 0xffff8180u);
  EXPECT_EQ(m.reg(t3), 0x8180u);
  EXPECT_EQ(m.reg(t4), 0x8180ff7fu);
  EXPECT_EQ(m.word(D + 4), 0xff7f007fu);
  EXPECT_EQ(m.word(D + 8), 0x8180ff7fu);
}

// LWL/LWR and SWL/SWR pairs read and write a word at any alignment.
TEST(InterpMemory, UnalignedPairs) {
  Machine m;
  const uint8_t bytes[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  for (uint32_t off = 0; off < 4; ++off) {
    std::memcpy(m.mem(D, 8), bytes, 8);
    std::memset(m.mem(D + 16, 8), 0, 8);
    auto r = m.run({lwl(t0, 3, a0), lwr(t0, 0, a0), swl(t0, 3, a1), swr(t0, 0, a1)},
                   {{a0, D + off}, {a1, D + 16 + off}, {t0, 0xdeadbeef}});
    ASSERT_TRUE(r.exited) << off;
    uint32_t want;
    std::memcpy(&want, bytes + off, 4);
    EXPECT_EQ(m.reg(t0), want) << off;
    uint8_t out[8], expect[8] = {};
    std::memcpy(out, m.mem(D + 16, 8), 8);
    std::memcpy(expect + off, bytes + off, 4);
    EXPECT_EQ(0, std::memcmp(out, expect, 8)) << off;
  }
  // One half alone merges into the register's other bytes.
  m.set_word(D, 0x44332211);
  m.run({lwl(t0, 1, a0), lwr(t1, 1, a0)}, {{a0, D}, {t0, 0xaabbccdd}, {t1, 0xaabbccdd}});
  EXPECT_EQ(m.reg(t0), 0x2211ccddu);
  EXPECT_EQ(m.reg(t1), 0xaa443322u);
}

TEST(InterpMemory, AddressErrors) {
  struct Case {
    const char* name;
    uint32_t insn;
    uint32_t address;
    Exc code;
  } cases[] = {
      {"misaligned lw", lw(t0, 0, a0), D + 2, Exc::kAdEL},
      {"misaligned lh", lh(t0, 0, a0), D + 1, Exc::kAdEL},
      {"misaligned sw", sw(t0, 0, a0), D + 1, Exc::kAdES},
      {"misaligned sh", sh(t0, 0, a0), D + 3, Exc::kAdES},
      {"misaligned ll", ll(t0, 0, a0), D + 2, Exc::kAdEL},
      {"user load of kseg0", lw(t0, 0, a0), 0x80000000, Exc::kAdEL},
      {"user store to kseg1", sb(t0, 0, a0), 0xa0000000, Exc::kAdES},
      {"user load of kseg2", lbu(t0, 0, a0), 0xc0000000, Exc::kAdEL},
  };
  Machine m;
  for (const Case& c : cases) {
    m.run({c.insn}, {{a0, c.address}, {t0, 0x99}});
    ASSERT_EQ(m.traps.size(), 1u) << c.name;
    EXPECT_EQ(m.traps[0].code, c.code) << c.name;
    EXPECT_EQ(m.traps[0].bad_vaddr, c.address) << c.name;
    EXPECT_EQ(m.traps[0].epc, Machine::kCode) << c.name;
    EXPECT_EQ(m.traps[0].vector, kEbase + 0x180) << c.name;
    EXPECT_EQ(m.reg(t0), 0x99u) << c.name;
  }
}

TEST(InterpMemory, LoadLinkedStoreConditional) {
  Machine m;
  // Undisturbed: SC stores and reports 1.
  m.set_word(D, 5);
  m.run({ll(t0, 0, a0), addiu(t0, t0, 1), sc(t0, 0, a0)}, {{a0, D}});
  EXPECT_EQ(m.reg(t0), 1u);
  EXPECT_EQ(m.word(D), 6u);

  // A store to the linked word in between (even a byte of it) breaks the link.
  m.set_word(D, 5);
  m.run({ll(t0, 0, a0), sb(zero, 3, a0), addiu(t0, t0, 1), sc(t0, 0, a0)}, {{a0, D}});
  EXPECT_EQ(m.reg(t0), 0u);
  EXPECT_EQ(m.word(D), 5u);

  // A store to another word does not.
  m.run({ll(t0, 0, a0), sw(zero, 4, a0), sc(t0, 0, a0)}, {{a0, D}});
  EXPECT_EQ(m.reg(t0), 1u);

  // An exception (and its ERET) in between breaks it.
  m.resume_after_trap = true;
  m.set_word(D, 5);
  m.run({ll(t0, 0, a0), break_(), sc(t0, 0, a0)}, {{a0, D}});
  EXPECT_EQ(m.reg(t0), 0u);

  // So does a store the kernel makes natively, reported to the link
  // monitor while the CPU is between LL and SC.
  m.resume_after_trap = false;
  for (bool native_store : {false, true}) {
    m.load({ll(t0, 0, a0), sc(t0, 0, a0)}, {{a0, D}});
    m.runner.run(1);
    if (native_store) m.runner.links().store(m.mem(D + 2, 1), 1);
    m.runner.run();
    EXPECT_EQ(m.reg(t0), native_store ? 0u : 1u);
  }
}

class Register : public Device {
 public:
  uint32_t value = 0x600dcafe;
  uint32_t read(uint32_t, int) override { return value; }
  void write(uint32_t, int, uint32_t v) override { value = v; }
};

TEST(InterpMemory, RegisterSpaceAndBusErrors) {
  Machine m;
  Register reg;
  m.runner.bus().map(0x10400000, 0x100, &reg, "test register");
  auto r = m.run({lw(t0, 0, a0), sw(t1, 0, a0)}, {{a0, 0xb0400000}, {t1, 0x1234}}, /*kernel=*/true);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(m.reg(t0), 0x600dcafeu);
  EXPECT_EQ(reg.value, 0x1234u);

  // Register space where nothing answers, and physical space beyond RAM.
  for (uint32_t address : {0xb0001000u, 0x88000000u}) {
    m.run({lw(t0, 0, a0)}, {{a0, address}}, true);
    ASSERT_EQ(m.traps.size(), 1u) << std::hex << address;
    EXPECT_EQ(m.traps[0].code, Exc::kDbe);
    EXPECT_EQ(m.traps[0].epc, Machine::kKernelCode);
  }
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

TEST(InterpMemory, WatchRegisters) {
  struct Case {
    const char* name;
    uint32_t insn;
    uint32_t address;
    uint32_t conditions;  // WatchLo enable bits
    bool fires;
  } cases[] = {
      {"load in the watched doubleword", lw(t0, 0, a0), D + 4, 2, true},
      {"load next to it", lw(t0, 0, a0), D + 8, 2, false},
      {"store while watching loads", sw(t0, 0, a0), D, 2, false},
      {"store", sb(t0, 0, a0), D + 7, 1, true},
      {"ll", ll(t0, 0, a0), D, 2, true},
  };
  Machine m;
  for (const Case& c : cases) {
    m.load({c.insn}, {{a0, c.address}, {t0, 0x77}});
    m.cp0().at(kCp0WatchLo, 0) = D | c.conditions;
    m.cp0().at(kCp0WatchHi, 0) = 1u << 30;  // any ASID
    m.runner.cpu().poke();  // the interpreter looks at the new watch state
    m.runner.run(100);
    EXPECT_EQ(!m.traps.empty() && m.traps[0].code == Exc::kWatch, c.fires) << c.name;
    EXPECT_EQ(m.cp0().at(kCp0WatchHi, 0) & 7, c.fires ? c.conditions : 0u) << c.name;
  }
  // LL/SC still pair up while loads elsewhere are watched.
  m.load({ll(t0, 0, a0), sc(t0, 0, a0)}, {{a0, D}});
  m.cp0().at(kCp0WatchLo, 0) = (D + 64) | 2;
  m.runner.cpu().poke();
  m.runner.run(100);
  EXPECT_EQ(m.reg(t0), 1u);
  // An instruction fetch (the watch covers a doubleword: two instructions).
  m.load({nop, nop, nop}, {});
  m.cp0().at(kCp0WatchLo, 0) = (Machine::kCode + 12) | 4;
  m.cp0().at(kCp0WatchHi, 0) = 1u << 30;
  m.runner.cpu().poke();
  m.runner.run(100);
  ASSERT_FALSE(m.traps.empty());
  EXPECT_EQ(m.traps[0].code, Exc::kWatch);
  EXPECT_EQ(m.traps[0].epc, Machine::kCode + 8);
}

}  // namespace
}  // namespace sim
