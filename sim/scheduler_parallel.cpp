// The parallel mode of the scheduler: one host thread per CPU.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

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
  Clock::join_lane(cpu);
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    changed_.wait(hold, [this, cpu] {
      return ending_.load() || (cpus_[cpu].state != CpuState::kDormant && cpus_[cpu].context && !on_thread_[cpu]);
    });
    if (ending_.load()) break;
    on_thread_[cpu] = true;
    clock_.catch_up_lane();
    set_pacing(cpu, true);
    Context* ctx = cpus_[cpu].context;
    hold.unlock();
    // Back here when the CPU stops or the run ends.
    Context::switch_to(host_[cpu], *ctx);
    hold.lock();
    on_thread_[cpu] = false;
    set_pacing(cpu, false);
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
  // Woken by a pending line, the CPU runs from now on: it holds the waker
  // to its pace from here, not only once its host thread is back, which a
  // busy host may take long to do while the waker runs on unheld (a test
  // spinning for the woken CPU's answer gave up before it came).
  if (cp0_pending_interrupts(cpus_[cpu])) pacing_[cpu].store(true, std::memory_order_relaxed);
  changed_.notify_all();
}

void Scheduler::hold_in_reset(int cpu) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (cpus_[cpu].state == CpuState::kDormant) return;
  stop_requested_[cpu].store(true, std::memory_order_release);
  waiting_[cpu] = false;
  // The caller's work stands still meanwhile: it holds no one back.
  int self = thread_cpu_;
  if (self >= 0) set_pacing(self, false);
  changed_.notify_all();
  changed_.wait(hold, [this, cpu] { return cpus_[cpu].state == CpuState::kDormant || ending_.load(); });
  if (self >= 0) {
    clock_.catch_up_lane();
    set_pacing(self, true);
  }
}

// Whether every CPU but cpu is in WAIT or in reset, and none of them is
// moving time on.
bool Scheduler::others_idle(int cpu) const {
  for (int i = 0; i < kCpus; ++i)
    if (i != cpu && cpus_[i].state != CpuState::kDormant && (!waiting_[i] || skipping_[i])) return false;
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
  if (cp0_pending_interrupts(self)) {  // WAIT ends at once
    idle_in_wait(me);
    return;
  }
  std::unique_lock<std::mutex> hold(mutex_);
  self.state = CpuState::kWaiting;
  waiting_[me] = true;
  set_pacing(me, false);
  for (;;) {
    if (ending_.load() || stop_requested_[me].load()) break;
    if (cp0_pending_interrupts(self)) break;
    if (!waiting_[me]) {  // woken: look again
      waiting_[me] = true;
      set_pacing(me, false);
      continue;
    }
    if (others_idle(me)) {
      // One CPU at a time moves time on. Were both to do it at once, one
      // would move it past the event that wakes the other, which would then
      // run far behind the board's time: a CPU that comes up to the board's
      // time waits for it (pace) while it waits for that CPU (a cross-CPU
      // call), each for ever.
      skipping_[me] = true;
      hold.unlock();
      bool any = clock_.skip_to_next_event();
      hold.lock();
      skipping_[me] = false;
      changed_.notify_all();
      if (!any) break;  // nothing can ever wake this CPU; let it spin on
      continue;
    }
    changed_.wait(hold);
  }
  waiting_[me] = false;
  idle_checkpoints_[me] = 0;
  self.state = CpuState::kRunning;
  clock_.catch_up_lane();
  set_pacing(me, true);
  hold.unlock();
  if (ending_.load()) leave();
  if (stop_requested_[me].load()) stop_current();
}

}  // namespace sim

namespace sim {

namespace {

// How long a CPU ahead of the other spins before it sleeps.
constexpr std::chrono::microseconds kPaceSpin{200};

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

// Under mutex_. A CPU that stops holding the other back lets it go on.
void Scheduler::set_pacing(int cpu, bool on) {
  pacing_[cpu].store(on, std::memory_order_relaxed);
  if (!on) changed_.notify_all();
}

// Virtual time: self waits while its work count is more than the bound ahead
// of the other CPU's, as long as the other runs; a request to stop or the
// end of the run lets it go at once. The other thread runs and comes within
// the bound again after a few of its slices, sooner than a host thread wakes
// up: self spins on it first, and sleeps only if that takes longer (the
// other thread is descheduled). The spin yields the host CPU between looks,
// so that on a busy host it does not keep the other thread from running.
void Scheduler::pace(int self) {
  if (clock_.mode() != Clock::Mode::kVirtual) return;
  int other = 1 - self;
  auto free = [&] {
    return clock_.lane(self) <= clock_.lane(other) + kPaceBound || !pacing_[other].load(std::memory_order_relaxed) ||
           ending_.load() || stop_requested_[self].load();
  };
  if (free()) return;
  auto spin_until = std::chrono::steady_clock::now() + kPaceSpin;
  while (!free()) {
    for (int i = 0; i < 16; ++i) spin_pause();
    std::this_thread::yield();
    if (std::chrono::steady_clock::now() >= spin_until) break;
  }
  if (free()) return;
  std::unique_lock<std::mutex> hold(mutex_);
  pace_waiting_[self].store(true, std::memory_order_relaxed);
  // Notices come from let_pacer_go and set_pacing; the time-out is only a
  // safety net.
  while (!free()) changed_.wait_for(hold, std::chrono::milliseconds(1));
  pace_waiting_[self].store(false, std::memory_order_relaxed);
}

// A WAIT that ends at once (an interrupt is pending that the CPU does not
// take, as in a stopped CPU's loop) idles all the same: the CPU holds the
// other back no longer, until it passes two check points in a row without
// a WAIT between them (work again). Paced, a CPU spinning in such a loop
// would hold the other to its spinning speed.
void Scheduler::idle_in_wait(int self) {
  clock_.catch_up_lane();
  idle_checkpoints_[self] = 2;
  if (!pacing_[self].load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> hold(mutex_);
  set_pacing(self, false);
}

// A check point of self's: counts down the idling of a WAIT that ended at
// once, and paces the CPU again when it is over.
void Scheduler::count_idle_checkpoint(int self) {
  if (idle_checkpoints_[self] == 0 || --idle_checkpoints_[self] > 0) return;
  std::lock_guard<std::mutex> hold(mutex_);
  clock_.catch_up_lane();
  set_pacing(self, on_thread_[self]);
}

// Wakes the other CPU if it waits for self and self has come up.
void Scheduler::let_pacer_go(int self) {
  int other = 1 - self;
  if (!pace_waiting_[other].load(std::memory_order_relaxed)) return;
  if (clock_.lane(other) > clock_.lane(self) + kPaceBound) return;
  std::lock_guard<std::mutex> hold(mutex_);
  changed_.notify_all();
}

}  // namespace sim
