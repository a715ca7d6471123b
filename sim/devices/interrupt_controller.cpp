#include "interrupt_controller.h"

#include <string>

namespace sim {

InterruptController::InterruptController(Output output) : output_(std::move(output)) { update(); }

void InterruptController::set_line(int line, bool asserted) {
  if (line < 1 || line > kLines) return;
  uint32_t bit = 1u << ((line - 1) % 32);
  uint32_t& word = status_[(line - 1) / 32];
  word = asserted ? (word | bit) : (word & ~bit);
  update();
}

bool InterruptController::line(int line) const {
  if (line < 1 || line > kLines) return false;
  return status_[(line - 1) / 32] >> ((line - 1) % 32) & 1;
}

bool InterruptController::masked(int block, int line) const {
  if (line < 1 || line > kLines) return true;
  return mask_[block][(line - 1) / 32] >> ((line - 1) % 32) & 1;
}

bool InterruptController::pending(int block) const {
  for (int w = 0; w < kWords; ++w) {
    if (status_[w] & ~mask_[block][w]) return true;
  }
  return false;
}

// The outputs are driven after every change, not only on edges, so that a
// CPU line stays in step with the controller whatever else touched it.
void InterruptController::update() {
  if (!output_) return;
  for (int b = 0; b < kBlocks; ++b) output_(b, pending(b));
}

InterruptController::Block::Block(InterruptController& owner, int index)
    : RegisterDevice(kBlockBase[index], kBlockSize, "level-1 interrupts " + std::to_string(index)),
      owner_(owner),
      index_(index) {}

bool InterruptController::Block::read_register(uint32_t offset, uint32_t& value) {
  if (offset >= kBlockSize) return false;
  uint32_t word = offset / 4 % kWords;
  value = offset < kMaskStatus ? owner_.status_[word] : owner_.mask_[index_][word];
  return true;
}

bool InterruptController::Block::write_register(uint32_t offset, uint32_t value) {
  uint32_t word = offset / 4 % kWords;
  uint32_t& mask = owner_.mask_[index_][word];
  if (offset >= kMaskSet && offset < kMaskClear) {
    mask |= value;
  } else if (offset >= kMaskClear && offset < kBlockSize) {
    mask &= ~value;
  } else {
    return false;  // status and mask status are read-only
  }
  owner_.update();
  return true;
}

}  // namespace sim
