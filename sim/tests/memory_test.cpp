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

// The board's bulk moves share the kernel's own host mapping of each page
// where the kernel has one, and see the same bytes either way.
TEST(Memory, DirectPointersAreTheKernelsMapsOfTheSameRam) {
  Board b(board_with(512), {});
  EXPECT_EQ(b.window().direct(0x1234, 16), kwin(0x80001234));
  uint8_t* before = b.window().direct(0x20000010, 1);
  ASSERT_EQ(before, b.ram().phys(0x20000010, 1));  // no kernel map yet
  b.window().map_high_ram();
  EXPECT_EQ(b.window().direct(0x20000010, 1), kwin(0xC0000010));
  *b.window().direct(0x20000010, 1) = 9;
  EXPECT_EQ(*before, 9);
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
