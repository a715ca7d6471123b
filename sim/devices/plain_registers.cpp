#include "plain_registers.h"

namespace sim {

PlainRegisters::PlainRegisters(uint32_t base, uint32_t size, std::string name, std::vector<Reset> reset)
    : RegisterDevice(base, size, std::move(name)), words_(size / 4) {
  for (const Reset& r : reset) {
    if (r.offset / 4 < words_.size()) words_[r.offset / 4] = r.value;
  }
}

uint32_t PlainRegisters::word(uint32_t phys) const {
  uint32_t offset = phys - base();
  return offset / 4 < words_.size() ? words_[offset / 4] : 0;
}

bool PlainRegisters::read_register(uint32_t offset, uint32_t& value) {
  if (offset / 4 >= words_.size()) return false;
  value = words_[offset / 4];
  return true;
}

bool PlainRegisters::write_register(uint32_t offset, uint32_t value) {
  if (offset / 4 >= words_.size()) return false;
  words_[offset / 4] = value;
  writes_.record({base() + offset, 4, true, value});
  return true;
}

}  // namespace sim
