#include "net_link_faults.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_config.h"
#include "clock.h"

namespace sim {
namespace {

// 1 GHz: a cycle is a nanosecond.
struct FaultsFixture : ::testing::Test {
  Clock clock{1000000000, Clock::Mode::kVirtual};
  EmacFaults faults{clock};
  std::vector<int> got;  // the tags of the frames delivered, in order

  // An IPv4 frame (protocol, ports) or an ARP one (protocol 0), tagged in
  // its last byte.
  static EmacFaults::Frame frame(int tag, int protocol = 6, int sport = 1234, int dport = 80) {
    EmacFaults::Frame f(14 + 20 + 8 + 1, 0);
    f[12] = 0x08;
    f[13] = protocol ? 0x00 : 0x06;  // IPv4 or ARP
    f[14] = 0x45;
    f[14 + 9] = static_cast<uint8_t>(protocol);
    f[34] = static_cast<uint8_t>(sport >> 8), f[35] = static_cast<uint8_t>(sport);
    f[36] = static_cast<uint8_t>(dport >> 8), f[37] = static_cast<uint8_t>(dport);
    f.back() = static_cast<uint8_t>(tag);
    return f;
  }
  void pass(EmacFaults::Direction dir, const EmacFaults::Frame& f) {
    faults.pass(dir, f, [this](const EmacFaults::Frame& d) { got.push_back(d.back()); });
  }
  void pass_tags(EmacFaults::Direction dir, std::initializer_list<int> tags) {
    for (int t : tags) pass(dir, frame(t));
  }
  void run_until(uint64_t ns) {
    while (clock.next_event() <= ns) clock.skip_to_next_event();
  }
};

TEST_F(FaultsFixture, CountedFaultsActOnTheNextFramesOnly) {
  struct Case {
    const char* command;
    std::vector<int> expected;  // from frames 1..5
  } cases[] = {
      {"drop 2", {3, 4, 5}},
      {"dup 2", {1, 1, 2, 2, 3, 4, 5}},
      // Each reordered frame goes after the one following it.
      {"reorder 2", {2, 1, 4, 3, 5}},
      {"reorder 1", {2, 1, 3, 4, 5}},
      {"cut", {}},
      {"clear", {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EmacFaults f(clock);
    got.clear();
    ASSERT_TRUE(f.command(c.command));
    for (int t = 1; t <= 5; ++t) f.pass(EmacFaults::kOut, frame(t), [this](const EmacFaults::Frame& d) { got.push_back(d.back()); });
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(FaultsFixture, DropByProtocolAndPortLeavesOtherFrames) {
  ASSERT_TRUE(faults.command("drop 2 tcp 80"));
  pass(EmacFaults::kIn, frame(1, 17, 1234, 80));  // UDP to 80: not matched
  pass(EmacFaults::kIn, frame(2, 6, 80, 999));    // TCP from 80: dropped
  pass(EmacFaults::kIn, frame(3, 6, 22, 23));     // other port
  pass(EmacFaults::kIn, frame(4, 0));             // ARP
  pass(EmacFaults::kIn, frame(5, 6, 1234, 80));   // dropped
  pass(EmacFaults::kIn, frame(6, 6, 1234, 80));   // the count is spent
  EXPECT_EQ(got, (std::vector<int>{1, 3, 4, 6}));
  EXPECT_EQ(faults.counts(EmacFaults::kIn).dropped, 2u);
  got.clear();
  ASSERT_TRUE(faults.command("drop 1 arp"));
  pass(EmacFaults::kIn, frame(7, 6));
  pass(EmacFaults::kIn, frame(8, 0));
  EXPECT_EQ(got, (std::vector<int>{7}));
}

TEST_F(FaultsFixture, DirectionLimitsTheFault) {
  ASSERT_TRUE(faults.command("in cut"));
  pass_tags(EmacFaults::kIn, {1});
  pass_tags(EmacFaults::kOut, {2});
  ASSERT_TRUE(faults.command("release"));
  pass_tags(EmacFaults::kIn, {3});
  EXPECT_EQ(got, (std::vector<int>{2, 3}));
  EXPECT_EQ(faults.counts(EmacFaults::kIn).cut, 1u);
  EXPECT_EQ(faults.counts(EmacFaults::kOut).cut, 0u);
}

TEST_F(FaultsFixture, DelayAndHoldKeepTheOrder) {
  ASSERT_TRUE(faults.command("out delay 5"));
  pass_tags(EmacFaults::kOut, {1, 2});
  EXPECT_TRUE(got.empty());
  run_until(4999999);
  EXPECT_TRUE(got.empty());
  run_until(5000000);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  // A frame after the delay ends never overtakes one still delayed.
  got.clear();
  pass_tags(EmacFaults::kOut, {3});
  ASSERT_TRUE(faults.command("out delay 0"));
  pass_tags(EmacFaults::kOut, {4});
  EXPECT_TRUE(got.empty());
  run_until(20000000);
  EXPECT_EQ(got, (std::vector<int>{3, 4}));
  // Hold: everything waits until the time given, then goes at once.
  got.clear();
  ASSERT_TRUE(faults.command("hold 10"));
  uint64_t start = clock.nanoseconds();
  pass_tags(EmacFaults::kIn, {5, 6});
  run_until(start + 9999999);
  EXPECT_TRUE(got.empty());
  run_until(start + 10000000);
  EXPECT_EQ(got, (std::vector<int>{5, 6}));
  pass_tags(EmacFaults::kIn, {7});
  EXPECT_EQ(got, (std::vector<int>{5, 6, 7}));
}

TEST_F(FaultsFixture, LossDropsAboutItsShareAndRepeatsForASeed) {
  auto run = [&](const char* command) {
    EmacFaults f(clock);
    std::vector<int> kept;
    EXPECT_TRUE(f.command(command));
    for (int t = 0; t < 10000; ++t)
      f.pass(EmacFaults::kOut, frame(t & 0xFF), [&](const EmacFaults::Frame&) { kept.push_back(t); });
    return kept;
  };
  std::vector<int> a = run("loss 1 7"), b = run("loss 1 7"), c = run("loss 1 8");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_GT(a.size(), 9850u);
  EXPECT_LT(a.size(), 9950u);
  EXPECT_EQ(run("loss 0").size(), 10000u);
}

TEST_F(FaultsFixture, BadCommandsChangeNothing) {
  for (const char* bad : {"drop", "drop x", "drop 1 sctp", "drop 1 icmp 80", "drop 1 tcp 70000", "loss 101",
                          "cut now", "in", "out frob", "delay -1", "reorder"}) {
    SCOPED_TRACE(bad);
    std::string error;
    EXPECT_FALSE(faults.command(bad, &error));
    EXPECT_FALSE(error.empty());
  }
  EXPECT_TRUE(faults.command(""));
  EXPECT_TRUE(faults.command("# a comment"));
  pass_tags(EmacFaults::kOut, {1});
  EXPECT_EQ(got, (std::vector<int>{1}));
}

TEST(EmacCablingTest, TapAndControlKeys) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"[emac0]\nlink = tap\ntap = tap0\ncontrol = faults\n", true},
      {"[emac1]\nlink = tap\ntap =\n", false},
      {"[emac0]\ncontrol =\n", false},
      {"[emac0]\nlink = tun\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BoardConfig config;
    std::string error;
    EXPECT_EQ(BoardConfig::parse(c.text, config, error), c.ok) << error;
  }
  BoardConfig config;
  std::string error;
  ASSERT_TRUE(BoardConfig::parse(cases[0].text, config, error));
  EXPECT_EQ(config.emac[0].kind, EmacCabling::Kind::kTap);
  EXPECT_EQ(config.emac[0].tap, "tap0");
  EXPECT_EQ(config.emac[0].control, "faults");
}

}  // namespace
}  // namespace sim
