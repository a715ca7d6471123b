#include "host_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace sim {

namespace {

// Reads what is ready without blocking. Returns false at end of file or on
// an error, after which the descriptor is left alone.
bool drain_ready(Uart& uart, int fd) {
  char buf[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) return true;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    uart.feed(std::string_view(buf, static_cast<size_t>(n)));
  }
}

}  // namespace

void feed_uart_from(Clock& clock, Uart& uart, int fd, uint64_t period) {
  if (!drain_ready(uart, fd)) return;
  clock.at(clock.cycles() + period, [&clock, &uart, fd, period] { feed_uart_from(clock, uart, fd, period); });
}

}  // namespace sim
