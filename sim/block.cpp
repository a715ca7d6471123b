#include "block.h"

#include <algorithm>


namespace sim {

namespace {

constexpr uint32_t kPageWords = 1024;

SIM_PROCESSOR_ACCESS uint32_t word_at(const uint8_t* p, uint32_t index) {
  uint32_t w;
  std::memcpy(&w, p + index * 4, 4);
  return w;
}

}  // namespace

// The words are copied before they are decoded, so that a block always
// matches the words it keeps even while another CPU writes them.
SIM_PROCESSOR_ACCESS Block::Block(const uint8_t* p, uint32_t offset, Isa isa) {
  uint32_t room = kPageWords - offset / 4;
  uint32_t scan = std::min(room, kMaxInstructions + 1);
  uint32_t words[kMaxInstructions + 1];
  for (uint32_t i = 0; i < scan; ++i) words[i] = word_at(p, i);

  BlockOp ops[kMaxInstructions + 2];
  uint32_t n = 0;
  while (n < scan && n < kMaxInstructions) {
    Decoded d = decode(words[n], isa);
    if (leaves_fast_path(d.op)) break;
    if (is_branch(d.op)) {
      // The delay slot must be in this page and be an instruction that a
      // block can hold; otherwise the branch runs on its own.
      if (n + 1 >= scan) break;
      Decoded slot = decode(words[n + 1], isa);
      if (leaves_fast_path(slot.op) || is_branch(slot.op)) break;
      ops[n++] = block_op(d);
      ops[n++] = block_op(slot);
      break;
    }
    ops[n++] = block_op(d);
  }
  count_ = n;
  covered_ = std::max(n, 1u);
  ops[n] = BlockOp{Op::kBlockEnd};
  words_ = std::make_unique<uint32_t[]>(covered_);
  std::copy(words, words + covered_, words_.get());
  ops_ = std::make_unique<BlockOp[]>(n + 1);
  std::copy(ops, ops + n + 1, ops_.get());
}

}  // namespace sim
