#include "peripheral_timers.h"

namespace sim {

PeripheralTimers::PeripheralTimers(Clock& clock)
    : RegisterDevice(kBase, kSize, "peripheral timers"), clock_(clock) {}

uint64_t PeripheralTimers::ticks() {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(clock_.cycles()) * kHz / clock_.hz());
}

// The first CPU cycle at which the reference has counted to tick.
uint64_t PeripheralTimers::cycle_of_tick(uint64_t tick) const {
  unsigned __int128 scaled = static_cast<unsigned __int128>(tick) * clock_.hz();
  return static_cast<uint64_t>((scaled + kHz - 1) / kHz);
}

void PeripheralTimers::catch_up() {
  uint64_t now = ticks();
  for (int n = 0; n < kTimers; ++n) {
    Timer& t = timers_[n];
    if (!t.running() || t.limit() == 0) continue;
    uint64_t expiries = (now - t.start) / t.limit();
    if (expiries > t.expiries) {
      t.expiries = expiries;
      status_ |= 1u << n;
    }
  }
}

// Expiries are also scheduled on the clock, so that a status bit appears at
// its time even while nothing reads the block, and a waiting board moves
// time forward to it.
void PeripheralTimers::schedule_next_expiry(int n) {
  Timer& t = timers_[n];
  if (!t.running() || t.limit() == 0) return;
  uint64_t due = t.start + (t.expiries + 1) * t.limit();
  uint64_t generation = t.generation;
  clock_.at(cycle_of_tick(due), [this, n, generation] {
    if (timers_[n].generation != generation) return;
    catch_up();
    schedule_next_expiry(n);
  });
}

uint32_t PeripheralTimers::count(int n) {
  Timer& t = timers_[n];
  if (!t.running()) return t.frozen;
  uint64_t elapsed = ticks() - t.start;
  return static_cast<uint32_t>(t.limit() ? elapsed % t.limit() : 0);
}

void PeripheralTimers::write_control(int n, uint32_t value) {
  catch_up();
  Timer& t = timers_[n];
  if (t.running() && !(value & kRun)) t.frozen = count(n);
  t.control = value;
  ++t.generation;
  if (!t.running()) return;
  t.start = ticks();
  t.expiries = 0;
  t.frozen = 0;
  schedule_next_expiry(n);
}

bool PeripheralTimers::read_register(uint32_t offset, uint32_t& value) {
  catch_up();
  if (offset == kStatus) {
    value = status_;
  } else if (offset >= kControl0 && offset < kControl0 + 4 * kTimers) {
    value = timers_[(offset - kControl0) / 4].control;
  } else if (offset >= kCount0 && offset < kCount0 + 4 * kTimers) {
    value = count((offset - kCount0) / 4);
  } else {
    return false;
  }
  return true;
}

bool PeripheralTimers::write_register(uint32_t offset, uint32_t value) {
  catch_up();
  if (offset == kStatus) {
    status_ &= ~value;
  } else if (offset >= kControl0 && offset < kControl0 + 4 * kTimers) {
    write_control((offset - kControl0) / 4, value);
  } else {
    return false;  // counts are read-only
  }
  return true;
}

}  // namespace sim
