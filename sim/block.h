// Blocks: straight-line runs of decoded instructions within one physical
// page, ending with a branch or jump and its delay slot, before an
// instruction that leaves the interpreter's fast path (CP0, CACHE, native
// entries), at the page's end, or at a length limit.
//
// A block keeps the instruction words it was decoded from and runs only
// while memory still holds them, so code changed by anyone (the program,
// the kernel's native code, a device, the other CPU) is decoded again
// before it runs.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "decoded.h"

// Code that stands for the processor's own loads and stores of simulated
// memory. The memory system is coherent and has no data races of its own:
// how programs order their accesses to it is theirs to get right, so the
// thread sanitizer does not watch these accesses (it watches the board's
// and the native kernel's).
#define SIM_PROCESSOR_ACCESS __attribute__((no_sanitize("thread")))

namespace sim {

// One operation of a block: a decoded instruction without its word.
struct BlockOp {
  Op op = Op::kNop;
  uint8_t rs = 0, rt = 0, rd = 0;
  uint32_t imm = 0;
};
static_assert(sizeof(BlockOp) == 8);

inline BlockOp block_op(const Decoded& d) { return BlockOp{d.op, d.rs, d.rt, d.rd, d.imm}; }

// Jumps and branches: the instruction after one is its delay slot.
inline bool is_branch(Op op) { return op >= Op::kJ && op <= Op::kBgezall; }

// Instructions the fast path does not run: they may change translation,
// interrupts or time, or run native code.
inline bool leaves_fast_path(Op op) { return (op >= Op::kCache && op <= Op::kWait) || op == Op::kNative; }

// Operations that a block runs together (block.cpp): how many operations
// one stands for (1 for any other), and the operation it starts with.
uint32_t joined_length(Op op);
inline bool is_joined(Op op) { return joined_length(op) > 1; }
Op joined_first(Op op);

class Block {
 public:
  static constexpr uint32_t kMaxInstructions = 64;

  // Decodes the block that starts at the word p (offset bytes into its
  // page). A block of no operations covers one word: the instruction there
  // runs alone (it leaves the fast path, or is a branch whose delay slot
  // lies in the next page or cannot be in a block).
  Block(const uint8_t* p, uint32_t offset, Isa isa);

  // Whether memory at p still holds the words this block was decoded from.
  SIM_PROCESSOR_ACCESS bool current(const uint8_t* p) const {
    uint32_t differ = 0;
    for (uint32_t i = 0; i < covered_; ++i) {
      uint32_t w;
      std::memcpy(&w, p + i * 4, 4);
      differ |= words_[i] ^ w;
    }
    return differ == 0;
  }

  // Operations to run, followed by one of Op::kBlockEnd.
  const BlockOp* ops() const { return ops_.get(); }
  uint32_t count() const { return count_; }
  // Copies the first n operations (n < count()) to out, followed by one of
  // Op::kBlockEnd; joined operations that reach past them are split again.
  void prefix(uint32_t n, BlockOp* out) const;

  // The interpreter's code epoch in which the block was last found current.
  uint64_t checked = 0;

 private:
  uint32_t count_ = 0;
  uint32_t covered_ = 1;
  std::unique_ptr<uint32_t[]> words_;
  std::unique_ptr<BlockOp[]> ops_;
};

}  // namespace sim
