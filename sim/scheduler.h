// Runs the two simulated CPUs.
//
// Deterministic mode (the default): both CPUs on one host thread. Each CPU
// is a native context; the running one keeps the host thread until it
// reaches a check point; there the board delivers due events and, every
// quantum check points, hands the thread to the other CPU if it can run.
// The interleaving depends only on the seed and the check points, so a run
// is reproducible.
//
// Parallel mode: each CPU on a host thread of its own, truly concurrent.
// A check point there only spends time, runs due events and looks for
// requests to stop; WAIT blocks the thread until an interrupt is pending
// for its CPU (or, when every CPU waits, moves time to the next event).
// In virtual time each CPU spends into its own count (see Clock), and a CPU
// that gets more than kPaceBound cycles ahead of the other, while the other
// runs, waits at its check point for the other to come up: the two CPUs
// keep the same pace as on the board, whichever host thread is slower.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "clock.h"
#include "cpu.h"
#include "device_lock.h"

namespace sim {

class Scheduler {
 public:
  static constexpr int kCpus = 2;
  static constexpr uint64_t kCheckpointCycles = 20;
  // Parallel mode: the cycles of check points a CPU spends at once.
  static constexpr uint64_t kSpendBatch = 1000;
  // Parallel mode, virtual time: how far one CPU's work count may run ahead
  // of the other's (100 us at the board's 405 MHz). Well under a timer
  // tick, so that time seen by one CPU never runs far beyond its own work;
  // many interpreter slices, so that the threads seldom wait for each other.
  static constexpr uint64_t kPaceBound = 40500;

  Scheduler(Cpu (&cpus)[kCpus], Clock& clock, uint64_t seed, bool parallel = false);
  ~Scheduler();

  bool parallel() const { return parallel_; }

  // The CPU whose code runs on the calling host thread (parallel mode), or
  // the one that has the thread (deterministic mode).
  int current() const;
  void set_current(int cpu) { current_ = cpu; }

  // A check point on the current CPU. waiting_masked: the CPU is in WAIT
  // with its interrupts masked (see other_waits_masked).
  void checkpoint(bool waiting_masked = false);

  // Whether the other CPU's last check point was a WAIT with its interrupts
  // masked (a CPU stopped for good, as after a panic): until something
  // restarts it, its turns only wait again, and a long delay on this CPU
  // need not end a slice for them.
  bool other_waits_masked() const {
    int self = current();
    return self >= 0 && waits_masked_[1 - self].load(std::memory_order_relaxed);
  }

  // WAIT on the current CPU: gives the thread to the other CPU if it can
  // run, else moves time to the next event. Returns when this CPU runs again.
  void wait();

  // Hands the host thread to another CPU's context now (deterministic mode).
  void switch_to(int cpu);

  // The current CPU stops for good and goes back to reset (dormant, with no
  // context): the host thread goes to the other CPU (or, in parallel mode,
  // waits until this CPU is started again), and the stopped CPU's stack is
  // abandoned.
  [[noreturn]] void stop_current();

  // Hand-overs of the host thread from one CPU to the other so far.
  uint64_t switches() const { return switches_; }

  // ---- Parallel mode -------------------------------------------------------

  // Runs the CPUs on their threads until end() is called; each thread runs
  // its CPU's context whenever the CPU is out of reset with a context.
  void run_parallel(DeviceLock& devices);
  // Starts a dormant CPU on ctx (both modes); in parallel mode its thread
  // takes it up.
  void start(int cpu, Context* ctx);
  // Stops another CPU at its next check point and returns once it has
  // (the thread-control register's reset).
  void hold_in_reset(int cpu);
  // An interrupt of cpu was raised from outside: a CPU in WAIT looks again.
  void wake(int cpu);
  // The run ends: every CPU leaves at its next check point, the calling one
  // at once (if it is a CPU). Only the first status counts.
  void end(int status);
  int end_status() const { return end_status_; }

 private:
  bool runnable(int cpu) const;
  int other() const { return 1 - current_; }
  uint32_t next_quantum();

  void thread_main(int cpu);
  void wait_parallel();
  [[noreturn]] void leave();
  bool others_idle(int cpu) const;
  void pace(int self);
  void let_pacer_go(int self);
  void set_pacing(int cpu, bool on);
  void idle_in_wait(int self);
  void count_idle_checkpoint(int self);

  static_assert(Clock::kLanes == kCpus);

  Cpu (&cpus_)[kCpus];
  Clock& clock_;
  int current_ = 0;
  uint64_t rng_;
  uint32_t left_in_quantum_;
  uint64_t switches_ = 0;

  bool parallel_;
  DeviceLock* devices_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_[kCpus] = {};
  // A waiting CPU that moves time on to the next event and runs it (unlocked)
  // counts as busy meanwhile: the other must not move time on as well.
  bool skipping_[kCpus] = {};
  bool on_thread_[kCpus] = {};
  bool stopping_[kCpus] = {};  // written by the CPU's own thread only
  std::atomic<bool> stop_requested_[kCpus] = {};
  // Whether a CPU's work count holds the other back (it runs on its thread,
  // neither waiting nor holding the other in reset); set under mutex_.
  std::atomic<bool> pacing_[kCpus] = {};
  // A CPU waits at its check point for the other to come up.
  std::atomic<bool> pace_waiting_[kCpus] = {};
  // Check points left of an idling WAIT's (idle_in_wait); its CPU's only.
  int idle_checkpoints_[kCpus] = {};
  std::atomic<bool> ending_{false};
  // Per CPU: its last check point was a WAIT with interrupts masked. Written
  // by the CPU's own thread, read by the other's.
  std::atomic<bool> waits_masked_[kCpus] = {};
  int end_status_ = 0;
  Context host_[kCpus];  // each thread's own context
  // The CPU a host thread runs in parallel mode; -1 on other threads.
  static thread_local int thread_cpu_;
  std::thread threads_[kCpus];
};

}  // namespace sim
