// The board's time base, counted in CPU cycles.
//
// In virtual mode (tests) time advances only by what the CPUs do: a fixed
// cost per check point and per interpreted instruction, and a jump to the
// next event when every CPU waits; runs are reproducible. In host mode (the
// board program) it follows the host's monotonic clock.
//
// When the CPUs run on host threads of their own (parallel mode), each CPU
// spends into a count of its own (its lane), and the board's time is the
// furthest any lane has come. A CPU thus sees time move by its own work plus
// at most the lead the other CPU may take (the scheduler holds a CPU that
// runs ahead of the other by more than a bound), however slowly its own host
// thread runs: interrupt handlers take as long as their own work, not as long
// as the other CPU's work meanwhile. Both CPUs spending into one count
// instead made one CPU's interrupt handler see time run by the other's work,
// and both threads wrote one cache line. The event queue is reached from
// both threads, and each event runs under the device lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <vector>

#include "device_lock.h"

namespace sim {

class Clock {
 public:
  enum class Mode { kVirtual, kHost };

  Clock(uint64_t cpu_hz, Mode mode);

  Mode mode() const { return mode_; }
  uint64_t hz() const { return hz_; }
  uint64_t cycles();
  uint64_t nanoseconds() { return cycles() * 1000000000ull / hz_; }

  static constexpr int kLanes = 2;

  // Spends cycles of CPU work (virtual mode; host time moves by itself).
  void spend(uint64_t n) {
    if (!shared_) virtual_cycles_.store(virtual_cycles_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    else if (lane_ >= 0) spend_on_lane(n);
    else virtual_cycles_.fetch_add(n, std::memory_order_relaxed);
  }

  // Parallel mode: the calling host thread runs cpu and spends into its lane.
  static void join_lane(int cpu) { lane_ = cpu; }
  // The work count of cpu's lane.
  uint64_t lane(int cpu) const { return lanes_[cpu].cycles.load(std::memory_order_relaxed); }
  // The calling thread's CPU comes back from idling or reset: its lane moves
  // up to the board's time, which went on without it.
  void catch_up_lane();

  // Both CPUs spend and run events from their own threads from now on;
  // events run under lock.
  void share(DeviceLock* lock) {
    shared_ = true;
    lock_ = lock;
  }

  // Runs the events that are due; returns how many ran.
  int run_due_events();
  // Moves time to the next event (virtual mode) and runs it. Returns false
  // when there is none.
  bool skip_to_next_event();

  void at(uint64_t cycle, std::function<void()> fn);
  // The cycle of the earliest pending event, or UINT64_MAX.
  uint64_t next_event() const { return next_due_.load(std::memory_order_relaxed); }

 private:
  struct Event {
    uint64_t cycle;
    uint64_t order;
    std::function<void()> fn;
    bool operator>(const Event& o) const { return cycle != o.cycle ? cycle > o.cycle : order > o.order; }
  };

  // Takes the earliest event if it is due at now.
  bool pop_due(uint64_t now, std::function<void()>& fn);
  void note_next_due() {
    next_due_.store(events_.empty() ? UINT64_MAX : events_.top().cycle, std::memory_order_relaxed);
  }

  void spend_on_lane(uint64_t n);

  // Each on a cache line of its own: written by its CPU's thread only.
  struct alignas(64) Lane {
    std::atomic<uint64_t> cycles{0};
  };

  Mode mode_;
  uint64_t hz_;
  bool shared_ = false;
  DeviceLock* lock_ = nullptr;
  // The board's time in virtual mode; in parallel mode the furthest lane.
  alignas(64) std::atomic<uint64_t> virtual_cycles_{0};
  Lane lanes_[kLanes];
  static thread_local int lane_;  // -1 on threads that run no CPU
  uint64_t host_start_ns_ = 0;
  uint64_t next_order_ = 0;
  std::atomic<uint64_t> next_due_{UINT64_MAX};
  std::mutex events_mutex_;
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
};

}  // namespace sim
