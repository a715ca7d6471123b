#include "devices/soc.h"

#include <gtest/gtest.h>

#include "board.h"

namespace sim {
namespace {

constexpr uint32_t kCauseIp2 = 1u << 10, kCauseIp3 = 1u << 11;

class SocBoard : public ::testing::Test {
 protected:
  uint32_t read(uint32_t phys) { return board.bus().read(phys, 4); }
  void write(uint32_t phys, uint32_t value) { board.bus().write(phys, 4, value); }
  uint32_t cause(int cpu) { return board.cpu(cpu).cp0.at(kCp0Cause, 0); }

  Board board{BoardConfig::standard(), Board::Options{}};
};

TEST_F(SocBoard, DevicesAnswerAtTheirPhysicalAddresses) {
  EXPECT_EQ(read(0x10404000), 0x74050010u);
  EXPECT_EQ(read(0x1040401C), ChipRegisters::straps_for(512));
  EXPECT_EQ(read(0x1040402C), 0u);
  EXPECT_EQ(read(0x10002814) & 0x100, 0x100u);  // chip select 0 is NAND
  EXPECT_EQ(read(0x10480228) & 0x30, 0x30u);
  EXPECT_EQ(read(0x10001400 + 0x0C), 0xffffffffu);
  EXPECT_EQ(read(0x10001600 + 0x14), 0xffffffffu);
  EXPECT_EQ(read(0x10400B00 + 5 * 4), 0x60u);  // each UART's line status
  EXPECT_EQ(read(0x10400B40 + 5 * 4), 0x60u);
  EXPECT_EQ(read(0x10400B80 + 5 * 4), 0x60u);
  write(0x10400B40, 'A');
  EXPECT_EQ(board.soc().uart1.take_output(), "A");
  write(0x104007C0 + 0x14, 0xbfffffff);
  board.clock().spend(15 * 1000);
  EXPECT_EQ(read(0x104007E4), 1000u);
  EXPECT_EQ(board.bus().bus_errors(), 0u);
}

TEST_F(SocBoard, StartUpWritesToUnknownWordsAreKept) {
  write(0x10400780, 0x00070000);
  write(0x10001010, 0xffffffff);
  write(0x10001008, 0xffffffff);
  EXPECT_EQ(read(0x10400780), 0x00070000u);
  EXPECT_EQ(board.soc().unknown_10400780.writes().entries().back(), (RegisterAccess{0x10400780, 4, true, 0x00070000}));
  EXPECT_EQ(board.soc().nand_host.word(0x10), 0xffffffffu);
  EXPECT_EQ(board.soc().nand_host.status(), 0u);
  // USB control set-up and chip-select scan only store their words.
  write(0x1048021C, 0x400);
  EXPECT_EQ(read(0x1048021C), 0x400u);
  EXPECT_EQ(read(0x10000800), 0u);
  EXPECT_EQ(board.bus().bus_errors(), 0u);
}

TEST_F(SocBoard, UartInterruptsReachTheCpuLineOfTheirBlockOnBothThreads) {
  write(0x10400B00 + 4, Uart::kIerRxData);  // UART 0: line 22
  write(0x10400B80 + 4, Uart::kIerRxData);  // UART 2: line 67
  board.soc().uart0.feed("x");
  board.soc().uart2.feed("y");
  EXPECT_EQ(read(0x10001400), 1u << 21);
  EXPECT_EQ(read(0x10001608), 1u << 2);
  EXPECT_EQ(cause(0) & (kCauseIp2 | kCauseIp3), 0u);  // all masked

  write(0x10001400 + 0x24, 1u << 21);  // line 22 to thread 0
  write(0x10001600 + 0x2C, 1u << 2);   // line 67 to thread 1
  for (int cpu = 0; cpu < 2; ++cpu) EXPECT_EQ(cause(cpu) & (kCauseIp2 | kCauseIp3), kCauseIp2 | kCauseIp3);

  read(0x10400B00);  // taking the byte lowers line 22
  for (int cpu = 0; cpu < 2; ++cpu) EXPECT_EQ(cause(cpu) & (kCauseIp2 | kCauseIp3), kCauseIp3);
}

TEST_F(SocBoard, RestartEndsTheRunWithTheRestartStatus) {
  write(0x10404014, 0x80000000);  // not armed
  EXPECT_EQ(board.exit_status(), 0);
  write(0x10404008, read(0x10404008) | 0x8);
  read(0x10404008);
  write(0x10404014, read(0x10404014) | 0x80000000);
  EXPECT_EQ(board.exit_status(), Board::kRestartExitStatus);
}

TEST(SocBoardFiles, ScenarioBoardsDescribeTheirChips) {
  struct Case {
    const char* file;
    uint32_t dram0_mb, seal, chip_id, straps;
  } cases[] = {
      {"default.board", 512, 0x544C5831, 0x7405, ChipRegisters::straps_for(512)},
      {"256mb.board", 256, 0x544C5831, 0x7405, ChipRegisters::straps_for(256)},
      {"noseal.board", 512, 0, 0x7405, ChipRegisters::straps_for(512)},
      {"badchip.board", 512, 0x544C5831, 0x7325, ChipRegisters::straps_for(512)},
  };
  for (const Case& c : cases) {
    BoardConfig config;
    std::string error;
    ASSERT_TRUE(BoardConfig::load(std::string(SIM_BOARDS_DIR "/") + c.file, config, error)) << c.file << ": " << error;
    EXPECT_EQ(config.dram0_mb, c.dram0_mb) << c.file;
    EXPECT_EQ(config.seal, c.seal) << c.file;
    EXPECT_EQ(config.chip_id, c.chip_id) << c.file;
    EXPECT_EQ(config.chip_rev, 0x10u) << c.file;
    Board board(config, Board::Options{});
    EXPECT_EQ(board.bus().read(ChipRegisters::kBase + ChipRegisters::kStraps, 4), c.straps) << c.file;
  }
}

TEST(SocBoardFiles, ChipKeysAreCheckedAgainstTheirWidths) {
  BoardConfig c;
  std::string error;
  ASSERT_TRUE(BoardConfig::parse("[board]\nchip_id = 0x0405\nchip_rev = 0xff\nstraps = 0x2000\n"
                                 "product_options = 0x4003\n",
                                 c, error))
      << error;
  EXPECT_EQ(c.chip_id, 0x0405u);
  EXPECT_EQ(c.chip_rev, 0xffu);
  EXPECT_EQ(c.straps, 0x2000u);
  EXPECT_EQ(c.product_options, 0x4003u);
  EXPECT_FALSE(BoardConfig().straps.has_value());
  for (const char* bad : {"chip_id = 0x10000", "chip_rev = 0x100", "straps = 0x100000000", "product_options = -1"}) {
    EXPECT_FALSE(BoardConfig::parse(std::string("[board]\n") + bad + "\n", c, error)) << bad;
  }
}

}  // namespace
}  // namespace sim
