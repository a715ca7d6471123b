// Carries bytes from a host file descriptor (the board program's standard
// input) into a UART's receiver. The descriptor is polled on the board's
// clock, so input arrives at check points like every other event and the
// run stays on one host thread. Bytes go into the receiver at the line's
// pace: one per character time (ten bits at the UART's bit rate), and only
// while the receive FIFO has room, so a script piped in is never faster
// than a person typing on a real line and nothing is overrun. Polling stops
// at end of file, once every byte read has been delivered.
//
// From a terminal, Ctrl-A starts a command for the board rather than a
// byte for the UART: Ctrl-A X quits, Ctrl-A B sends a break, Ctrl-A Ctrl-A
// sends one Ctrl-A. Any other key after Ctrl-A goes to the UART with it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string_view>

#include "clock.h"
#include "uart.h"

namespace sim {

struct HostInputOptions {
  uint64_t poll_period = 0;   // cycles between polls while nothing waits
  bool escapes = false;       // the Ctrl-A commands (input from a terminal)
  std::function<void()> quit;  // Ctrl-A X
};

// What the host sends: bytes and breaks, in order.
class HostKeys {
 public:
  static constexpr uint8_t kEscape = 0x01;  // Ctrl-A
  static constexpr int kBreak = -1;

  explicit HostKeys(bool escapes) : escapes_(escapes) {}
  // Adds what was read; returns true when it held the quit command (what
  // came before it is kept, what follows is dropped).
  bool add(std::string_view bytes);
  bool empty() const { return queue_.empty(); }
  // The next byte (0-255) or kBreak.
  int take();

 private:
  bool escapes_;
  bool after_escape_ = false;
  std::deque<int> queue_;
};

// Polls fd every options.poll_period cycles of board time, starting at
// construction, for as long as it lives. The clock's events refer to it:
// it must not be destroyed while the clock still runs them (the board
// program ends its run, by a restart or Ctrl-A X, without unwinding them).
class HostInput {
 public:
  HostInput(Clock& clock, Uart& uart, int fd, HostInputOptions options);
  HostInput(const HostInput&) = delete;
  HostInput& operator=(const HostInput&) = delete;

 private:
  enum class Read { kNothing, kSome, kEnd, kQuit };
  Read read_ready();
  void step();

  Clock& clock_;
  Uart& uart_;
  int fd_;
  HostInputOptions options_;
  HostKeys keys_;
  bool open_ = true;
};

// Cycles of one character (start, eight data and stop bits) on the line.
uint64_t character_cycles(const Clock& clock, const Uart& uart);

}  // namespace sim
