// The lock under which the board's shared models are reached when the CPUs
// run on host threads of their own (parallel mode): the device models behind
// the register bus, the clock's events and the firmware. Held for one
// register access or one event at a time; nothing that waits for the other
// CPU runs under it. In the deterministic mode it does nothing.
#pragma once

#include <mutex>

namespace sim {

class DeviceLock {
 public:
  void enable() { enabled_ = true; }
  bool enabled() const { return enabled_; }

  void lock() {
    if (!enabled_) return;
    mutex_.lock();
    ++depth_;
  }
  void unlock() {
    if (!enabled_) return;
    --depth_;
    mutex_.unlock();
  }

  // Gives up every hold the calling thread has: its code leaves the stack
  // that took them for good (the run ends inside a register access).
  void release_all() {
    if (!enabled_) return;
    while (depth_ > 0) unlock();
  }

 private:
  bool enabled_ = false;
  // Recursive: an event may reach a register, and a register write may end
  // in an event being run.
  std::recursive_mutex mutex_;
  static thread_local int depth_;
};

// Holds a DeviceLock for a scope.
class DeviceGuard {
 public:
  explicit DeviceGuard(DeviceLock* lock) : lock_(lock) {
    if (lock_) lock_->lock();
  }
  ~DeviceGuard() {
    if (lock_) lock_->unlock();
  }
  DeviceGuard(const DeviceGuard&) = delete;
  DeviceGuard& operator=(const DeviceGuard&) = delete;

 private:
  DeviceLock* lock_;
};

}  // namespace sim
