#include "scheduler.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

thread_local int Scheduler::thread_cpu_ = -1;

Scheduler::Scheduler(Cpu (&cpus)[kCpus], Clock& clock, uint64_t seed, bool parallel)
    : cpus_(cpus), clock_(clock), rng_(seed ? seed : 1), parallel_(parallel) {
  left_in_quantum_ = next_quantum();
}

Scheduler::~Scheduler() {
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

int Scheduler::current() const { return parallel_ && thread_cpu_ >= 0 ? thread_cpu_ : current_; }

// The length of a CPU's turn varies with the seed, so that tests with
// different seeds see different interleavings, each reproducible.
uint32_t Scheduler::next_quantum() {
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 7;
  rng_ ^= rng_ << 17;
  return 50 + static_cast<uint32_t>(rng_ % 100);
}

bool Scheduler::runnable(int cpu) const {
  return cpus_[cpu].state == CpuState::kRunning && cpus_[cpu].context != nullptr;
}

void Scheduler::checkpoint(bool waiting_masked) {
  int at = current();
  if (at >= 0 && waits_masked_[at].load(std::memory_order_relaxed) != waiting_masked)
    waits_masked_[at].store(waiting_masked, std::memory_order_relaxed);
  if (parallel_) {
    // A CPU's check points are spent in batches: each spend may move the
    // board's time, which both threads read.
    thread_local uint64_t unspent = 0;
    unspent += kCheckpointCycles;
    if (unspent >= kSpendBatch) {
      clock_.spend(unspent);
      unspent = 0;
    }
    clock_.run_due_events();
    int self = current();
    if (self < 0) return;
    if (thread_cpu_ >= 0) {
      count_idle_checkpoint(self);
      let_pacer_go(self);
      pace(self);
    }
    if (ending_.load(std::memory_order_acquire)) leave();
    if (stop_requested_[self].load(std::memory_order_acquire)) stop_current();
    return;
  }
  clock_.spend(kCheckpointCycles);
  clock_.run_due_events();
  if (--left_in_quantum_ > 0) return;
  left_in_quantum_ = next_quantum();
  if (runnable(other())) switch_to(other());
}

void Scheduler::wait() {
  if (parallel_) return wait_parallel();
  Cpu& self = cpus_[current_];
  self.state = CpuState::kWaiting;
  while (self.state == CpuState::kWaiting) {
    if (runnable(other())) {
      switch_to(other());
    } else if (!clock_.skip_to_next_event()) {
      break;  // nothing can ever wake this CPU; let it spin on
    }
  }
  self.state = CpuState::kRunning;
}

void Scheduler::switch_to(int cpu) {
  if (cpu == current_) return;
  int from = current_;
  current_ = cpu;
  ++switches_;
  Context::switch_to(*cpus_[from].context, *cpus_[cpu].context);
  // Whoever switched back to this CPU set current_ to it already.
}

void Scheduler::stop_current() {
  int me = current();
  Cpu& self = cpus_[me];
  Context* own = self.context;
  if (parallel_) {
    if (cpus_[1 - me].state == CpuState::kDormant) {
      std::fprintf(stderr, "sim: CPU %d stopped with no other CPU to run\n", me);
      std::abort();
    }
    // The CPU is in reset only once its thread has left the stack, which
    // whoever waits for the reset may then reuse (thread_main).
    stopping_[me] = true;
    Context::switch_to(*own, host_[me], /*abandon=*/true);
    std::abort();
  }
  Context* next = cpus_[other()].context;
  if (!own || !next) {
    std::fprintf(stderr, "sim: CPU %d stopped with no other CPU to run\n", current_);
    std::abort();
  }
  self.state = CpuState::kDormant;
  self.context = nullptr;
  current_ = other();
  ++switches_;
  Context::switch_to(*own, *next, /*abandon=*/true);
  std::abort();  // a stopped CPU's stack is never resumed
}

}  // namespace sim
