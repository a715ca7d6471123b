// The NOR flash model through a board: the [nor] section, the chip-select
// words the firmware leaves, and the chip's query answered on the bus.
#include <gtest/gtest.h>

#include "board.h"
#include "board_config.h"
#include "devices/soc.h"

namespace sim {
namespace {

TEST(NorBoardFiles, NorSectionIsCheckedAsAWhole) {
  BoardConfig c;
  std::string error;
  ASSERT_TRUE(BoardConfig::parse("[nor]\ncs = 2\ncmdset = amd\nchip_kb = 2048\n", c, error)) << error;
  EXPECT_EQ(c.nor.cs, 2);
  EXPECT_EQ(c.nor.cmdset, NorConfig::kAmd);
  EXPECT_FALSE(BoardConfig::parse("[nor]\ncs = 1\ncmdset = sharp\n", c, error));
  EXPECT_FALSE(BoardConfig::parse("[nor]\ncs = 1\nblock_kb = 48\n", c, error));
  // Two x16 chips need a 32-bit bus, which the external bus does not have.
  EXPECT_FALSE(BoardConfig::parse("[nor]\ncs = 1\nwidth = 2\ninterleave = 2\n", c, error));
  EXPECT_FALSE(BoardConfig::parse("[nor]\ncs = 1\nbase = 0x1C100000\n", c, error));  // not window-aligned
  // Hardware partitions: a power of two, Intel/Sharp only.
  EXPECT_TRUE(BoardConfig::parse("[nor]\ncs = 1\npartitions = 4\n", c, error)) << error;
  EXPECT_FALSE(BoardConfig::parse("[nor]\ncs = 1\npartitions = 3\n", c, error));
  EXPECT_FALSE(BoardConfig::parse("[nor]\ncs = 1\ncmdset = amd\npartitions = 2\n", c, error));
  EXPECT_FALSE(BoardConfig::parse("[nor]\ncs = 1\nprogram_region = 512\n", c, error));  // needs partitions
  EXPECT_FALSE(BoardConfig::parse("[nor]\ncs = 1\npartitions = 2\nprogram_region = 500\n", c, error));
}

TEST(NorBoardFiles, BankSitsOnItsChipSelectAndAnswersTheQuery) {
  BoardConfig c = BoardConfig::standard();
  std::string error;
  ASSERT_TRUE(BoardConfig::parse("[nor]\ncs = 1\nbase = 0x1C000000\nwidth = 2\nchip_kb = 4096\n", c, error)) << error;
  Board board{c, Board::Options{}};
  Bus& bus = board.bus();
  EXPECT_EQ(bus.read(0x10000808, 4), 0x1C000000u | 9);  // 8 KiB << 9 = 4 MiB
  EXPECT_EQ(bus.read(0x1000080C, 4), 0x11u);            // NOR, 16 bits
  EXPECT_EQ(bus.read(0x1C000000, 2), 0xFFFFu);          // erased
  bus.write(0x1C000000 + 0x55 * 2, 2, 0x98);
  EXPECT_EQ(bus.read(0x1C000000 + 0x10 * 2, 2), u'Q');
  EXPECT_EQ(bus.read(0x1C000000 + 0x13 * 2, 2), 0x0001u);  // Intel/Sharp
  bus.write(0x1C000000, 2, 0xFF);
  // Program one word, then read it back in array mode.
  bus.write(0x1C000100, 2, 0x40);
  bus.write(0x1C000100, 2, 0x1234);
  EXPECT_EQ(bus.read(0x1C000100, 2) & 0x80, 0x80u);  // status: ready
  bus.write(0x1C000100, 2, 0xFF);
  EXPECT_EQ(bus.read(0x1C000100, 2), 0x1234u);
}

// A timed bank: a block erase takes its typical time in board time, an
// erase suspend stops it with the time it still needs, and the array reads
// outside it meanwhile; the resume finishes it later.
TEST(NorBoardFiles, TimedEraseSuspendsAndResumes) {
  BoardConfig c = BoardConfig::standard();
  std::string error;
  ASSERT_TRUE(BoardConfig::parse("[nor]\ncs = 1\nbase = 0x1C000000\nchip_kb = 4096\ntimed = 1\n", c, error))
      << error;
  Board board{c, Board::Options{}};
  Bus& bus = board.bus();
  const uint64_t ms = c.cpu_hz / 1000;
  bus.write(0x1C000000, 2, 0x40);
  bus.write(0x1C000000, 2, 0x1234);
  board.clock().spend(ms);
  bus.write(0x1C020000, 2, 0x40);  // a word in block 2
  bus.write(0x1C020000, 2, 0x5678);
  board.clock().spend(ms);
  bus.write(0x1C000000, 2, 0x20);  // erase block 0: 64 ms
  bus.write(0x1C000000, 2, 0xD0);
  board.clock().spend(10 * ms);
  EXPECT_EQ(bus.read(0x1C000000, 2) & 0x80, 0x00u);
  bus.write(0x1C000000, 2, 0xB0);
  EXPECT_EQ(bus.read(0x1C000000, 2) & 0xC0, 0xC0u);  // ready, erase suspended
  bus.write(0x1C000000, 2, 0xFF);
  board.clock().spend(100 * ms);                     // suspended: no progress
  EXPECT_EQ(bus.read(0x1C020000, 2), 0x5678u);
  EXPECT_EQ(bus.read(0x1C000000, 2), 0x1234u);
  bus.write(0x1C000000, 2, 0xD0);
  board.clock().spend(50 * ms);
  EXPECT_EQ(bus.read(0x1C000000, 2) & 0x80, 0x00u);  // 4 ms still to go
  board.clock().spend(5 * ms);
  EXPECT_EQ(bus.read(0x1C000000, 2), 0x80u);
  bus.write(0x1C000000, 2, 0xFF);
  EXPECT_EQ(bus.read(0x1C000000, 2), 0xFFFFu);
  EXPECT_EQ(board.soc().nor->suspends(), 1u);
}

// A stuck bank never ends a program: its status stays busy.
TEST(NorBoardFiles, StuckBankNeverFinishes) {
  BoardConfig c = BoardConfig::standard();
  std::string error;
  ASSERT_TRUE(BoardConfig::parse("[nor]\ncs = 1\nbase = 0x1C000000\nchip_kb = 4096\nstuck = 1\n", c, error));
  Board board{c, Board::Options{}};
  Bus& bus = board.bus();
  bus.write(0x1C000100, 2, 0x40);
  bus.write(0x1C000100, 2, 0x1234);
  board.clock().spend(c.cpu_hz);
  EXPECT_EQ(bus.read(0x1C000100, 2) & 0x80, 0x00u);
}

// A chip of four hardware partitions states them in its extended query
// (version 1.3, simultaneous operations, one region of four partitions),
// and while partition 0 erases, partition 1 reads its array, and its
// status shows another partition busy (bit 0) rather than ready.
TEST(NorBoardFiles, PartitionReadsWhileAnotherErases) {
  BoardConfig c = BoardConfig::standard();
  std::string error;
  ASSERT_TRUE(BoardConfig::parse("[nor]\ncs = 1\nbase = 0x1C000000\nchip_kb = 4096\npartitions = 4\ntimed = 1\n", c,
                                 error))
      << error;
  Board board{c, Board::Options{}};
  Bus& bus = board.bus();
  const uint32_t base = 0x1C000000, part1 = base + 0x100000;
  bus.write(base + 0x55 * 2, 2, 0x98);
  EXPECT_EQ(bus.read(base + (0x31 + 4) * 2, 2), uint32_t{'3'});
  EXPECT_EQ(bus.read(base + (0x31 + 6) * 2, 2), 0x02u);    // feature bit 9
  EXPECT_EQ(bus.read(base + (0x31 + 21) * 2, 2), 1u);      // partition regions
  EXPECT_EQ(bus.read(base + (0x31 + 22) * 2, 2), 4u);      // partitions in it
  bus.write(base, 2, 0xFF);
  bus.write(part1, 2, 0x40);
  bus.write(part1, 2, 0x1234);
  board.clock().spend(c.cpu_hz / 1000);
  bus.write(part1, 2, 0xFF);
  bus.write(base, 2, 0x20);  // erase block 0 of partition 0: 64 ms
  bus.write(base, 2, 0xD0);
  EXPECT_EQ(bus.read(base, 2) & 0x80, 0x00u);
  EXPECT_EQ(bus.read(part1, 2), 0x1234u);
  bus.write(part1, 2, 0x70);
  EXPECT_EQ(bus.read(part1, 2) & 0x81, 0x01u);
  board.clock().spend(65 * c.cpu_hz / 1000);
  EXPECT_EQ(bus.read(part1, 2) & 0x81, 0x80u);
  EXPECT_EQ(board.soc().nor->suspends(), 0u);
}

// A busy AMD/Fujitsu x16 chip flips its toggle bit once per bus read, so
// two 16-bit reads in a row differ until the program has ended.
TEST(NorBoardFiles, AmdToggleFlipsOncePerWordRead) {
  BoardConfig c = BoardConfig::standard();
  std::string error;
  ASSERT_TRUE(BoardConfig::parse("[nor]\ncs = 1\nbase = 0x1C000000\ncmdset = amd\nwidth = 2\ntimed = 1\n", c, error))
      << error;
  Board board{c, Board::Options{}};
  Bus& bus = board.bus();
  const uint32_t base = 0x1C000000;
  bus.write(base + 0x555 * 2, 2, 0xAA);
  bus.write(base + 0x2AA * 2, 2, 0x55);
  bus.write(base + 0x555 * 2, 2, 0xA0);
  bus.write(base + 0x100, 2, 0x1234);
  uint32_t first = bus.read(base + 0x100, 2), second = bus.read(base + 0x100, 2);
  EXPECT_EQ(first ^ second, 0x40u);
  board.clock().spend(c.cpu_hz / 1000);  // 16 us to program
  EXPECT_EQ(bus.read(base + 0x100, 2), 0x1234u);
  EXPECT_EQ(bus.read(base + 0x100, 2), 0x1234u);
}

}  // namespace
}  // namespace sim
