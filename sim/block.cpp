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

// The operation whose twin op is (kAdduT is kAddu's, kSwV is kSw's), or op
// itself.
Op untwinned(Op op) {
  switch (op) {
#define SIM_UNTWIN(name) \
  case Op::k##name##T: return Op::k##name;
    SIM_CHAINED_OPS(SIM_UNTWIN, )
#undef SIM_UNTWIN
    case Op::kSbV: return Op::kSb;
    case Op::kShV: return Op::kSh;
    case Op::kSwV: return Op::kSw;
    default: return op;
  }
}

Op twin(Op op) {
  switch (op) {
#define SIM_TWIN(name) \
  case Op::k##name: return Op::k##name##T;
    SIM_CHAINED_OPS(SIM_TWIN, )
#undef SIM_TWIN
    default: return Op::kNop;
  }
}

// The register whose new value an operation also leaves in the host
// register that its twins read (interp_exec.cpp), or 0.
uint8_t chained_result(const BlockOp& o) {
  switch (untwinned(o.op)) {
    case Op::kSll: case Op::kSrl: case Op::kSra:
    case Op::kAddu: case Op::kSubu: case Op::kAnd: case Op::kOr: case Op::kXor: case Op::kSlt: case Op::kSltu:
      return o.rd;
    case Op::kAddiu: case Op::kSlti: case Op::kSltiu: case Op::kAndi: case Op::kOri: case Op::kXori: case Op::kLui:
    case Op::kLb: case Op::kLbu: case Op::kLh: case Op::kLhu: case Op::kLw:
      return o.rt;
    default:
      return 0;
  }
}

// The twin of b that takes register d from the host register, or Op::kNop
// when b does not read d where its twin would. b's operands are swapped
// where that does not change the result, so that d is the one the twin
// takes.
Op reading(BlockOp& b, uint8_t d) {
  Op t = twin(b.op);
  if (t == Op::kNop) return Op::kNop;
  switch (b.op) {
    // Shifts read rt, and so do joined operations that begin with one.
    case Op::kSll: case Op::kSrl: case Op::kSra:
    case Op::kSllAddu: case Op::kSllAdduLw: case Op::kSllXor: case Op::kSllOr:
    case Op::kSrlAddu: case Op::kSrlXor: case Op::kSrlOr:
      return b.rt == d ? t : Op::kNop;
    case Op::kAddu: case Op::kAnd: case Op::kOr: case Op::kXor: case Op::kBeq: case Op::kBne:
    case Op::kAdduLw: case Op::kAdduLbu:
      if (b.rt == d) std::swap(b.rs, b.rt);
      return b.rs == d ? t : Op::kNop;
    case Op::kSb: case Op::kSh: case Op::kSw:
      if (b.rs == d) return t;
      if (b.rt != d) return Op::kNop;
      return b.op == Op::kSb ? Op::kSbV : b.op == Op::kSh ? Op::kShV : Op::kSwV;
    default:
      return b.rs == d ? t : Op::kNop;
  }
}

// Operations that write no register (and leave the host register with the
// last result alone).
bool writes_no_register(Op op) {
  switch (untwinned(op)) {
    case Op::kNop: case Op::kSync: case Op::kPref:
    case Op::kSb: case Op::kSh: case Op::kSw: case Op::kSwl: case Op::kSwr:
    case Op::kMult: case Op::kMultu: case Op::kDiv: case Op::kDivu:
    case Op::kMadd: case Op::kMaddu: case Op::kMsub: case Op::kMsubu: case Op::kMthi: case Op::kMtlo:
    case Op::kTge: case Op::kTgeu: case Op::kTlt: case Op::kTltu: case Op::kTeq: case Op::kTne:
    case Op::kTgei: case Op::kTgeiu: case Op::kTlti: case Op::kTltiu: case Op::kTeqi: case Op::kTnei:
      return true;
    default:
      return false;
  }
}

// Operations that read the register an operation before them (a joined one
// included) wrote, with only operations that write no register between
// them, become their twins: that value goes on in a host register, and the
// register file's copy is not waited for. The first operation of a block
// has no operation before it in the run.
void chain(BlockOp* ops, uint32_t n) {
  uint8_t written = 0;
  for (uint32_t i = 0; i < n;) {
    if (written) {
      Op t = reading(ops[i], written);
      if (t != Op::kNop) ops[i].op = t;
    }
    uint32_t length = joined_length(ops[i].op);
    const BlockOp& last = ops[i + length - 1];
    if (uint8_t result = chained_result(last)) written = result;
    else if (!writes_no_register(last.op)) written = 0;
    i += length;
  }
}

}  // namespace

uint32_t joined_length(Op op) {
  op = untwinned(op);
  if (op == Op::kSllAdduLw) return 3;
  return op > Op::kBlockEnd && op <= Op::kAndiOr ? 2 : 1;
}

// A twin splits into the plain operation: the register file holds the
// value it would have taken from the host register.
Op joined_first(Op op) {
  switch (untwinned(op)) {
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
  chain(ops, n);
  count_ = n;
  covered_ = std::max(n, 1u);
  ops[n] = BlockOp{Op::kBlockEnd};
  words_ = std::make_unique<uint32_t[]>(covered_);
  std::copy(words, words + covered_, words_.get());
  ops_ = std::make_unique<BlockOp[]>(n + 1);
  std::copy(ops, ops + n + 1, ops_.get());
}

}  // namespace sim
