#include "clock.h"

#include <time.h>

namespace sim {

namespace {

uint64_t host_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

Clock::Clock(uint64_t cpu_hz, Mode mode) : mode_(mode), hz_(cpu_hz), host_start_ns_(host_ns()) {}

uint64_t Clock::cycles() {
  if (mode_ == Mode::kVirtual) return virtual_cycles_;
  unsigned __int128 ns = host_ns() - host_start_ns_;
  return static_cast<uint64_t>(ns * hz_ / 1000000000ull);
}

void Clock::at(uint64_t cycle, std::function<void()> fn) {
  events_.push(Event{cycle, next_order_++, std::move(fn)});
}

int Clock::run_due_events() {
  int ran = 0;
  while (!events_.empty() && events_.top().cycle <= cycles()) {
    auto fn = events_.top().fn;
    events_.pop();
    fn();
    ++ran;
  }
  return ran;
}

bool Clock::skip_to_next_event() {
  if (events_.empty()) return false;
  uint64_t due = events_.top().cycle;
  if (mode_ == Mode::kVirtual && due > virtual_cycles_) virtual_cycles_ = due;
  if (mode_ == Mode::kHost) {
    uint64_t now = cycles();
    if (due > now) {
      uint64_t wait_ns = (due - now) * 1000000000ull / hz_;
      timespec ts{static_cast<time_t>(wait_ns / 1000000000ull), static_cast<long>(wait_ns % 1000000000ull)};
      nanosleep(&ts, nullptr);
    }
  }
  run_due_events();
  return true;
}

}  // namespace sim
