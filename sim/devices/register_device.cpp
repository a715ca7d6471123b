#include "register_device.h"

namespace sim {

void RegisterLog::record(const RegisterAccess& a) {
  if (entries_.size() == kKept) entries_.pop_front();
  entries_.push_back(a);
  ++total_;
}

void RegisterLog::clear() {
  entries_.clear();
  total_ = 0;
}

uint32_t RegisterDevice::read(uint32_t offset, int width) {
  uint32_t value = 0;
  if (width == 4 && offset % 4 == 0 && read_register(offset, value)) return value;
  undecoded_.record({base_ + offset, width, false, 0});
  return 0;
}

void RegisterDevice::write(uint32_t offset, int width, uint32_t value) {
  if (width == 4 && offset % 4 == 0 && write_register(offset, value)) return;
  undecoded_.record({base_ + offset, width, true, value});
}

}  // namespace sim
