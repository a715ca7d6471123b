#include "memory.h"

#include <gtest/gtest.h>

#include "board.h"

namespace sim {
namespace {

BoardConfig board_with(uint32_t mb) {
  BoardConfig c = BoardConfig::standard();
  c.dram0_mb = mb;
  return c;
}

TEST(Memory, CachedAndUncachedWindowsShowTheSameRam) {
  Board b(board_with(512), {});
  kwin(0x80001234)[0] = 0x5a;
  EXPECT_EQ(kwin(0xA0001234)[0], 0x5a);
  EXPECT_EQ(*b.ram().phys(0x1234, 1), 0x5a);
  EXPECT_EQ(b.kseg_memory(0x80001234, 1), b.ram().phys(0x1234, 1));
  EXPECT_EQ(b.kseg_memory(0xA0001234, 1), b.ram().phys(0x1234, 1));
}

TEST(Memory, HighRamAppearsAtKseg2OnlyWhenMapped) {
  Board b(board_with(512), {});
  ASSERT_EQ(b.ram().high_size(), 256u << 20);
  b.window().map_high_ram();
  kwin(0xC0000010)[0] = 7;
  EXPECT_EQ(kwin(0xD0000010)[0], 7);
  EXPECT_EQ(*b.ram().phys(0x20000010, 1), 7);
}

// The pointers the board's user-memory moves use show the bytes the
// kernel sees at the same RAM, before and after high RAM is mapped.
TEST(Memory, DirectPointersShowTheKernelsBytes) {
  Board b(board_with(512), {});
  kwin(0x80001234)[0] = 3;
  EXPECT_EQ(*b.window().direct(0x1234, 16), 3);
  *b.ram().phys(0x20000010, 1) = 5;
  EXPECT_EQ(*b.window().direct(0x20000010, 1), 5);
  b.window().map_high_ram();
  kwin(0xC0000020)[0] = 9;
  EXPECT_EQ(*b.window().direct(0x20000020, 1), 9);
  EXPECT_EQ(b.window().direct(0x0ffffff0, 17), nullptr);  // runs into register space
  EXPECT_EQ(b.window().direct(0x2ffffff0, 17), nullptr);  // past the second bank
}

TEST(Memory, PhysicalRangesOutsideRamHaveNoHostMemory) {
  Board b(board_with(256), {});
  EXPECT_EQ(b.ram().high_size(), 0u);
  EXPECT_NE(b.ram().phys(0x0ffffff0, 16), nullptr);
  EXPECT_EQ(b.ram().phys(0x0ffffff0, 17), nullptr);  // runs into register space
  EXPECT_EQ(b.ram().phys(0x10000000, 4), nullptr);
  EXPECT_EQ(b.ram().phys(0x20000000, 4), nullptr);  // no second bank
  EXPECT_EQ(b.kseg_memory(0x7ffffff0, 4), nullptr);  // user space
  EXPECT_EQ(b.kseg_memory(0xB0000000, 4), nullptr);  // registers, uncached
}

TEST(Memory, WindowCanBeMappedAgainByTheNextBoard) {
  { Board b(board_with(64), {}); kwin(0x80000000)[0] = 1; }
  Board b(board_with(64), {});
  EXPECT_EQ(kwin(0x80000000)[0], 0);  // fresh RAM
}

}  // namespace
}  // namespace sim
