// The board's time base, counted in CPU cycles.
//
// In virtual mode (tests) time advances only by what the CPUs do: a fixed
// cost per check point and per interpreted instruction, and a jump to the
// next event when every CPU waits; runs are reproducible. In host mode (the
// board program) it follows the host's monotonic clock.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

namespace sim {

class Clock {
 public:
  enum class Mode { kVirtual, kHost };

  Clock(uint64_t cpu_hz, Mode mode);

  Mode mode() const { return mode_; }
  uint64_t hz() const { return hz_; }
  uint64_t cycles();
  uint64_t nanoseconds() { return cycles() * 1000000000ull / hz_; }

  // Spends cycles of CPU work (virtual mode; host time moves by itself).
  void spend(uint64_t n) { virtual_cycles_ += n; }

  // Runs the events that are due; returns how many ran.
  int run_due_events();
  // Moves time to the next event (virtual mode) and runs it. Returns false
  // when there is none.
  bool skip_to_next_event();

  void at(uint64_t cycle, std::function<void()> fn);
  // The cycle of the earliest pending event, or UINT64_MAX.
  uint64_t next_event() const { return events_.empty() ? UINT64_MAX : events_.top().cycle; }

 private:
  struct Event {
    uint64_t cycle;
    uint64_t order;
    std::function<void()> fn;
    bool operator>(const Event& o) const { return cycle != o.cycle ? cycle > o.cycle : order > o.order; }
  };

  Mode mode_;
  uint64_t hz_;
  uint64_t virtual_cycles_ = 0;
  uint64_t host_start_ns_ = 0;
  uint64_t next_order_ = 0;
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
};

}  // namespace sim
