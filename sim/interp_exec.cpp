// The operations of the fast path: a run of decoded operations (a block, or
// one instruction on its own), each operation going straight on to the
// next one's code. Only the operation pointer, the register file and the
// last result (t, which the twins of block.cpp read) stay live across
// operations; where an instruction is, is worked out from the operation's
// place in the run when a branch or an exception needs it.
#include <cstring>

#include "interp.h"

namespace sim {

namespace {

inline uint32_t clz32(uint32_t v) { return v ? uint32_t(__builtin_clz(v)) : 32; }

inline uint32_t rotr32(uint32_t v, uint32_t n) { return n ? (v >> n) | (v << (32 - n)) : v; }
// The low size bits (1..32).
inline uint32_t low_mask(uint32_t size) { return uint32_t((uint64_t{1} << size) - 1); }

inline uint32_t sext8(uint8_t v) { return uint32_t(int32_t(int8_t(v))); }
inline uint32_t sext16(uint16_t v) { return uint32_t(int32_t(int16_t(v))); }

inline uint64_t hilo(const Cpu& c) { return (uint64_t{c.hi} << 32) | c.lo; }
inline void set_hilo(Cpu& c, uint64_t v) {
  c.hi = uint32_t(v >> 32);
  c.lo = uint32_t(v);
}

}  // namespace

template <typename T>
inline Interpreter::Done Interpreter::load(uint32_t vaddr, T& out, const Run& run, const BlockOp* op) {
  uint8_t* p;
  if (data_fast(vaddr, sizeof(T), read_, &p)) {
    std::memcpy(&out, p, sizeof(T));
    return Done::kGoOn;
  }
  uint32_t v = 0;
  Done done = load_slow(vaddr, sizeof(T), v, run.address(op), op == run.delay);
  out = T(v);
  return done;
}

template <typename T>
inline Interpreter::Done Interpreter::store(uint32_t vaddr, T value, const Run& run, const BlockOp* op) {
  // Pages that hold decoded code are never in write_, so a store here
  // cannot change the run's own code.
  uint8_t* p;
  if (data_fast(vaddr, sizeof(T), write_, &p)) {
    std::memcpy(p, &value, sizeof(T));
    env_.links->store(p, sizeof(T));
    return Done::kGoOn;
  }
  return store_slow(vaddr, sizeof(T), value, run.address(op), op == run.delay, run);
}

Interpreter::Done Interpreter::load_linked(uint32_t vaddr, uint32_t& out, const Run& run, const BlockOp* op) {
  uint64_t mmio = 0;
  uint8_t* p;
  if (!data_fast(vaddr, 4, read_, &p)) {
    p = data_slow(vaddr, 4, Access::kLoad, run.address(op), op == run.delay, &mmio);
    if (!p && !mmio) return Done::kFaulted;
  }
  if (p) {
    out = env_.links->load_linked(*cpu_, p);
    return Done::kGoOn;
  }
  if (!bus_access(mmio, 4, false, out, run.address(op), op == run.delay)) return Done::kFaulted;
  cpu_->link.store(nullptr, std::memory_order_relaxed);  // registers cannot be linked: SC to them fails
  return Done::kEndRun;
}

Interpreter::Done Interpreter::store_conditional(uint32_t vaddr, uint32_t value, bool& stored, const Run& run,
                                                 const BlockOp* op) {
  uint64_t mmio = 0;
  uint8_t* p;
  if (!data_fast(vaddr, 4, write_, &p)) {
    p = data_slow(vaddr, 4, Access::kStore, run.address(op), op == run.delay, &mmio);
    if (!p && !mmio) return Done::kFaulted;
  }
  // Without the link the store is not made, but the address must still be
  // one the CPU may store to.
  stored = false;
  if (!p) {
    cpu_->link.store(nullptr, std::memory_order_relaxed);
    return Done::kGoOn;
  }
  stored = env_.links->store_conditional(*cpu_, p, value);
  return stored ? after_store(p, run) : Done::kGoOn;
}

// SWL and SWR merge part of a register into the word in memory.
SIM_PROCESSOR_ACCESS Interpreter::Done Interpreter::store_partial(uint32_t vaddr, uint32_t value, bool left,
                                                                  const Run& run, const BlockOp* op) {
  uint32_t pc = run.address(op), v, b = vaddr & 3;
  bool in_delay = op == run.delay;
  // The write permission is checked before the word is read.
  uint64_t mmio = 0;
  uint8_t* p = data_slow(vaddr & ~3u, 4, Access::kStore, pc, in_delay, &mmio);
  if (!p && !mmio) return Done::kFaulted;
  if (p) std::memcpy(&v, p, 4);
  else if (!bus_access(mmio, 4, false, v, pc, in_delay)) return Done::kFaulted;
  if (left) v = (v & (0xffffff00u << (b * 8))) | (value >> ((3 - b) * 8));
  else v = (v & (0x00ffffffu >> ((3 - b) * 8))) | (value << (b * 8));
  Done done = store(vaddr & ~3u, v, run, op);
  return done == Done::kGoOn && !p ? Done::kEndRun : done;
}

// Where the CPU goes on after the operations before next have run: on in
// sequence, into a delay slot, or to the branch's target after it.
uint32_t Interpreter::finish(const Run& run, const BlockOp* next) {
  Cpu& c = *cpu_;
  if (run.delay && next == run.delay) {
    c.pc = run.address(next);
    c.next_pc = run.target;
    c.in_delay_slot = true;
  } else if (run.delay && next > run.delay) {
    c.jump(run.target);
  } else {
    c.jump(run.address(next));
  }
  return uint32_t(next - run.ops);
}

uint32_t Interpreter::fault(const Run& run, const BlockOp* op, Exc code, uint32_t ce) {
  raise(code, run.address(op), op == run.delay, ce);
  return uint32_t(op - run.ops) + 1;
}

const Block* Interpreter::chained_block(uint32_t room) {
  const Cpu& c = *cpu_;
  if (!room || attention_.load(std::memory_order_relaxed) || c.in_delay_slot || watch_ || (c.pc & ~0xffcu) != fetch_tag_)
    return nullptr;
  const Block& b = block_at(c.pc & 0xffc);
  return b.count() && b.count() <= room ? &b : nullptr;
}

SIM_PROCESSOR_ACCESS uint32_t Interpreter::execute(Run& run, uint32_t room) {
  Cpu& c = *cpu_;
  uint32_t* r = c.gpr;
  const BlockOp* op = run.ops;
  uint32_t base = 0;  // instructions of the blocks run before this one
  // The value the last operation that keeps its result here wrote to its
  // register (block.cpp's chained_result()); valid only for the operation
  // right after it, which block.cpp makes a twin to read it.
  uint32_t t = 0;

#define CASE(name) op_##name:
#define NEXT() goto *kDispatch[size_t((++op)->op)]
#define RS r[op->rs]
#define RT r[op->rt]
#define RD r[op->rd]
#define LEAVE(ran) return base + (ran)
#define RAISE_CE(code, ce) LEAVE(fault(run, op, code, ce))
#define RAISE(code) RAISE_CE(code, 0)
#define BRANCH_TO(cond, to)                                     \
  do {                                                          \
    run.target = (cond) ? (to) : run.address(op + 2);           \
    run.delay = op + 1;                                         \
    NEXT();                                                     \
  } while (0)
#define BRANCH(cond) BRANCH_TO(cond, run.address(op) + 4 + op->imm)
  // A branch-likely not taken skips its delay slot.
#define BRANCH_LIKELY(cond)                                     \
  do {                                                          \
    if (cond) BRANCH(true);                                     \
    c.jump(run.address(op + 2));                                \
    LEAVE(uint32_t(op - run.ops) + 1);                          \
  } while (0)
#define LINK() (r[31] = run.address(op) + 8)
#define TRAP_IF(cond)                                           \
  do {                                                          \
    if (cond) RAISE(Exc::kTr);                                  \
  } while (0)
  // The end of a memory access: on, or end the run after it, or fault.
#define ACCESSED(done)                                          \
  do {                                                          \
    Done result_ = (done);                                      \
    if (__builtin_expect(result_ != Done::kGoOn, 0)) {          \
      r[0] = 0;                                                 \
      if (result_ == Done::kFaulted) LEAVE(uint32_t(op - run.ops) + 1); \
      LEAVE(finish(run, op + 1));                               \
    }                                                           \
  } while (0)
#define LOAD_FROM(base, type, extend)                            \
  do {                                                          \
    type v_;                                                    \
    Done done_ = load((base) + op->imm, v_, run, op);           \
    if (done_ != Done::kFaulted) RT = t = extend(v_);           \
    r[0] = 0;                                                   \
    ACCESSED(done_);                                            \
  } while (0)
#define STORE_AT(base, value) ACCESSED(store((base) + op->imm, value, run, op))
  // An operation that reads src as x, and its twin that reads t instead.
#define TWINS(name, src, body)                                  \
  CASE(name) {                                                  \
    uint32_t x = src;                                           \
    body;                                                       \
    NEXT();                                                     \
  }                                                             \
  CASE(name##T) {                                               \
    uint32_t x = t;                                             \
    body;                                                       \
    NEXT();                                                     \
  }
#define LOADS(name, type, extend) TWINS(name, RS, LOAD_FROM(x, type, extend))
  // Stores take their base (name##T) or their value (name##V) from t.
#define STORES(name, type)                                      \
  TWINS(name, RS, STORE_AT(x, type(RT)))                        \
  CASE(name##V) STORE_AT(RS, type(t)); NEXT();

#define SIM_OP_LABEL(name) &&op_##name,
  static const void* const kDispatch[] = {SIM_OPS(SIM_OP_LABEL)};
#undef SIM_OP_LABEL
  goto *kDispatch[size_t(op->op)];

  CASE(Nop) NEXT();
  TWINS(Sll, RT, RD = t = x << op->imm)
  TWINS(Srl, RT, RD = t = x >> op->imm)
  TWINS(Sra, RT, RD = t = uint32_t(int32_t(x) >> op->imm))
  CASE(Sllv) RD = RT << (RS & 31); NEXT();
  CASE(Srlv) RD = RT >> (RS & 31); NEXT();
  CASE(Srav) RD = uint32_t(int32_t(RT) >> (RS & 31)); NEXT();
  CASE(Add) {
    int32_t v;
    if (__builtin_add_overflow(int32_t(RS), int32_t(RT), &v)) RAISE(Exc::kOv);
    RD = uint32_t(v);
    r[0] = 0;
    NEXT();
  }
  TWINS(Addu, RS, RD = t = x + RT)
  CASE(Sub) {
    int32_t v;
    if (__builtin_sub_overflow(int32_t(RS), int32_t(RT), &v)) RAISE(Exc::kOv);
    RD = uint32_t(v);
    r[0] = 0;
    NEXT();
  }
  TWINS(Subu, RS, RD = t = x - RT)
  TWINS(And, RS, RD = t = x & RT)
  TWINS(Or, RS, RD = t = x | RT)
  TWINS(Xor, RS, RD = t = x ^ RT)
  CASE(Nor) RD = ~(RS | RT); NEXT();
  TWINS(Slt, RS, RD = t = int32_t(x) < int32_t(RT))
  TWINS(Sltu, RS, RD = t = x < RT)
  CASE(Movz) if (RT == 0) RD = RS; NEXT();
  CASE(Movn) if (RT != 0) RD = RS; NEXT();
  CASE(Mfhi) RD = c.hi; NEXT();
  CASE(Mthi) c.hi = RS; NEXT();
  CASE(Mflo) RD = c.lo; NEXT();
  CASE(Mtlo) c.lo = RS; NEXT();
  CASE(Mult) set_hilo(c, uint64_t(int64_t(int32_t(RS)) * int32_t(RT))); NEXT();
  CASE(Multu) set_hilo(c, uint64_t{RS} * RT); NEXT();
  CASE(Div) {
    int32_t a = int32_t(RS), b = int32_t(RT);
    if (b == 0) {  // the result is unpredictable; keep it harmless
      c.lo = a < 0 ? 1u : 0xffffffffu;
      c.hi = uint32_t(a);
    } else if (a == INT32_MIN && b == -1) {
      c.lo = uint32_t(a);
      c.hi = 0;
    } else {
      c.lo = uint32_t(a / b);
      c.hi = uint32_t(a % b);
    }
    NEXT();
  }
  CASE(Divu) {
    uint32_t a = RS, b = RT;
    if (b == 0) {
      c.lo = 0xffffffffu;
      c.hi = a;
    } else {
      c.lo = a / b;
      c.hi = a % b;
    }
    NEXT();
  }
  CASE(Madd) set_hilo(c, hilo(c) + uint64_t(int64_t(int32_t(RS)) * int32_t(RT))); NEXT();
  CASE(Maddu) set_hilo(c, hilo(c) + uint64_t{RS} * RT); NEXT();
  CASE(Msub) set_hilo(c, hilo(c) - uint64_t(int64_t(int32_t(RS)) * int32_t(RT))); NEXT();
  CASE(Msubu) set_hilo(c, hilo(c) - uint64_t{RS} * RT); NEXT();
  CASE(Mul) RD = uint32_t(int32_t(RS) * int64_t(int32_t(RT))); NEXT();
  CASE(Clz) RD = clz32(RS); NEXT();
  CASE(Clo) RD = clz32(~RS); NEXT();
  CASE(Rotr) RD = rotr32(RT, op->imm); NEXT();
  CASE(Rotrv) RD = rotr32(RT, RS & 31); NEXT();
  CASE(Ext) RT = (RS >> (op->imm & 0xff)) & low_mask(op->imm >> 8); NEXT();
  CASE(Ins) {
    uint32_t pos = op->imm & 0xff, mask = low_mask(op->imm >> 8) << pos;
    RT = (RT & ~mask) | ((RS << pos) & mask);
    NEXT();
  }
  CASE(Wsbh) RD = ((RT & 0x00ff00ffu) << 8) | ((RT >> 8) & 0x00ff00ffu); NEXT();
  CASE(Seb) RD = uint32_t(int32_t(int8_t(RT))); NEXT();
  CASE(Seh) RD = uint32_t(int32_t(int16_t(RT))); NEXT();

  CASE(Addi) {
    int32_t v;
    if (__builtin_add_overflow(int32_t(RS), int32_t(op->imm), &v)) RAISE(Exc::kOv);
    RT = uint32_t(v);
    r[0] = 0;
    NEXT();
  }
  TWINS(Addiu, RS, RT = t = x + op->imm)
  TWINS(Slti, RS, RT = t = int32_t(x) < int32_t(op->imm))
  TWINS(Sltiu, RS, RT = t = x < op->imm)
  TWINS(Andi, RS, RT = t = x & op->imm)
  TWINS(Ori, RS, RT = t = x | op->imm)
  TWINS(Xori, RS, RT = t = x ^ op->imm)
  CASE(Lui) RT = t = op->imm; NEXT();

  CASE(J) BRANCH_TO(true, ((run.address(op) + 4) & 0xf0000000u) | op->imm);
  CASE(Jal) {
    uint32_t target = ((run.address(op) + 4) & 0xf0000000u) | op->imm;
    LINK();
    BRANCH_TO(true, target);
  }
  TWINS(Jr, RS, BRANCH_TO(true, x))
  CASE(Jalr) {
    uint32_t target = RS;
    RD = run.address(op) + 8;
    r[0] = 0;
    BRANCH_TO(true, target);
  }
  TWINS(Beq, RS, BRANCH(x == RT))
  TWINS(Bne, RS, BRANCH(x != RT))
  CASE(Blez) BRANCH(int32_t(RS) <= 0);
  CASE(Bgtz) BRANCH(int32_t(RS) > 0);
  CASE(Bltz) BRANCH(int32_t(RS) < 0);
  CASE(Bgez) BRANCH(int32_t(RS) >= 0);
  CASE(Bltzal) {
    bool take = int32_t(RS) < 0;
    LINK();
    BRANCH(take);
  }
  CASE(Bgezal) {
    bool take = int32_t(RS) >= 0;
    LINK();
    BRANCH(take);
  }
  CASE(Beql) BRANCH_LIKELY(RS == RT);
  CASE(Bnel) BRANCH_LIKELY(RS != RT);
  CASE(Blezl) BRANCH_LIKELY(int32_t(RS) <= 0);
  CASE(Bgtzl) BRANCH_LIKELY(int32_t(RS) > 0);
  CASE(Bltzl) BRANCH_LIKELY(int32_t(RS) < 0);
  CASE(Bgezl) BRANCH_LIKELY(int32_t(RS) >= 0);
  CASE(Bltzall) {
    bool take = int32_t(RS) < 0;
    LINK();
    BRANCH_LIKELY(take);
  }
  CASE(Bgezall) {
    bool take = int32_t(RS) >= 0;
    LINK();
    BRANCH_LIKELY(take);
  }

  CASE(Tge) TRAP_IF(int32_t(RS) >= int32_t(RT)); NEXT();
  CASE(Tgeu) TRAP_IF(RS >= RT); NEXT();
  CASE(Tlt) TRAP_IF(int32_t(RS) < int32_t(RT)); NEXT();
  CASE(Tltu) TRAP_IF(RS < RT); NEXT();
  CASE(Teq) TRAP_IF(RS == RT); NEXT();
  CASE(Tne) TRAP_IF(RS != RT); NEXT();
  CASE(Tgei) TRAP_IF(int32_t(RS) >= int32_t(op->imm)); NEXT();
  CASE(Tgeiu) TRAP_IF(RS >= op->imm); NEXT();
  CASE(Tlti) TRAP_IF(int32_t(RS) < int32_t(op->imm)); NEXT();
  CASE(Tltiu) TRAP_IF(RS < op->imm); NEXT();
  CASE(Teqi) TRAP_IF(RS == op->imm); NEXT();
  CASE(Tnei) TRAP_IF(RS != op->imm); NEXT();
  CASE(Syscall) RAISE(Exc::kSys);
  CASE(Break) RAISE(Exc::kBp);
  CASE(Sync) NEXT();

  LOADS(Lb, uint8_t, sext8)
  LOADS(Lbu, uint8_t, uint32_t)
  LOADS(Lh, uint16_t, sext16)
  LOADS(Lhu, uint16_t, uint32_t)
  LOADS(Lw, uint32_t, uint32_t)
  CASE(Lwl)
  CASE(Lwr) {
    uint32_t a = RS + op->imm, v, b = a & 3;
    Done done = load(a & ~3u, v, run, op);
    if (done != Done::kFaulted) {
      if (op->op == Op::kLwl) RT = (RT & (0x00ffffffu >> (b * 8))) | (v << ((3 - b) * 8));
      else RT = (RT & ~(0xffffffffu >> (b * 8))) | (v >> (b * 8));
    }
    r[0] = 0;
    ACCESSED(done);
    NEXT();
  }
  CASE(Ll) {
    uint32_t v = 0;
    Done done = load_linked(RS + op->imm, v, run, op);
    if (done != Done::kFaulted) RT = v;
    r[0] = 0;
    ACCESSED(done);
    NEXT();
  }
  STORES(Sb, uint8_t)
  STORES(Sh, uint16_t)
  STORES(Sw, uint32_t)
  CASE(Swl)
  CASE(Swr) ACCESSED(store_partial(RS + op->imm, RT, op->op == Op::kSwl, run, op)); NEXT();
  CASE(Sc) {
    bool stored = false;
    Done done = store_conditional(RS + op->imm, RT, stored, run, op);
    if (done != Done::kFaulted) RT = stored;
    r[0] = 0;
    ACCESSED(done);
    NEXT();
  }
  CASE(Pref) NEXT();

  CASE(Reserved) RAISE(Exc::kRi);
  CASE(Cop1Unusable) RAISE_CE(Exc::kCpU, 1);
  CASE(Cop2Unusable) RAISE_CE(Exc::kCpU, 2);

  // Joined operations (block.cpp): the first one's result v goes on to the
  // next without a trip through the register file, and so does the last
  // one's (t).
  // A shift or mask (first, into dest), then ADDU, XOR or OR of its result.
#define JOINED_COMBINE(name, src, first, dest, combine) \
  TWINS(name, src, {                                     \
    uint32_t v = first;                                  \
    dest = v;                                            \
    ++op;                                                \
    RD = t = RS combine v;                               \
  })
  JOINED_COMBINE(SllAddu, RT, x << op->imm, RD, +)
  JOINED_COMBINE(SllXor, RT, x << op->imm, RD, ^)
  JOINED_COMBINE(SllOr, RT, x << op->imm, RD, |)
  JOINED_COMBINE(SrlAddu, RT, x >> op->imm, RD, +)
  JOINED_COMBINE(SrlXor, RT, x >> op->imm, RD, ^)
  JOINED_COMBINE(SrlOr, RT, x >> op->imm, RD, |)
  JOINED_COMBINE(AndiAddu, RS, x & op->imm, RT, +)
  JOINED_COMBINE(AndiXor, RS, x & op->imm, RT, ^)
  JOINED_COMBINE(AndiOr, RS, x & op->imm, RT, |)
#undef JOINED_COMBINE
  TWINS(SllAdduLw, RT, {
    uint32_t v = x << op->imm;
    RD = v;
    ++op;
    v += RS;
    RD = v;
    ++op;
    LOAD_FROM(v, uint32_t, uint32_t);
  })
  TWINS(AdduLw, RS, {
    uint32_t v = x + RT;
    RD = v;
    ++op;
    LOAD_FROM(v, uint32_t, uint32_t);
  })
  TWINS(AdduLbu, RS, {
    uint32_t v = x + RT;
    RD = v;
    ++op;
    LOAD_FROM(v, uint8_t, uint32_t);
  })
  CASE(LuiLw) {
    uint32_t v = op->imm;
    RT = v;
    ++op;
    LOAD_FROM(v, uint32_t, uint32_t);
    NEXT();
  }
  CASE(LuiAddiu) {
    uint32_t v = op->imm;
    RT = v;
    ++op;
    RT = t = v + op->imm;
    NEXT();
  }
  CASE(LuiOri) {
    uint32_t v = op->imm;
    RT = v;
    ++op;
    RT = t = v | op->imm;
    NEXT();
  }

  // At a block's end the next block runs at once when the loop in run()
  // would run it: nothing needs attention and the slice has room for it.
  CASE(BlockEnd) {
    base += finish(run, op);
    const Block* next = chained_block(base < room ? room - base : 0);
    if (!next) return base;
    uint32_t pc = c.pc;
    run = Run{next->ops(), pc, pc + 4, nullptr, 0, fetch_host_ + (pc & 0xffc), next->count() * 4};
    op = run.ops;
    goto *kDispatch[size_t(op->op)];
  }

  // Never in a run: the interpreter's loop runs these itself.
  CASE(Cache)
  CASE(Mfc0)
  CASE(Mtc0)
  CASE(Tlbr)
  CASE(Tlbwi)
  CASE(Tlbwr)
  CASE(Tlbp)
  CASE(Eret)
  CASE(Wait)
  CASE(Native) LEAVE(finish(run, op));
#undef CASE
#undef NEXT
#undef RS
#undef RT
#undef RD
#undef LEAVE
#undef RAISE_CE
#undef RAISE
#undef BRANCH_TO
#undef BRANCH
#undef BRANCH_LIKELY
#undef LINK
#undef TRAP_IF
#undef ACCESSED
#undef LOAD_FROM
#undef STORE_AT
#undef TWINS
#undef LOADS
#undef STORES
}

}  // namespace sim
