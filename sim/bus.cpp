#include "bus.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

void Bus::map(uint32_t base, uint32_t size, Device* dev, std::string name) {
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
  if (const Range* r = find(phys, width)) return r->dev->read(phys - r->base, width);
  ++bus_errors_;
  last_error_ = phys;
  return width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
}

void Bus::write(uint32_t phys, int width, uint32_t value) {
  if (const Range* r = find(phys, width)) {
    r->dev->write(phys - r->base, width, value);
    return;
  }
  ++bus_errors_;
  last_error_ = phys;
}

}  // namespace sim
