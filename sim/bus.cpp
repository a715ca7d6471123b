#include "bus.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

void Bus::map(uint32_t base, uint32_t size, Device* dev, std::string name) {
  DeviceGuard hold(lock_);
  for (const Range& r : ranges_) {
    if (base < r.base + r.size && r.base < base + size) {
      std::fprintf(stderr, "sim: %s overlaps %s\n", name.c_str(), r.name.c_str());
      std::abort();
    }
  }
  ranges_.push_back(Range{base, size, dev, std::move(name)});
}

const Bus::Range* Bus::find(uint32_t phys, int width) const {
  for (const Range& r : ranges_) {
    if (phys >= r.base && uint64_t{phys} + width <= uint64_t{r.base} + r.size) return &r;
  }
  return nullptr;
}

uint32_t Bus::read(uint32_t phys, int width) {
  uint32_t value;
  try_read(phys, width, value);
  return value;
}

void Bus::write(uint32_t phys, int width, uint32_t value) { try_write(phys, width, value); }

bool Bus::try_read(uint32_t phys, int width, uint32_t& value) {
  DeviceGuard hold(lock_);
  if (const Range* r = find(phys, width)) {
    value = r->dev->read(phys - r->base, width);
    return true;
  }
  ++bus_errors_;
  last_error_ = phys;
  value = width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
  return false;
}

bool Bus::try_write(uint32_t phys, int width, uint32_t value) {
  DeviceGuard hold(lock_);
  if (const Range* r = find(phys, width)) {
    r->dev->write(phys - r->base, width, value);
    return true;
  }
  ++bus_errors_;
  last_error_ = phys;
  return false;
}

}  // namespace sim
