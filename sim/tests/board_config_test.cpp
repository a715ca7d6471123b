#include "board_config.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

TEST(BoardConfig, ParsesSectionsAndKeepsEnvironmentOrder) {
  BoardConfig c;
  std::string error;
  ASSERT_TRUE(BoardConfig::parse("# a board\n[board]\ndram0_mb = 256\nseal = none\n"
                                 "[env]\nDRAM0_SIZE = 0x100\nTLX_BOARDNAME = SVTBRD7_MSG\n",
                                 c, error))
      << error;
  EXPECT_EQ(c.dram0_mb, 256u);
  EXPECT_EQ(c.seal, 0u);
  ASSERT_EQ(c.env.size(), 2u);
  EXPECT_EQ(c.env[0].first, "DRAM0_SIZE");
  EXPECT_EQ(c.env[0].second, "0x100");
  EXPECT_EQ(c.env[1].second, "SVTBRD7_MSG");
}

TEST(BoardConfig, SealAcceptsFourCharactersOrANumber) {
  BoardConfig c;
  std::string error;
  ASSERT_TRUE(BoardConfig::parse("[board]\nseal = TLX1\n", c, error));
  EXPECT_EQ(c.seal, 0x544C5831u);
  ASSERT_TRUE(BoardConfig::parse("[board]\nseal = 0x12345678\n", c, error));
  EXPECT_EQ(c.seal, 0x12345678u);
}

TEST(BoardConfig, CpuIsaIsRelease1UnlessTheFileAsksForRelease2) {
  BoardConfig c;
  std::string error;
  EXPECT_EQ(BoardConfig::standard().cpu_isa, Isa::kMips32r1);
  ASSERT_TRUE(BoardConfig::parse("[board]\ncpu_isa = mips32r2\n", c, error)) << error;
  EXPECT_EQ(c.cpu_isa, Isa::kMips32r2);
  ASSERT_TRUE(BoardConfig::parse("[board]\ncpu_isa = mips32r1\n", c, error)) << error;
  EXPECT_EQ(c.cpu_isa, Isa::kMips32r1);
}

TEST(BoardConfig, RejectsMalformedFiles) {
  const char* bad[] = {
      "dram0_mb = 512\n",            // outside a section
      "[board]\ndram0_mb\n",         // no value
      "[board]\ndram0_mb = 1024\n",  // more than the two controllers' windows
      "[board]\ndram0_mb = 12x\n",   // trailing characters
      "[board]\ncolour = red\n",     // unknown key
      "[pins]\n",                    // unknown section
      "[board]\ncpu_isa = mips64\n",  // not an instruction set of this board
  };
  for (const char* text : bad) {
    BoardConfig c;
    std::string error;
    EXPECT_FALSE(BoardConfig::parse(text, c, error)) << text;
    EXPECT_FALSE(error.empty());
  }
}

TEST(BoardConfig, StandardBoardFileMatchesBuiltInDefault) {
  BoardConfig file, builtin = BoardConfig::standard();
  std::string error;
  ASSERT_TRUE(BoardConfig::load(SIM_BOARDS_DIR "/default.board", file, error)) << error;
  EXPECT_EQ(file.dram0_mb, builtin.dram0_mb);
  EXPECT_EQ(file.seal, builtin.seal);
  for (const auto& kv : builtin.env) {
    bool found = false;
    for (const auto& f : file.env) found |= f == kv;
    EXPECT_TRUE(found) << kv.first;
  }
}

}  // namespace
}  // namespace sim
