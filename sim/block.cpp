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

// Whether b reads the register a writes as its base address or source.
bool reads_rs(const BlockOp& b, uint8_t a) { return b.rs == a; }

// A shift or mask whose result (in register a) the next operation adds,
// XORs or ORs to another register: the joined operation among the three
// given for ADDU, XOR and OR, or Op::kNop. b's operands are swapped if
// need be so that a is its rt.
Op combined(BlockOp& b, uint8_t a, Op with_addu, Op with_xor, Op with_or) {
  if (b.rs != a && b.rt != a) return Op::kNop;
  Op j = b.op == Op::kAddu ? with_addu : b.op == Op::kXor ? with_xor : b.op == Op::kOr ? with_or : Op::kNop;
  if (j != Op::kNop && b.rt != a) std::swap(b.rs, b.rt);
  return j;
}

// The joined operation that starts at ops[i], or Op::kNop: common pairs
// (and one triple) of address, constant and bit arithmetic whose first
// result the next operation reads. Run together, that result goes on in a host
// register instead of through the register file, and the second
// operation needs no dispatch of its own. The first operations cannot
// raise exceptions and never write r0 (decode() makes those NOPs).
Op joined(BlockOp* ops, uint32_t i, uint32_t n) {
  BlockOp& a = ops[i];
  BlockOp& b = ops[i + 1];
  switch (a.op) {
    case Op::kSll: {
      Op j = combined(b, a.rd, Op::kSllAddu, Op::kSllXor, Op::kSllOr);
      if (j == Op::kSllAddu && i + 2 < n && ops[i + 2].op == Op::kLw && reads_rs(ops[i + 2], b.rd))
        return Op::kSllAdduLw;
      return j;
    }
    case Op::kSrl: return combined(b, a.rd, Op::kSrlAddu, Op::kSrlXor, Op::kSrlOr);
    case Op::kAndi: return combined(b, a.rt, Op::kAndiAddu, Op::kAndiXor, Op::kAndiOr);
    case Op::kAddu:
      if (!reads_rs(b, a.rd)) return Op::kNop;
      if (b.op == Op::kLw) return Op::kAdduLw;
      if (b.op == Op::kLbu) return Op::kAdduLbu;
      return Op::kNop;
    case Op::kLui:
      if (!reads_rs(b, a.rt)) return Op::kNop;
      if (b.op == Op::kLw) return Op::kLuiLw;
      if (b.op == Op::kAddiu) return Op::kLuiAddiu;
      if (b.op == Op::kOri) return Op::kLuiOri;
      return Op::kNop;
    default:
      return Op::kNop;
  }
}

void join(BlockOp* ops, uint32_t n) {
  for (uint32_t i = 0; i + 1 < n;) {
    Op j = joined(ops, i, n);
    if (j == Op::kNop) {
      ++i;
      continue;
    }
    ops[i].op = j;
    i += joined_length(j);
  }
}

}  // namespace

uint32_t joined_length(Op op) { return op == Op::kSllAdduLw ? 3 : 2; }

Op joined_first(Op op) {
  switch (op) {
    case Op::kSllAddu:
    case Op::kSllAdduLw:
    case Op::kSllXor:
    case Op::kSllOr: return Op::kSll;
    case Op::kSrlAddu:
    case Op::kSrlXor:
    case Op::kSrlOr: return Op::kSrl;
    case Op::kAndiAddu:
    case Op::kAndiXor:
    case Op::kAndiOr: return Op::kAndi;
    case Op::kAdduLw:
    case Op::kAdduLbu: return Op::kAddu;
    default: return Op::kLui;
  }
}

void Block::prefix(uint32_t n, BlockOp* out) const {
  std::copy(ops_.get(), ops_.get() + n, out);
  out[n] = BlockOp{Op::kBlockEnd};
  for (uint32_t i = 0; i < n; ++i) {
    if (is_joined(out[i].op) && i + joined_length(out[i].op) > n) out[i].op = joined_first(out[i].op);
  }
}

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
  join(ops, n);
  count_ = n;
  covered_ = std::max(n, 1u);
  ops[n] = BlockOp{Op::kBlockEnd};
  words_ = std::make_unique<uint32_t[]>(covered_);
  std::copy(words, words + covered_, words_.get());
  ops_ = std::make_unique<BlockOp[]>(n + 1);
  std::copy(ops, ops + n + 1, ops_.get());
}

}  // namespace sim
