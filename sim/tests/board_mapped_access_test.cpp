// Native loads and stores at mapped addresses (zs_mapped_load/store): the
// calling CPU's TLB translates them, and a failed translation is served by
// the exception handlers in RAM, which either retry the access or send it
// to its fix-up.
#include <gtest/gtest.h>

#include <zelvo/seam.h>

#include <cstring>

#include "board.h"
#include "mips_asm.h"

namespace sim {
namespace {

using namespace mips;

class BoardMappedAccess : public ::testing::Test {
 protected:
  static constexpr uint32_t kUser = 0x00400000;
  static constexpr uint32_t kFrame = 0x00300000;  // physical page pair behind kUser
  static constexpr uint32_t kEpc = ZS_UACCESS_EPC;

  void SetUp() override {
    Cpu& cpu = board.cpu(0);
    cpu.cp0.at(kCp0Status, 0) = kStatusCU0;  // kernel mode, BEV clear
    cpu.cp0.at(kCp0EntryHi, 0) = 5;          // ASID 5
  }
  void put(uint32_t kaddr, std::vector<uint32_t> words) {
    std::memcpy(board.kseg_memory(kaddr, words.size() * 4), words.data(), words.size() * 4);
  }
  uint32_t& ram_word(uint32_t phys) { return *reinterpret_cast<uint32_t*>(board.kseg_memory(kKseg0 + phys, 4)); }
  // A refill handler that maps the page pair of BadVAddr to kFrame (valid,
  // dirty when dirty is set) and retries.
  void refill_maps(bool dirty) {
    uint32_t lo = ((kFrame >> 12) << 6) | (3u << 3) | 2u | (dirty ? 4u : 0u);
    uint32_t lo1 = lo + (1u << 6);
    put(kEbase, {lui(k0, lo >> 16), ori(k0, k0, lo & 0xffff), mtc0(k0, kCp0EntryLo0), lui(k0, lo1 >> 16),
                 ori(k0, k0, lo1 & 0xffff), mtc0(k0, kCp0EntryLo1), tlbwr, eret});
  }
  // A general-exception handler that sends the access to its fix-up.
  void general_fixes_up() {
    put(kEbase + 0x180, {mfc0(k0, kCp0Epc), addiu(k0, k0, 4), mtc0(k0, kCp0Epc), eret});
  }

  Board board{BoardConfig::standard(), {}};
};

TEST_F(BoardMappedAccess, DirectSegmentsNeedNoTlb) {
  ram_word(0x1000) = 0xdeadbeef;
  uint32_t v = 0;
  EXPECT_EQ(zs_mapped_load(kKseg0 + 0x1000, 4, kEpc, &v), 0u);
  EXPECT_EQ(v, 0xdeadbeefu);
  EXPECT_EQ(zs_mapped_store(kKseg1 + 0x1002, 2, 0x1234, kEpc), 0u);
  EXPECT_EQ(ram_word(0x1000), 0x1234beefu);
}

// A miss goes to the refill vector, whose ERET to epc retries the access;
// the interpreted registers of the CPU survive the handler.
TEST_F(BoardMappedAccess, MissIsRefilledAndRetried) {
  refill_maps(true);
  ram_word(kFrame + 0x10) = 77;
  Cpu& cpu = board.cpu(0);
  cpu.gpr[k0] = 0x1111;
  uint32_t v = 0;
  EXPECT_EQ(zs_mapped_load(kUser + 0x10, 4, kEpc, &v), 0u);
  EXPECT_EQ(v, 77u);
  EXPECT_EQ(cpu.gpr[k0], 0x1111u);
  EXPECT_FALSE(cpu.cp0.at(kCp0Status, 0) & kStatusEXL);
  EXPECT_EQ(zs_mapped_store(kUser + 0x1004, 1, 0xab, kEpc), 0u);
  EXPECT_EQ(ram_word(kFrame + 0x1004) & 0xff, 0xabu);
}

// A store to a clean entry raises TLB modified; a handler that returns to
// the fix-up makes the access fail, with BadVAddr and EPC as the processor
// sets them.
TEST_F(BoardMappedAccess, FaultReturningToTheFixupFails) {
  refill_maps(false);
  general_fixes_up();
  ram_word(kFrame) = 5;
  EXPECT_EQ(zs_mapped_store(kUser, 4, 9, kEpc), 1u);
  EXPECT_EQ(ram_word(kFrame), 5u);
  Cpu& cpu = board.cpu(0);
  EXPECT_EQ(cpu.cp0.at(kCp0BadVAddr, 0), kUser);
  EXPECT_EQ((cpu.cp0.at(kCp0Cause, 0) & kCauseExcMask) >> kCauseExcShift, uint32_t(Exc::kMod));
  EXPECT_EQ(cpu.cp0.at(kCp0Epc, 0), kEpc + 4);
  uint32_t v = 0;
  EXPECT_EQ(zs_mapped_load(kUser, 4, kEpc, &v), 0u);  // loads still work
  EXPECT_EQ(v, 5u);
}

}  // namespace
}  // namespace sim
