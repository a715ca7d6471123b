// The level-1 interrupt controller: 96 level-sensitive lines, numbered 1 to
// 96 (line n is bit (n - 1) % 32 of word (n - 1) / 32), seen through one
// register block per hardware thread. Each block has its own mask; block 0
// drives CPU interrupt line IP2 and block 1 drives IP3 whenever one of its
// asserted lines is unmasked.
//
// Registers of a block, one word per group of 32 lines:
//   0x00-0x08 status (1 = asserted; read-only)
//   0x0C-0x14 mask status (1 = masked; read-only)
//   0x18-0x20 mask set (writing 1 masks; reads as mask status)
//   0x24-0x2C mask clear (writing 1 unmasks; reads as mask status)
#pragma once

#include <cstdint>
#include <functional>

#include "register_device.h"

namespace sim {

class InterruptController {
 public:
  static constexpr int kLines = 96;
  static constexpr int kWords = 3;
  static constexpr int kBlocks = 2;
  static constexpr uint32_t kBlockBase[kBlocks] = {0x10001400, 0x10001600};
  static constexpr uint32_t kBlockSize = 0x30;

  static constexpr uint32_t kStatus = 0x00;
  static constexpr uint32_t kMaskStatus = 0x0C;
  static constexpr uint32_t kMaskSet = 0x18;
  static constexpr uint32_t kMaskClear = 0x24;

  // Called with a block's output (0 drives IP2, 1 drives IP3) after every
  // change of the controller's state.
  using Output = std::function<void(int block, bool asserted)>;

  explicit InterruptController(Output output);
  InterruptController(const InterruptController&) = delete;
  InterruptController& operator=(const InterruptController&) = delete;

  // Level of line n (1..96); other numbers are ignored.
  void set_line(int line, bool asserted);
  void raise(int line) { set_line(line, true); }
  void lower(int line) { set_line(line, false); }

  bool line(int line) const;
  bool masked(int block, int line) const;
  // Whether the block's CPU line is asserted.
  bool pending(int block) const;

  RegisterDevice& block(int n) { return *blocks_[n]; }

 private:
  class Block : public RegisterDevice {
   public:
    Block(InterruptController& owner, int index);

   protected:
    bool read_register(uint32_t offset, uint32_t& value) override;
    bool write_register(uint32_t offset, uint32_t value) override;

   private:
    InterruptController& owner_;
    int index_;
  };

  void update();

  Output output_;
  uint32_t status_[kWords] = {};
  // Every line starts masked on both threads.
  uint32_t mask_[kBlocks][kWords] = {{~0u, ~0u, ~0u}, {~0u, ~0u, ~0u}};
  Block block0_{*this, 0}, block1_{*this, 1};
  Block* blocks_[kBlocks] = {&block0_, &block1_};
};

// One line of the controller as a device holds it.
class IrqLine {
 public:
  IrqLine() = default;
  IrqLine(InterruptController& controller, int line) : controller_(&controller), line_(line) {}

  void set(bool asserted) const {
    if (controller_) controller_->set_line(line_, asserted);
  }
  int number() const { return line_; }

 private:
  InterruptController* controller_ = nullptr;
  int line_ = 0;
};

}  // namespace sim
