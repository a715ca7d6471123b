#include "devices/host_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace sim {
namespace {

TEST(DevicesHostInput, BytesReachTheReceiverAtPollsUntilEndOfFile) {
  Clock clock(405000000, Clock::Mode::kVirtual);
  InterruptController intc(nullptr);
  Uart uart(0x10400B00, "uart 0", IrqLine(intc, 22));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto receive = [&] {
    std::string got;
    while (uart.read(Uart::kLsr * 4, 4) & Uart::kLsrDataReady) got.push_back(static_cast<char>(uart.read(0, 4)));
    return got;
  };

  feed_uart_from(clock, uart, fds[0], 1000);
  ASSERT_EQ(write(fds[1], "ls\n", 3), 3);
  EXPECT_EQ(receive(), "");  // not polled yet
  ASSERT_TRUE(clock.skip_to_next_event());
  EXPECT_EQ(clock.cycles(), 1000u);
  EXPECT_EQ(receive(), "ls\n");

  close(fds[1]);
  ASSERT_TRUE(clock.skip_to_next_event());  // sees end of file and stops polling
  EXPECT_FALSE(clock.skip_to_next_event());
  close(fds[0]);
}

}  // namespace
}  // namespace sim
