// Carries bytes from a host file descriptor (the board program's standard
// input) into a UART's receiver. The descriptor is polled on the board's
// clock, so input arrives at check points like every other event and the
// run stays on one host thread. Polling stops at end of file.
#pragma once

#include <cstdint>

#include "clock.h"
#include "uart.h"

namespace sim {

// Polls fd every period cycles of board time, starting now.
void feed_uart_from(Clock& clock, Uart& uart, int fd, uint64_t period);

}  // namespace sim
