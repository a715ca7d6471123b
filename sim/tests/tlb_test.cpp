// The TLB: matching by ASID, global entries, page sizes, probe and read,
// wired entries and Random, and the machine check on overlapping entries.
#include "tlb.h"

#include <gtest/gtest.h>

#include "clock.h"
#include "tlb_ops.h"

namespace sim {
namespace {

uint32_t lo(uint32_t phys, bool dirty = true, bool valid = true, bool global = false) {
  return ((phys >> 12) << 6) | (3u << 3) | (dirty ? kEntryLoDirty : 0) | (valid ? kEntryLoValid : 0) |
         (global ? kEntryLoGlobal : 0);
}

class TlbOps : public ::testing::Test {
 protected:
  void SetUp() override { cpu.reset(0); }
  // Writes an entry through the CP0 registers, as TLBWI does.
  bool write(int index, uint32_t hi, uint32_t lo0, uint32_t lo1, uint32_t mask = 0) {
    cp0_write(cpu, clock, kCp0Index, 0, uint32_t(index));
    cp0_write(cpu, clock, kCp0EntryHi, 0, hi);
    cp0_write(cpu, clock, kCp0EntryLo0, 0, lo0);
    cp0_write(cpu, clock, kCp0EntryLo1, 0, lo1);
    cp0_write(cpu, clock, kCp0PageMask, 0, mask);
    return tlb_write_indexed(cpu);
  }
  Tlb::Match find(uint32_t va, uint8_t asid) { return cpu.tlb.lookup(va, asid); }

  Clock clock{100000000, Clock::Mode::kVirtual};
  Cpu cpu;
};

TEST_F(TlbOps, MatchesByAsidUnlessGlobal) {
  ASSERT_TRUE(write(1, 0x00400000 | 5, lo(0x100000), lo(0x200000)));
  ASSERT_TRUE(write(2, 0x00600000 | 9, lo(0x300000, true, true, true), lo(0x304000, true, true, true)));
  EXPECT_EQ(find(0x00400123, 5).phys, 0x100123u);
  EXPECT_EQ(find(0x00401123, 5).phys, 0x200123u);  // the odd page
  EXPECT_EQ(find(0x00400123, 6).index, -1);        // another address space
  EXPECT_EQ(find(0x00601000, 77).phys, 0x304000u);  // global: any ASID
  EXPECT_EQ(find(0x00402000, 5).index, -1);
  // A global entry needs G in both halves.
  ASSERT_TRUE(write(3, 0x00800000 | 9, lo(0x500000, true, true, true), lo(0x501000)));
  EXPECT_EQ(find(0x00800000, 8).index, -1);
}

TEST_F(TlbOps, PageSizes) {
  struct Case {
    uint32_t mask, page;
  } cases[] = {{0, 4u << 10},          {0x6000, 16u << 10},     {0x1e000, 64u << 10},
               {0x7e000, 256u << 10},  {0x1fe000, 1u << 20},    {0x7fe000, 4u << 20},
               {0x1ffe000, 16u << 20}, {0x7ffe000, 64u << 20},  {0x1fffe000, 256u << 20}};
  for (const Case& c : cases) {
    cpu.tlb.reset();
    // A pair at 0x40000000 - or at 0 for the 256 MB pages - mapping to
    // physical frames aligned to the page size.
    uint32_t base = c.page >= (256u << 20) ? 0 : 0x40000000u;
    uint32_t even = 4 * c.page, odd = 8 * c.page;
    ASSERT_TRUE(write(0, base, lo(even), lo(odd), c.mask)) << std::hex << c.mask;
    uint32_t off = c.page - 4;
    EXPECT_EQ(find(base + off, 0).phys, uint64_t{even} + off) << std::hex << c.mask;
    EXPECT_EQ(find(base + c.page + off, 0).phys, uint64_t{odd} + off) << std::hex << c.mask;
    if (base + 2 * uint64_t{c.page} < (1ull << 31)) EXPECT_EQ(find(base + 2 * c.page, 0).index, -1);
  }
}

TEST_F(TlbOps, ProbeAndRead) {
  ASSERT_TRUE(write(7, 0x00400000 | 5, lo(0x100000), lo(0x200000), 0x6000));
  cp0_write(cpu, clock, kCp0EntryHi, 0, 0x00406000 | 5);  // inside the 16 KB pair
  tlb_probe(cpu);
  EXPECT_EQ(cpu.cp0.at(kCp0Index, 0), 7u);
  cp0_write(cpu, clock, kCp0EntryHi, 0, 0x00400000 | 6);
  tlb_probe(cpu);
  EXPECT_EQ(cpu.cp0.at(kCp0Index, 0) & kIndexProbeFailed, kIndexProbeFailed);

  cp0_write(cpu, clock, kCp0Index, 0, 7);
  tlb_read(cpu);
  EXPECT_EQ(cpu.cp0.at(kCp0EntryHi, 0), 0x00400000u | 5);
  EXPECT_EQ(cpu.cp0.at(kCp0EntryLo0, 0), lo(0x100000));
  EXPECT_EQ(cpu.cp0.at(kCp0EntryLo1, 0), lo(0x200000));
  EXPECT_EQ(cpu.cp0.at(kCp0PageMask, 0), 0x6000u);
}

TEST_F(TlbOps, RandomCountsDownToWiredAndWiredEntriesSurvive) {
  cp0_write(cpu, clock, kCp0Wired, 0, 2);
  ASSERT_TRUE(write(0, 0x00400000, lo(0x100000, true, true, true), lo(0x101000, true, true, true)));
  ASSERT_TRUE(write(1, 0x00402000, lo(0x102000, true, true, true), lo(0x103000, true, true, true)));
  EXPECT_EQ(cpu.cp0.at(kCp0Random, 0), uint32_t(Tlb::kEntries - 1));
  std::vector<uint32_t> used;
  for (int i = 0; i < Tlb::kEntries; ++i) {
    used.push_back(cpu.cp0.at(kCp0Random, 0));
    cp0_write(cpu, clock, kCp0EntryHi, 0, 0x01000000u + (uint32_t(i) << 13));
    ASSERT_TRUE(tlb_write_random(cpu));
  }
  EXPECT_EQ(used.front(), 31u);
  EXPECT_EQ(used[29], 2u);
  EXPECT_EQ(used[30], 31u);  // back to the top, never below Wired
  EXPECT_EQ(find(0x00400000, 3).phys, 0x100000u);
  EXPECT_EQ(find(0x00402000, 3).phys, 0x102000u);
}

TEST_F(TlbOps, OverlappingEntriesRaiseAMachineCheck) {
  ASSERT_TRUE(write(0, 0x00400000 | 5, lo(0x100000), lo(0x200000), 0x1fe000));  // 1 MB pages
  // Same pair, same ASID, at another index.
  EXPECT_FALSE(write(1, 0x00400000 | 5, lo(0), lo(0)));
  EXPECT_TRUE(cpu.cp0.at(kCp0Status, 0) & kStatusTS);
  // A small pair inside the large one.
  EXPECT_FALSE(write(1, 0x00500000 | 5, lo(0), lo(0)));
  // Another ASID is no overlap; a global entry overlaps every ASID.
  EXPECT_TRUE(write(1, 0x00500000 | 6, lo(0), lo(0)));
  EXPECT_FALSE(write(2, 0x00500000 | 7, lo(0, true, true, true), lo(0, true, true, true)));
  // Rewriting the same index is no conflict, and parked entries in kseg0
  // never are.
  EXPECT_TRUE(write(0, 0x00400000 | 5, lo(0x300000), lo(0x400000), 0x1fe000));
  EXPECT_TRUE(write(3, 0x80000000, 0, 0));
  EXPECT_TRUE(write(4, 0x80000000, 0, 0));
  EXPECT_EQ(find(0x00400000, 5).phys, 0x300000u);
}

TEST_F(TlbOps, RegisterWriteMasks) {
  cp0_write(cpu, clock, kCp0EntryHi, 0, 0xffffffff);
  EXPECT_EQ(cpu.cp0.at(kCp0EntryHi, 0), 0xffffe0ffu);
  cp0_write(cpu, clock, kCp0PageMask, 0, 0xffffffff);
  EXPECT_EQ(cpu.cp0.at(kCp0PageMask, 0), 0x1fffe000u);
  cp0_write(cpu, clock, kCp0Index, 0, 0xffffffff);
  EXPECT_EQ(cpu.cp0.at(kCp0Index, 0), uint32_t(Tlb::kEntries - 1));
  cpu.cp0.at(kCp0Context, 0) = 0x00123450;
  cp0_write(cpu, clock, kCp0Context, 0, 0xffffffff);
  EXPECT_EQ(cpu.cp0.at(kCp0Context, 0), 0xff923450u);  // BadVPN2 is the hardware's
}

}  // namespace
}  // namespace sim
