#include "host_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace sim {

bool HostKeys::add(std::string_view bytes) {
  for (char c : bytes) {
    auto byte = static_cast<uint8_t>(c);
    if (after_usb_) {
      after_usb_ = false;
      if (byte >= '1' && byte <= '9') queue_.push_back(usb_toggle(byte - '0'));
      continue;
    }
    if (!after_escape_) {
      if (byte == kEscape)
        after_escape_ = true;
      else
        queue_.push_back(byte);
      continue;
    }
    after_escape_ = false;
    if (byte == 'u' || byte == 'U') {
      queue_.push_back(kUsbList);
      after_usb_ = true;
      continue;
    }
    if (!escapes_) {
      queue_.push_back(kEscape);
      queue_.push_back(byte);
      continue;
    }
    switch (byte) {
      case 'x':
      case 'X':
        return true;
      case 'b':
      case 'B':
        queue_.push_back(kBreak);
        break;
      case kEscape:
        queue_.push_back(kEscape);
        break;
      default:
        queue_.push_back(kEscape);
        queue_.push_back(byte);
    }
  }
  return false;
}

void HostKeys::end() {
  if (after_escape_) queue_.push_back(kEscape);
  after_escape_ = after_usb_ = false;
}

int HostKeys::take() {
  int key = queue_.front();
  queue_.pop_front();
  return key;
}

uint64_t character_cycles(const Clock& clock, const Uart& uart) {
  // Before the kernel sets a rate, the line runs at the console's usual one.
  uint32_t baud = uart.baud() ? uart.baud() : 115200;
  uint64_t cycles = clock.hz() * 10 / baud;
  return cycles ? cycles : 1;
}

HostInput::HostInput(Clock& clock, Uart& uart, int fd, HostInputOptions options)
    : clock_(clock), uart_(uart), fd_(fd), options_(std::move(options)), keys_(options_.escapes) {
  step();
}

// Reads what is ready without blocking.
HostInput::Read HostInput::read_ready() {
  char buf[256];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Read::kEnd;
    if (ready == 0) return Read::kNothing;
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Read::kEnd;
    return keys_.add(std::string_view(buf, static_cast<size_t>(n))) ? Read::kQuit : Read::kSome;
  }
}

void HostInput::run_command(int key) {
  if (key == HostKeys::kUsbList) {
    if (options_.usb_list) options_.usb_list();
  } else if (int n = HostKeys::usb_device(key)) {
    if (options_.usb_toggle) options_.usb_toggle(n);
  }
}

// One step: run the board's commands that come next, deliver a byte when
// one waits and the receiver takes it, or poll for more when none waits;
// then schedule the next step.
void HostInput::step() {
  if (keys_.empty() && open_) {
    switch (read_ready()) {
      case Read::kQuit:
        if (options_.quit) options_.quit();
        return;
      case Read::kEnd:
        keys_.end();
        open_ = false;
        break;
      case Read::kNothing:
      case Read::kSome:
        break;
    }
  }
  while (!keys_.empty() && HostKeys::board_command(keys_.front())) run_command(keys_.take());
  if (keys_.empty()) {
    if (!open_) return;
    clock_.at(clock_.cycles() + options_.poll_period, [this] { step(); });
    return;
  }
  if (options_.hold_until_receiver_on && !uart_.receiver_on()) {
    clock_.at(clock_.cycles() + options_.poll_period, [this] { step(); });
    return;
  }
  if (uart_.receiver_has_room()) {
    int key = keys_.take();
    if (key == HostKeys::kBreak) {
      uart_.receive_break();
    } else {
      char byte = static_cast<char>(key);
      uart_.feed(std::string_view(&byte, 1));
    }
  }
  clock_.at(clock_.cycles() + character_cycles(clock_, uart_), [this] { step(); });
}

}  // namespace sim
