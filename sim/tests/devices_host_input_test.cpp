#include "devices/host_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace sim {
namespace {

HostInputOptions input_options(uint64_t poll_period, bool escapes, std::function<void()> quit) {
  HostInputOptions o;
  o.poll_period = poll_period;
  o.escapes = escapes;
  o.quit = std::move(quit);
  return o;
}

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
  HostInput input(rig.clock, rig.uart, rig.fds[0], input_options(1000, false, nullptr));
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
  HostInput input(rig.clock, rig.uart, rig.fds[0], input_options(1000, false, nullptr));
  ASSERT_TRUE(rig.clock.skip_to_next_event());
  EXPECT_EQ(rig.clock.cycles(), 1000u);
  rig.type("l");
  EXPECT_EQ(rig.receive(), "");  // not polled yet
  ASSERT_TRUE(rig.clock.skip_to_next_event());
  EXPECT_EQ(rig.clock.cycles(), 2000u);
  EXPECT_EQ(rig.receive(), "l");
}

TEST(DevicesHostInput, CtrlACommandsOfATerminal) {
  constexpr int B = HostKeys::kBreak, U = HostKeys::kUsbList;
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
      // but the USB one: the list, then the device the next key names
      {true, "a\x01u3b", {'a', U, HostKeys::usb_toggle(3), 'b'}, false},
      {false, "a\x01U9b", {'a', U, HostKeys::usb_toggle(9), 'b'}, false},
      {false, "\x01u\n\x01\x01", {U, 1, 1}, false},  // any other key closes the list
      {true, "\x01u0x", {U, 'x'}, false},                // devices count from 1
      {true, "\x01ux", {U}, false},                      // ... and is not typed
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
  HostKeys usb(false);
  usb.add("\x01");
  usb.add("u");
  usb.add("2");
  ASSERT_FALSE(usb.empty());
  EXPECT_EQ(usb.take(), U);
  EXPECT_EQ(usb.take(), HostKeys::usb_toggle(2));
  // A piped Ctrl-A that ends the input is a byte like any other.
  HostKeys last(false);
  last.add("z\x01");
  last.end();
  EXPECT_EQ(last.take(), 'z');
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.take(), 1);
}

TEST(DevicesHostInput, TerminalCommandsReachTheBoard) {
  HostInputRig rig;
  int quits = 0;
  rig.type("a\x01" "b");
  HostInput input(rig.clock, rig.uart, rig.fds[0], input_options(1000, true, [&quits] { ++quits; }));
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

// Piped input waits while the receiver is off: before the kernel enables
// its data interrupt, and while the FIFOs are still off after that (the
// line settings that switch them on empty them). Nothing is lost to the
// clearing, and the bytes go on in order once both are on.
TEST(DevicesHostInput, PipedInputWaitsUntilTheReceiverIsOn) {
  HostInputRig rig;
  rig.type("ls\n");
  HostInputOptions options = input_options(1000, false, nullptr);
  options.hold_until_receiver_on = true;
  HostInput input(rig.clock, rig.uart, rig.fds[0], options);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rig.clock.skip_to_next_event());
  EXPECT_EQ(rig.receive(), "");
  rig.uart.write(Uart::kIer * 4, 4, Uart::kIerRxData);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rig.clock.skip_to_next_event());
  EXPECT_EQ(rig.receive(), "");
  rig.uart.write(Uart::kIirFcr * 4, 4, Uart::kFcrEnable);
  std::string got;
  while (got.size() < 3 && rig.clock.skip_to_next_event()) got += rig.receive();
  EXPECT_EQ(got, "ls\n");
  // Closed again (IER cleared at the last close): later bytes wait anew.
  rig.uart.write(Uart::kIer * 4, 4, 0);
  rig.type("x");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rig.clock.skip_to_next_event());
  EXPECT_EQ(rig.receive(), "");
}

// A USB command in piped input runs where it stands in the stream: only
// once the bytes before it are in the receiver, and before those after it.
TEST(DevicesHostInput, PipedUsbCommandRunsInItsPlaceInTheStream) {
  HostInputRig rig;
  rig.uart.write(Uart::kIirFcr * 4, 4, Uart::kFcrEnable);
  std::string log;
  HostInputOptions options = input_options(1000, false, nullptr);
  options.usb_list = [&] { log += "[list]"; };
  options.usb_toggle = [&](int n) { log += "[toggle " + std::to_string(n) + "]"; };
  rig.type("cp\n\x01u1rm\n");
  HostInput input(rig.clock, rig.uart, rig.fds[0], options);
  rig.hang_up();
  while (rig.clock.skip_to_next_event()) log += rig.receive();
  log += rig.receive();
  EXPECT_EQ(log, "cp\n[list][toggle 1]rm\n");
}

}  // namespace
}  // namespace sim
