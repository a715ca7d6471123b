#include "io_window.h"

namespace sim {

uint32_t IoWindow::read(uint32_t offset, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width && offset + i < bytes_.size(); ++i) v |= uint32_t{bytes_[offset + i]} << (8 * i);
  log_.push_back({base_ + offset, width, false, 0});
  return v;
}

void IoWindow::write(uint32_t offset, int width, uint32_t value) {
  for (int i = 0; i < width && offset + i < bytes_.size(); ++i) bytes_[offset + i] = uint8_t(value >> (8 * i));
  log_.push_back({base_ + offset, width, true, value});
}

void IoWindow::reset() {
  std::fill(bytes_.begin(), bytes_.end(), 0);
  log_.clear();
}

}  // namespace sim
