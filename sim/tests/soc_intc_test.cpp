#include "devices/interrupt_controller.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

class SocIntc : public ::testing::Test {
 protected:
  using C = InterruptController;

  uint32_t reg(int block, uint32_t offset) { return intc.block(block).read(offset, 4); }
  void write(int block, uint32_t offset, uint32_t value) { intc.block(block).write(offset, 4, value); }

  bool ip[2] = {};  // IP2 and IP3 as last driven
  int drives = 0;
  InterruptController intc{[this](int block, bool level) {
    ip[block] = level;
    ++drives;
  }};
};

TEST_F(SocIntc, StartsWithEveryLineMaskedOnBothThreads) {
  for (int b = 0; b < 2; ++b) {
    for (uint32_t w = 0; w < 3; ++w) {
      EXPECT_EQ(reg(b, C::kStatus + 4 * w), 0u);
      EXPECT_EQ(reg(b, C::kMaskStatus + 4 * w), 0xffffffffu);
    }
  }
  intc.raise(22);
  EXPECT_FALSE(ip[0]);
  EXPECT_FALSE(ip[1]);
}

TEST_F(SocIntc, LinesMapToWordsAndBitsAsNumbered) {
  struct Case {
    int line;
    uint32_t word, bit;
  } cases[] = {{1, 0, 0}, {22, 0, 21}, {32, 0, 31}, {33, 1, 0}, {40, 1, 7}, {66, 2, 1}, {67, 2, 2}, {96, 2, 31}};
  for (const Case& c : cases) {
    intc.raise(c.line);
    for (uint32_t w = 0; w < 3; ++w) EXPECT_EQ(reg(1, C::kStatus + 4 * w), w == c.word ? 1u << c.bit : 0u) << c.line;
    intc.lower(c.line);
  }
  intc.raise(0);
  intc.raise(97);  // not lines of this controller
  for (uint32_t w = 0; w < 3; ++w) EXPECT_EQ(reg(0, C::kStatus + 4 * w), 0u);
}

TEST_F(SocIntc, MaskSetAndClearTouchOnlyTheBitsWrittenOfTheirOwnThread) {
  write(0, C::kMaskClear + 4, 0x00000081);
  write(0, C::kMaskClear + 4, 0x00000100);
  write(0, C::kMaskSet + 4, 0x00000001);
  EXPECT_EQ(reg(0, C::kMaskStatus + 4), ~0x180u);
  EXPECT_EQ(reg(0, C::kMaskSet + 4), ~0x180u);  // the write-only words read as mask status
  EXPECT_EQ(reg(1, C::kMaskStatus + 4), 0xffffffffu);
  EXPECT_EQ(reg(0, C::kMaskStatus), 0xffffffffu);
  EXPECT_FALSE(intc.masked(0, 40));
  EXPECT_TRUE(intc.masked(1, 40));
}

TEST_F(SocIntc, EachBlockDrivesItsCpuLineWhileAnUnmaskedLineIsAsserted) {
  write(0, C::kMaskClear, 1u << 21);  // line 22 on thread 0
  write(1, C::kMaskClear + 8, 1u << 1);  // line 66 on thread 1
  intc.raise(66);
  EXPECT_FALSE(ip[0]);
  EXPECT_TRUE(ip[1]);
  intc.raise(22);
  EXPECT_TRUE(ip[0]);
  // Level-sensitive: the line stays up until the source lowers it.
  write(0, C::kStatus, 0xffffffff);  // status is read-only
  EXPECT_TRUE(ip[0]);
  EXPECT_EQ(reg(0, C::kStatus), 1u << 21);
  write(0, C::kMaskSet, 1u << 21);  // masking drops IP2 but keeps the status
  EXPECT_FALSE(ip[0]);
  EXPECT_EQ(reg(0, C::kStatus), 1u << 21);
  write(0, C::kMaskClear, 1u << 21);
  EXPECT_TRUE(ip[0]);
  intc.lower(22);
  intc.lower(66);
  EXPECT_FALSE(ip[0]);
  EXPECT_FALSE(ip[1]);
}

TEST_F(SocIntc, MovingALineBetweenThreadsMovesItsCpuLine) {
  intc.raise(40);
  write(0, C::kMaskClear + 4, 1u << 7);
  EXPECT_TRUE(ip[0]);
  write(0, C::kMaskSet + 4, 1u << 7);  // hand the line over, as the kernel does
  write(1, C::kMaskClear + 4, 1u << 7);
  EXPECT_FALSE(ip[0]);
  EXPECT_TRUE(ip[1]);
}

TEST_F(SocIntc, BadAccessesAreRecordedAndChangeNothing) {
  write(0, C::kMaskClear, 0);
  intc.block(0).write(C::kMaskClear, 1, 0xff);      // byte write
  intc.block(0).write(C::kMaskClear + 2, 2, 0xffff);  // misaligned half-word
  write(0, C::kMaskStatus, 0);                        // read-only
  EXPECT_EQ(intc.block(0).read(C::kMaskStatus, 2), 0u);
  EXPECT_EQ(reg(0, C::kMaskStatus), 0xffffffffu);
  EXPECT_EQ(intc.block(0).undecoded().total(), 4u);
  EXPECT_EQ(intc.block(1).undecoded().total(), 0u);
}

}  // namespace
}  // namespace sim
