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

TEST(BoardConfig, UsbSectionsPlaceDevicesOnRootPortsAndBehindHubs) {
  BoardConfig c;
  std::string error;
  ASSERT_TRUE(BoardConfig::parse("[usb]\nname = stick\ndevice = storage\nimage = s.img\nport = 1.3\nplugged = no\n"
                                 "[usb]\nname = hub\ndevice = hub\nports = 7\nport = 1\n"
                                 "[usb]\nname = other\nport = 2\ndevice = storage\nimage = o.img\n",
                                 c, error))
      << error;
  ASSERT_EQ(c.usb.size(), 3u);
  EXPECT_EQ(c.usb[0].kind, UsbPlugConfig::Kind::kStorage);
  EXPECT_EQ(c.usb[0].image, "s.img");
  EXPECT_EQ(c.usb[0].root_port, 1);
  EXPECT_EQ(c.usb[0].hub_port, 3);
  EXPECT_FALSE(c.usb[0].plugged);
  EXPECT_EQ(c.usb[1].kind, UsbPlugConfig::Kind::kHub);
  EXPECT_EQ(c.usb[1].ports, 7);
  EXPECT_EQ(c.usb[1].where(), "1");
  EXPECT_TRUE(c.usb[1].plugged);  // the default
  EXPECT_EQ(c.usb[2].where(), "2");
}

TEST(BoardConfig, RejectsUsbSectionsThatDoNotHoldTogether) {
  const std::string stick = "[usb]\nname = s\ndevice = storage\nimage = s.img\n";
  const std::string hub = "[usb]\nname = h\ndevice = hub\nport = 1\n";
  struct Case {
    std::string text;
    const char* says;
  } const cases[] = {
      {stick + "port = 3\n", "bad usb setting port"},        // two root ports only
      {stick + "port = 0\n", "bad usb setting port"},
      {stick + "port = 1.\n", "bad usb setting port"},
      {stick + "port = 1.8\n", "bad usb setting port"},      // a hub has at most seven
      {stick + "port = 1x\n", "bad usb setting port"},
      {stick + "plugged = maybe\n", "bad usb setting plugged"},
      {stick + "port = 1\ncolour = red\n", "bad usb setting colour"},
      {"[usb]\nname = k\ndevice = keyboard\n", "bad usb setting device"},
      {"[usb]\nname = a b\n", "bad usb setting name"},
      {stick, "no port"},
      {"[usb]\nname = s\nport = 1\n", "no device kind"},
      {"[usb]\ndevice = hub\nport = 1\n", "without a name"},
      {"[usb]\nname = s\ndevice = storage\nport = 1\n", "needs an image"},
      {hub + "image = h.img\n", "only a storage device takes an image"},
      {hub + "ports = 8\n", "bad usb setting ports"},
      {hub + "[usb]\nname = h2\ndevice = hub\nport = 1.2\n", "a hub sits on a root port"},
      {stick + "port = 2\n" + hub + "[usb]\nname = t\ndevice = hub\nport = 1\n", "two usb devices on port 1"},
      {stick + "port = 2\n" + hub + "[usb]\nname = s\ndevice = hub\nport = 2\n", "two usb devices named s"},
      {stick + "port = 1.2\n", "no hub on root port 1"},
      {stick + "port = 2.2\n" + hub, "no hub on root port 2"},
      {stick + "port = 1.2\n[usb]\nname = t\ndevice = storage\nimage = t.img\nport = 1\n", "no hub on root port 1"},
      {stick + "port = 1.5\n" + hub, "hub h has no port 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BoardConfig config;
    std::string error;
    EXPECT_FALSE(BoardConfig::parse(c.text, config, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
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
