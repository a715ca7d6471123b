#include "devices/host_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace sim {
namespace {

struct HostInputRig {
  Clock clock{405000000, Clock::Mode::kVirtual};
  InterruptController intc{nullptr};
  Uart uart{0x10400B00, "uart 0", IrqLine(intc, 22)};
  int fds[2] = {-1, -1};

  HostInputRig() { EXPECT_EQ(pipe(fds), 0); }
  ~HostInputRig() {
    if (fds[1] >= 0) close(fds[1]);
    close(fds[0]);
  }
  void type(const std::string& s) { ASSERT_EQ(write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void hang_up() {
    close(fds[1]);
    fds[1] = -1;
  }
  uint8_t lsr() { return static_cast<uint8_t>(uart.read(Uart::kLsr * 4, 4)); }
  std::string receive() {
    std::string got;
    while (lsr() & Uart::kLsrDataReady) got.push_back(static_cast<char>(uart.read(0, 4)));
    return got;
  }
};

// A script piped in reaches the receiver one character time apart, and
// waits (instead of overrunning) while the guest does not read.
TEST(DevicesHostInput, PipedBytesArriveAtTheLinesPaceWithoutOverrun) {
  HostInputRig rig;
  rig.uart.write(Uart::kIirFcr * 4, 4, Uart::kFcrEnable);  // 16-byte FIFO
  const std::string script = "echo one two three four five six seven\n";
  rig.type(script);
  HostInput input(rig.clock, rig.uart, rig.fds[0], HostInputOptions{1000, false, nullptr});
  const uint64_t char_time = character_cycles(rig.clock, rig.uart);
  EXPECT_EQ(char_time, 405000000u * 10 / 115200);

  EXPECT_EQ(rig.receive(), "e");  // the first byte at once
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.clock.skip_to_next_event());
  EXPECT_EQ(rig.clock.cycles(), 3 * char_time);
  EXPECT_EQ(rig.receive(), "cho");

  // Nobody reads for a long while: the FIFO fills and the rest waits.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(rig.clock.skip_to_next_event());
  EXPECT_EQ(rig.lsr() & Uart::kLsrOverrun, 0);
  std::string got = "echo" + rig.receive();
  EXPECT_EQ(got.size(), 4 + Uart::kFifoSize);
  while (got.size() < script.size() && rig.clock.skip_to_next_event()) got += rig.receive();
  EXPECT_EQ(got, script);
  EXPECT_EQ(rig.lsr() & Uart::kLsrOverrun, 0);

  // At end of file polling stops once everything is delivered.
  rig.hang_up();
  while (rig.clock.skip_to_next_event()) {
  }
  EXPECT_EQ(rig.receive(), "");
}

TEST(DevicesHostInput, AnIdleDescriptorIsPolledEveryPeriod) {
  HostInputRig rig;
  HostInput input(rig.clock, rig.uart, rig.fds[0], HostInputOptions{1000, false, nullptr});
  ASSERT_TRUE(rig.clock.skip_to_next_event());
  EXPECT_EQ(rig.clock.cycles(), 1000u);
  rig.type("l");
  EXPECT_EQ(rig.receive(), "");  // not polled yet
  ASSERT_TRUE(rig.clock.skip_to_next_event());
  EXPECT_EQ(rig.clock.cycles(), 2000u);
  EXPECT_EQ(rig.receive(), "l");
}

TEST(DevicesHostInput, CtrlACommandsOfATerminal) {
  constexpr int B = HostKeys::kBreak;
  struct Case {
    bool escapes;
    std::string typed;
    std::vector<int> keys;
    bool quit;
  } const cases[] = {
      {true, "ls\x03", {'l', 's', 3}, false},  // Ctrl-C is a key like any other
      {true, "a\x01x" "b", {'a'}, true},
      {true, "\x01X", {}, true},
      {true, "a\x01" "b" "c", {'a', B, 'c'}, false},
      {true, "\x01\x01", {1}, false},
      {true, "\x01q", {1, 'q'}, false},
      {false, "\x01x\x01" "b", {1, 'x', 1, 'b'}, false},  // piped input has no commands
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    HostKeys keys(c.escapes);
    EXPECT_EQ(keys.add(c.typed), c.quit);
    std::vector<int> got;
    while (!keys.empty()) got.push_back(keys.take());
    EXPECT_EQ(got, c.keys);
  }
  // A Ctrl-A at the end of one read applies to the first byte of the next.
  HostKeys split(true);
  EXPECT_FALSE(split.add("\x01"));
  EXPECT_TRUE(split.add("x"));
}

TEST(DevicesHostInput, TerminalCommandsReachTheBoard) {
  HostInputRig rig;
  int quits = 0;
  rig.type("a\x01" "b");
  HostInput input(rig.clock, rig.uart, rig.fds[0], HostInputOptions{1000, true, [&quits] { ++quits; }});
  EXPECT_EQ(rig.receive(), "a");
  ASSERT_TRUE(rig.clock.skip_to_next_event());
  EXPECT_EQ(rig.lsr() & Uart::kLsrBreak, Uart::kLsrBreak);
  EXPECT_EQ(rig.receive(), std::string(1, '\0'));
  rig.type("\x01x");
  while (rig.clock.skip_to_next_event() && !quits) {
  }
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(rig.clock.skip_to_next_event());  // nothing more is read after quitting
}

}  // namespace
}  // namespace sim
