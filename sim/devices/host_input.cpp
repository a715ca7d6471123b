#include "host_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace sim {

bool HostKeys::add(std::string_view bytes) {
  for (char c : bytes) {
    auto byte = static_cast<uint8_t>(c);
    if (!escapes_) {
      queue_.push_back(byte);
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

namespace {

struct Feed {
  Clock& clock;
  Uart& uart;
  int fd;
  HostInputOptions options;
  HostKeys keys;
  bool open = true;
};

enum class Read { kNothing, kSome, kEnd, kQuit };

// Reads what is ready without blocking.
Read read_ready(Feed& f) {
  char buf[256];
  for (;;) {
    pollfd p{f.fd, POLLIN, 0};
    int ready = poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Read::kEnd;
    if (ready == 0) return Read::kNothing;
    ssize_t n = read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Read::kEnd;
    return f.keys.add(std::string_view(buf, static_cast<size_t>(n))) ? Read::kQuit : Read::kSome;
  }
}

// One step: deliver a byte when one waits and the receiver has room, or
// poll for more when none waits; then schedule the next step.
void step(const std::shared_ptr<Feed>& f) {
  if (f->keys.empty() && f->open) {
    switch (read_ready(*f)) {
      case Read::kQuit:
        if (f->options.quit) f->options.quit();
        return;
      case Read::kEnd:
        f->open = false;
        break;
      case Read::kNothing:
      case Read::kSome:
        break;
    }
  }
  if (f->keys.empty()) {
    if (!f->open) return;
    f->clock.at(f->clock.cycles() + f->options.poll_period, [f] { step(f); });
    return;
  }
  if (f->uart.receiver_has_room()) {
    int key = f->keys.take();
    if (key == HostKeys::kBreak) {
      f->uart.receive_break();
    } else {
      char byte = static_cast<char>(key);
      f->uart.feed(std::string_view(&byte, 1));
    }
  }
  f->clock.at(f->clock.cycles() + character_cycles(f->clock, f->uart), [f] { step(f); });
}

}  // namespace

void feed_uart_from(Clock& clock, Uart& uart, int fd, HostInputOptions options) {
  bool escapes = options.escapes;
  auto f = std::make_shared<Feed>(Feed{clock, uart, fd, std::move(options), HostKeys(escapes)});
  step(f);
}

}  // namespace sim
