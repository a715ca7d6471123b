// Runs the two simulated CPUs on one host thread.
//
// Each CPU is a native context. The running one keeps the host thread until
// it reaches a check point; there the board delivers due events and, every
// quantum check points, hands the thread to the other CPU if it can run.
// The interleaving depends only on the seed and the check points, so a run
// is reproducible.
#pragma once

#include <cstdint>

#include "clock.h"
#include "cpu.h"

namespace sim {

class Scheduler {
 public:
  static constexpr int kCpus = 2;
  static constexpr uint64_t kCheckpointCycles = 20;

  Scheduler(Cpu (&cpus)[kCpus], Clock& clock, uint64_t seed);

  int current() const { return current_; }
  void set_current(int cpu) { current_ = cpu; }

  // A check point on the current CPU.
  void checkpoint();

  // WAIT on the current CPU: gives the thread to the other CPU if it can
  // run, else moves time to the next event. Returns when this CPU runs again.
  void wait();

  // Hands the host thread to another CPU's context now.
  void switch_to(int cpu);

  // The current CPU stops for good and goes back to reset (dormant, with no
  // context): the host thread goes to the other CPU, and the stopped CPU's
  // stack is abandoned.
  [[noreturn]] void stop_current();

  // Hand-overs of the host thread from one CPU to the other so far.
  uint64_t switches() const { return switches_; }

 private:
  bool runnable(int cpu) const;
  int other() const { return 1 - current_; }
  uint32_t next_quantum();

  Cpu (&cpus_)[kCpus];
  Clock& clock_;
  int current_ = 0;
  uint64_t rng_;
  uint32_t left_in_quantum_;
  uint64_t switches_ = 0;
};

}  // namespace sim
