#include "clock.h"

#include <time.h>

namespace sim {

namespace {

uint64_t host_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Moves the board's time up to at least t.
void advance_to(std::atomic<uint64_t>& time, uint64_t t) {
  uint64_t now = time.load(std::memory_order_relaxed);
  while (t > now && !time.compare_exchange_weak(now, t, std::memory_order_relaxed)) {
  }
}

}  // namespace

thread_local int Clock::lane_ = -1;

void Clock::spend_on_lane(uint64_t n) {
  std::atomic<uint64_t>& own = lanes_[lane_].cycles;
  uint64_t mine = own.load(std::memory_order_relaxed) + n;
  own.store(mine, std::memory_order_relaxed);
  advance_to(virtual_cycles_, mine);
}

void Clock::catch_up_lane() {
  if (lane_ < 0) return;
  std::atomic<uint64_t>& own = lanes_[lane_].cycles;
  uint64_t board = virtual_cycles_.load(std::memory_order_relaxed);
  if (own.load(std::memory_order_relaxed) < board) own.store(board, std::memory_order_relaxed);
}

Clock::Clock(uint64_t cpu_hz, Mode mode) : mode_(mode), hz_(cpu_hz), host_start_ns_(host_ns()) {}

uint64_t Clock::cycles() {
  if (mode_ == Mode::kVirtual) return virtual_cycles_.load(std::memory_order_relaxed);
  unsigned __int128 ns = host_ns() - host_start_ns_;
  return static_cast<uint64_t>(ns * hz_ / 1000000000ull);
}

void Clock::at(uint64_t cycle, std::function<void()> fn) {
  std::lock_guard<std::mutex> hold(events_mutex_);
  events_.push(Event{cycle, next_order_++, std::move(fn)});
  note_next_due();
}

bool Clock::pop_due(uint64_t now, std::function<void()>& fn) {
  std::lock_guard<std::mutex> hold(events_mutex_);
  if (events_.empty() || events_.top().cycle > now) return false;
  fn = std::move(const_cast<Event&>(events_.top()).fn);
  events_.pop();
  note_next_due();
  return true;
}

int Clock::run_due_events() {
  int ran = 0;
  std::function<void()> fn;
  // The queue is unlocked while an event runs: events schedule others.
  while (next_event() <= cycles() && pop_due(cycles(), fn)) {
    DeviceGuard hold(lock_);
    fn();
    ++ran;
  }
  return ran;
}

bool Clock::skip_to_next_event() {
  uint64_t due = next_event();
  if (due == UINT64_MAX) return false;
  if (mode_ == Mode::kVirtual) advance_to(virtual_cycles_, due);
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
