// The parallel mode of the scheduler: one host thread per CPU.
#include <cstdio>
#include <cstdlib>

#include "cp0.h"
#include "scheduler.h"

namespace sim {

void Scheduler::start(int cpu, Context* ctx) {
  if (!parallel_) {
    cpus_[cpu].context = ctx;
    cpus_[cpu].state = CpuState::kRunning;
    return;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  cpus_[cpu].context = ctx;
  cpus_[cpu].state = CpuState::kRunning;
  changed_.notify_all();
}

void Scheduler::run_parallel(DeviceLock& devices) {
  devices_ = &devices;
  for (int i = 0; i < kCpus; ++i) threads_[i] = std::thread([this, i] { thread_main(i); });
  {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return ending_.load(); });
  }
  for (std::thread& t : threads_) t.join();
}

// A CPU's thread: runs the CPU's context while it is out of reset, and
// waits for it to be started again when it stops.
void Scheduler::thread_main(int cpu) {
  thread_cpu_ = cpu;
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    changed_.wait(hold, [this, cpu] {
      return ending_.load() || (cpus_[cpu].state != CpuState::kDormant && cpus_[cpu].context && !on_thread_[cpu]);
    });
    if (ending_.load()) break;
    on_thread_[cpu] = true;
    Context* ctx = cpus_[cpu].context;
    hold.unlock();
    // Back here when the CPU stops or the run ends.
    Context::switch_to(host_[cpu], *ctx);
    hold.lock();
    on_thread_[cpu] = false;
    if (stopping_[cpu]) {
      stopping_[cpu] = false;
      cpus_[cpu].state = CpuState::kDormant;
      cpus_[cpu].context = nullptr;
      stop_requested_[cpu].store(false, std::memory_order_release);
    }
    changed_.notify_all();
  }
}

void Scheduler::leave() {
  int me = current();
  if (devices_) devices_->release_all();
  Context::switch_to(*cpus_[me].context, host_[me], /*abandon=*/true);
  std::abort();
}

void Scheduler::end(int status) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!ending_.load()) end_status_ = status;
    ending_.store(true, std::memory_order_release);
    changed_.notify_all();
  }
  if (thread_cpu_ >= 0) leave();
}

void Scheduler::wake(int cpu) {
  if (!parallel_) {
    // An interpreted WAIT (full-system mode) ends once a line it lets
    // through is pending; the CPU then gets its turns again.
    if (cpus_[cpu].state == CpuState::kWaiting && cp0_pending_interrupts(cpus_[cpu]))
      cpus_[cpu].state = CpuState::kRunning;
    return;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  // A CPU that is not waiting looks at its lines before it waits again.
  if (!waiting_[cpu]) return;
  waiting_[cpu] = false;
  changed_.notify_all();
}

void Scheduler::hold_in_reset(int cpu) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (cpus_[cpu].state == CpuState::kDormant) return;
  stop_requested_[cpu].store(true, std::memory_order_release);
  waiting_[cpu] = false;
  changed_.notify_all();
  changed_.wait(hold, [this, cpu] { return cpus_[cpu].state == CpuState::kDormant || ending_.load(); });
}

// Whether every CPU but cpu is in WAIT or in reset.
bool Scheduler::others_idle(int cpu) const {
  for (int i = 0; i < kCpus; ++i)
    if (i != cpu && cpus_[i].state != CpuState::kDormant && !waiting_[i]) return false;
  return true;
}

// WAIT: the thread sleeps until an interrupt that Status.IM lets through is
// pending (whether or not IE lets it in, as the core's WAIT does). When the
// other CPU waits too, nothing moves time on but the events: the last CPU
// to wait moves it to the next one (virtual time), or sleeps until it is
// due (host time).
void Scheduler::wait_parallel() {
  int me = current();
  Cpu& self = cpus_[me];
  if (cp0_pending_interrupts(self)) return;  // WAIT ends at once
  std::unique_lock<std::mutex> hold(mutex_);
  self.state = CpuState::kWaiting;
  waiting_[me] = true;
  for (;;) {
    if (ending_.load() || stop_requested_[me].load()) break;
    if (cp0_pending_interrupts(self)) break;
    if (!waiting_[me]) {  // woken: look again
      waiting_[me] = true;
      continue;
    }
    if (others_idle(me)) {
      hold.unlock();
      bool any = clock_.skip_to_next_event();
      hold.lock();
      if (!any) break;  // nothing can ever wake this CPU; let it spin on
      continue;
    }
    changed_.wait(hold);
  }
  waiting_[me] = false;
  self.state = CpuState::kRunning;
  hold.unlock();
  if (ending_.load()) leave();
  if (stop_requested_[me].load()) stop_current();
}

}  // namespace sim
