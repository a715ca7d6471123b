// Carries bytes from a host file descriptor (the board program's standard
// input) into a UART's receiver. The descriptor is polled on the board's
// clock, so input arrives at check points like every other event and the
// run stays on one host thread. Bytes go into the receiver at the line's
// pace: one per character time (ten bits at the UART's bit rate), and only
// while the receive FIFO has room, so a script piped in is never faster
// than a person typing on a real line and nothing is overrun. Polling stops
// at end of file, once every byte read has been delivered.
//
// Piped input may also be held until the kernel has the receiver on (see
// hold_until_receiver_on): a script can then start at once, where bytes
// sent to a port nobody has opened would be cleared with its FIFO at open.
// Typed input is not held: a person sees the prompt first, and keys
// pressed before it are lost as they are on the hardware.
//
// From a terminal, Ctrl-A starts a command for the board rather than a
// byte for the UART: Ctrl-A X quits, Ctrl-A B sends a break, Ctrl-A U lists
// the board's USB devices and the digit typed next (1-9) plugs or pulls
// that one (any other key just closes the list), Ctrl-A Ctrl-A sends one
// Ctrl-A. Any other key after Ctrl-A goes to the UART with it. Piped input
// knows Ctrl-A U alone, so that a scripted session can pull a stick at a
// point of its own; it runs in its place in the stream, after the bytes
// before it have gone into the receiver. Its other Ctrl-A bytes go to the
// UART as they are (the script ends by ending its input).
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
  std::function<void()> usb_list;       // Ctrl-A U
  std::function<void(int)> usb_toggle;  // the digit after it
  // Bytes wait while the receiver is off (Uart::receiver_on).
  bool hold_until_receiver_on = false;
};

// What the host sends: bytes and breaks, in order.
class HostKeys {
 public:
  static constexpr uint8_t kEscape = 0x01;  // Ctrl-A
  static constexpr int kBreak = -1;
  static constexpr int kUsbList = -2;
  // Toggling USB device n (1-9) is the key usb_toggle(n).
  static constexpr int usb_toggle(int n) { return -10 - n; }
  static constexpr int usb_device(int key) { return key <= -11 && key >= -19 ? -10 - key : 0; }
  // Whether a key is for the board rather than the UART.
  static constexpr bool board_command(int key) { return key == kUsbList || usb_device(key) != 0; }

  explicit HostKeys(bool escapes) : escapes_(escapes) {}
  // Adds what was read; returns true when it held the quit command (what
  // came before it is kept, what follows is dropped).
  bool add(std::string_view bytes);
  // The input ended: a Ctrl-A left waiting for its second key goes out as
  // the byte it is.
  void end();
  bool empty() const { return queue_.empty(); }
  int front() const { return queue_.front(); }
  // The next byte (0-255), kBreak, or a board command.
  int take();

 private:
  bool escapes_;
  bool after_escape_ = false;
  bool after_usb_ = false;  // the next key picks a USB device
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
  void run_command(int key);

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
