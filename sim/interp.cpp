// The interpreter's main loop: fetch through the decoded-instruction cache,
// one switch over the pre-decoded operation, and the slow paths (memory
// misses, CP0, exceptions) out of line.
#include "interp.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

inline uint32_t clz32(uint32_t v) { return v ? uint32_t(__builtin_clz(v)) : 32; }

inline uint32_t rotr32(uint32_t v, uint32_t n) { return n ? (v >> n) | (v << (32 - n)) : v; }
// The low size bits (1..32).
inline uint32_t low_mask(uint32_t size) { return uint32_t((uint64_t{1} << size) - 1); }

inline uint64_t hilo(const Cpu& c) { return (uint64_t{c.hi} << 32) | c.lo; }
inline void set_hilo(Cpu& c, uint64_t v) {
  c.hi = uint32_t(v >> 32);
  c.lo = uint32_t(v);
}

constexpr uint32_t kSlice = 4096;

}  // namespace

void LinkMonitor::break_links(const uint8_t* p, uint32_t len) {
  if (!shared_) return break_links_locked(p, len, nullptr);
  std::lock_guard<std::mutex> hold(mutex_);
  break_links_locked(p, len, nullptr);
}

void LinkMonitor::break_links_locked(const uint8_t* p, uint32_t len, const Cpu* except) {
  bool any = false;
  for (Cpu* cpu : cpus_) {
    uint8_t* link = cpu->link.load(std::memory_order_relaxed);
    if (!link) continue;
    if (cpu != except && link < p + len && p < link + 4) {
      cpu->link.store(nullptr, std::memory_order_relaxed);
      continue;
    }
    any = true;
  }
  active_.store(any, std::memory_order_relaxed);
}

SIM_PROCESSOR_ACCESS uint32_t LinkMonitor::load_linked(Cpu& cpu, uint8_t* p) {
  uint32_t v;
  if (!shared_) {
    std::memcpy(&v, p, 4);
    cpu.link.store(p, std::memory_order_relaxed);
    active_.store(true, std::memory_order_relaxed);
    return v;
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    cpu.link.store(p, std::memory_order_relaxed);
    active_.store(true, std::memory_order_relaxed);
  }
  // Every store the other CPU makes after this fence sees the link and
  // breaks it; one made before is in the value loaded.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  v = __atomic_load_n(reinterpret_cast<uint32_t*>(p), __ATOMIC_RELAXED);
  cpu.link_value = v;
  return v;
}

SIM_PROCESSOR_ACCESS bool LinkMonitor::store_conditional(Cpu& cpu, uint8_t* p, uint32_t value) {
  if (!shared_) {
    bool ok = cpu.link.load(std::memory_order_relaxed) == p;
    if (ok) {
      std::memcpy(p, &value, 4);
      store(p, 4);
    }
    cpu.link.store(nullptr, std::memory_order_relaxed);
    return ok;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  uint32_t expected = cpu.link_value;
  // A store of the other CPU that was made before the link was seen but
  // changed the word fails the exchange.
  bool ok = cpu.link.load(std::memory_order_relaxed) == p &&
            __atomic_compare_exchange_n(reinterpret_cast<uint32_t*>(p), &expected, value, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED);
  cpu.link.store(nullptr, std::memory_order_relaxed);
  if (ok) break_links_locked(p, 4, &cpu);
  return ok;
}

Interpreter::Interpreter(Env env) : env_(std::move(env)) {
  if (!env_.slice_end) env_.slice_end = [clock = env_.clock] { clock->run_due_events(); };
}

Interpreter::~Interpreter() {
  if (cpu_) cpu_->hooks.attention = nullptr;
}

void Interpreter::attach(Cpu& cpu) {
  cpu_ = &cpu;
  env_.links->watch(&cpu);
  cpu.hooks.attention = [this] {
    attention_.store(true, std::memory_order_relaxed);
    forget_translations();
  };
  cpu.hooks.interrupt = [this] { attention_.store(true, std::memory_order_release); };
  forget_translations();
}

void Interpreter::forget_translations() {
  fetch_tag_ = 1;
  watch_ = cpu_ ? cpu_->cp0.at(kCp0WatchLo, 0) & 7 : 0;
  if (++epoch_ == 0) {
    std::memset(read_, 0, sizeof read_);
    std::memset(write_, 0, sizeof write_);
    std::memset(fetches_, 0, sizeof fetches_);
    epoch_ = 1;
  }
}

void Interpreter::flush_cycles() {
  env_.clock->spend(unspent_);
  unspent_ = 0;
}

template <typename T>
inline bool Interpreter::load(uint32_t vaddr, T& out, uint32_t pc, bool in_delay) {
  if ((vaddr & (sizeof(T) - 1)) == 0) {
    if (uint8_t* p = data_fast(vaddr, read_)) {
      std::memcpy(&out, p, sizeof(T));
      return true;
    }
  }
  uint32_t v;
  if (!load_slow(vaddr, sizeof(T), v, pc, in_delay)) return false;
  out = T(v);
  return true;
}

template <typename T>
inline bool Interpreter::store(uint32_t vaddr, T value, uint32_t pc, bool in_delay) {
  if ((vaddr & (sizeof(T) - 1)) == 0) {
    if (uint8_t* p = data_fast(vaddr, write_)) {
      std::memcpy(p, &value, sizeof(T));
      env_.links->store(p, sizeof(T));
      return true;
    }
  }
  return store_slow(vaddr, sizeof(T), value, pc, in_delay);
}

SIM_PROCESSOR_ACCESS Interpreter::Stop Interpreter::run(uint64_t budget) {
  Cpu& c = *cpu_;
  uint32_t* r = c.gpr;
  uint32_t pc, npc;
  bool in_delay;
  Stop result = Stop::kBudget;
  stop_ = false;
  attention_.store(true, std::memory_order_relaxed);
  if (c.state == CpuState::kWaiting) c.state = CpuState::kRunning;  // the caller ended the wait

#define SAVE_STATE() (c.pc = pc, c.next_pc = npc, c.in_delay_slot = in_delay)
#define LOAD_STATE() (pc = c.pc, npc = c.next_pc, in_delay = c.in_delay_slot)
  LOAD_STATE();

  while (budget) {
    // A slice ends at the next clock event, so that timers and devices
    // interrupt at the instruction where they are due.
    uint64_t limit = kSlice;
    uint64_t next = env_.clock->next_event(), now = env_.clock->cycles();
    if (env_.clock->mode() == Clock::Mode::kVirtual && next != UINT64_MAX) limit = next > now ? std::min(limit, next - now) : 1;
    uint32_t slice = uint32_t(std::min(budget, limit));
    budget -= slice;
    uint32_t left = slice;
    // Time is spent for the instructions run so far whenever the outside
    // world may look at it.
#define ACCOUNT()                        \
  do {                                   \
    uint32_t ran_ = slice - left;        \
    unspent_ += ran_;                    \
    instructions_ += ran_;               \
    slice = left;                        \
    flush_cycles();                      \
  } while (0)

    // Ends the slice after the current instruction, giving back the rest.
#define RESLICE()     \
  do {                \
    budget += left;   \
    slice -= left;    \
    left = 0;         \
  } while (0)

    while (left) {
      if (attention_.load(std::memory_order_relaxed) && attention_.exchange(false, std::memory_order_acquire)) {
        if (stop_) {
          budget = 0;
          result = Stop::kRequested;
          stop_ = false;  // a run nested in a native entry leaves the outer one going
          break;
        }
        SAVE_STATE();
        if (take_interrupt_if_pending()) LOAD_STATE();
      }
      if ((pc & ~0xffcu) != fetch_tag_) {
        SAVE_STATE();
        Fetch f = refill_fetch(pc);
        if (f == Fetch::kMoved) return Stop::kMoved;
        if (f == Fetch::kElsewhere) {
          --left;
          RESLICE();  // an exception, or a native entry outside RAM
          LOAD_STATE();
          continue;
        }
      }
      --left;
      uint32_t word;
      std::memcpy(&word, fetch_host_ + (pc & 0xffc), 4);
      Decoded* d = &fetch_page_->insn[(pc & 0xffc) >> 2];
      if (__builtin_expect(d->word != word, 0)) *d = decode(word, env_.isa);

#define RS r[d->rs]
#define RT r[d->rt]
#define RD r[d->rd]
#define RAISE_CE(code, ce)              \
  do {                                  \
    raise(code, pc, in_delay, ce);      \
    LOAD_STATE();                       \
    goto next_iteration;                \
  } while (0)
#define RAISE(code) RAISE_CE(code, 0)
#define BRANCH(cond)                       \
  do {                                     \
    uint32_t target_ = pc + 4 + d->imm;    \
    bool take_ = (cond);                   \
    pc = npc;                              \
    npc = take_ ? target_ : npc + 4;       \
    in_delay = true;                       \
    goto next_iteration;                   \
  } while (0)
#define BRANCH_LIKELY(cond)                \
  do {                                     \
    if (cond) BRANCH(true);                \
    pc = npc + 4;                          \
    npc = pc + 4;                          \
    in_delay = false;                      \
    goto next_iteration;                   \
  } while (0)
#define TRAP_IF(cond)                      \
  do {                                     \
    if (cond) RAISE(Exc::kTr);             \
  } while (0)
#define MEMORY_FAULT()                     \
  do {                                     \
    LOAD_STATE();                          \
    goto next_iteration;                   \
  } while (0)

      switch (d->op) {
        case Op::kNop: break;
        case Op::kSll: RD = RT << d->imm; break;
        case Op::kSrl: RD = RT >> d->imm; break;
        case Op::kSra: RD = uint32_t(int32_t(RT) >> d->imm); break;
        case Op::kSllv: RD = RT << (RS & 31); break;
        case Op::kSrlv: RD = RT >> (RS & 31); break;
        case Op::kSrav: RD = uint32_t(int32_t(RT) >> (RS & 31)); break;
        case Op::kAdd: {
          int32_t v;
          if (__builtin_add_overflow(int32_t(RS), int32_t(RT), &v)) RAISE(Exc::kOv);
          RD = uint32_t(v);
          r[0] = 0;
          break;
        }
        case Op::kAddu: RD = RS + RT; break;
        case Op::kSub: {
          int32_t v;
          if (__builtin_sub_overflow(int32_t(RS), int32_t(RT), &v)) RAISE(Exc::kOv);
          RD = uint32_t(v);
          r[0] = 0;
          break;
        }
        case Op::kSubu: RD = RS - RT; break;
        case Op::kAnd: RD = RS & RT; break;
        case Op::kOr: RD = RS | RT; break;
        case Op::kXor: RD = RS ^ RT; break;
        case Op::kNor: RD = ~(RS | RT); break;
        case Op::kSlt: RD = int32_t(RS) < int32_t(RT); break;
        case Op::kSltu: RD = RS < RT; break;
        case Op::kMovz: if (RT == 0) RD = RS; break;
        case Op::kMovn: if (RT != 0) RD = RS; break;
        case Op::kMfhi: RD = c.hi; break;
        case Op::kMthi: c.hi = RS; break;
        case Op::kMflo: RD = c.lo; break;
        case Op::kMtlo: c.lo = RS; break;
        case Op::kMult: set_hilo(c, uint64_t(int64_t(int32_t(RS)) * int32_t(RT))); break;
        case Op::kMultu: set_hilo(c, uint64_t{RS} * RT); break;
        case Op::kDiv: {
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
          break;
        }
        case Op::kDivu: {
          uint32_t a = RS, b = RT;
          if (b == 0) {
            c.lo = 0xffffffffu;
            c.hi = a;
          } else {
            c.lo = a / b;
            c.hi = a % b;
          }
          break;
        }
        case Op::kMadd: set_hilo(c, hilo(c) + uint64_t(int64_t(int32_t(RS)) * int32_t(RT))); break;
        case Op::kMaddu: set_hilo(c, hilo(c) + uint64_t{RS} * RT); break;
        case Op::kMsub: set_hilo(c, hilo(c) - uint64_t(int64_t(int32_t(RS)) * int32_t(RT))); break;
        case Op::kMsubu: set_hilo(c, hilo(c) - uint64_t{RS} * RT); break;
        case Op::kMul: RD = uint32_t(int32_t(RS) * int64_t(int32_t(RT))); break;
        case Op::kClz: RD = clz32(RS); break;
        case Op::kClo: RD = clz32(~RS); break;
        case Op::kRotr: RD = rotr32(RT, d->imm); break;
        case Op::kRotrv: RD = rotr32(RT, RS & 31); break;
        case Op::kExt: RT = (RS >> (d->imm & 0xff)) & low_mask(d->imm >> 8); break;
        case Op::kIns: {
          uint32_t pos = d->imm & 0xff, mask = low_mask(d->imm >> 8) << pos;
          RT = (RT & ~mask) | ((RS << pos) & mask);
          break;
        }
        case Op::kWsbh: RD = ((RT & 0x00ff00ffu) << 8) | ((RT >> 8) & 0x00ff00ffu); break;
        case Op::kSeb: RD = uint32_t(int32_t(int8_t(RT))); break;
        case Op::kSeh: RD = uint32_t(int32_t(int16_t(RT))); break;

        case Op::kAddi: {
          int32_t v;
          if (__builtin_add_overflow(int32_t(RS), int32_t(d->imm), &v)) RAISE(Exc::kOv);
          RT = uint32_t(v);
          r[0] = 0;
          break;
        }
        case Op::kAddiu: RT = RS + d->imm; break;
        case Op::kSlti: RT = int32_t(RS) < int32_t(d->imm); break;
        case Op::kSltiu: RT = RS < d->imm; break;
        case Op::kAndi: RT = RS & d->imm; break;
        case Op::kOri: RT = RS | d->imm; break;
        case Op::kXori: RT = RS ^ d->imm; break;
        case Op::kLui: RT = d->imm; break;

        case Op::kJ: {
          uint32_t target = ((pc + 4) & 0xf0000000u) | d->imm;
          pc = npc;
          npc = target;
          in_delay = true;
          goto next_iteration;
        }
        case Op::kJal: {
          uint32_t target = ((pc + 4) & 0xf0000000u) | d->imm;
          r[31] = pc + 8;
          pc = npc;
          npc = target;
          in_delay = true;
          goto next_iteration;
        }
        case Op::kJr: {
          uint32_t target = RS;
          pc = npc;
          npc = target;
          in_delay = true;
          goto next_iteration;
        }
        case Op::kJalr: {
          uint32_t target = RS;
          RD = pc + 8;
          r[0] = 0;
          pc = npc;
          npc = target;
          in_delay = true;
          goto next_iteration;
        }
        case Op::kBeq: BRANCH(RS == RT);
        case Op::kBne: BRANCH(RS != RT);
        case Op::kBlez: BRANCH(int32_t(RS) <= 0);
        case Op::kBgtz: BRANCH(int32_t(RS) > 0);
        case Op::kBltz: BRANCH(int32_t(RS) < 0);
        case Op::kBgez: BRANCH(int32_t(RS) >= 0);
        case Op::kBltzal: {
          bool take = int32_t(RS) < 0;
          r[31] = pc + 8;
          BRANCH(take);
        }
        case Op::kBgezal: {
          bool take = int32_t(RS) >= 0;
          r[31] = pc + 8;
          BRANCH(take);
        }
        case Op::kBeql: BRANCH_LIKELY(RS == RT);
        case Op::kBnel: BRANCH_LIKELY(RS != RT);
        case Op::kBlezl: BRANCH_LIKELY(int32_t(RS) <= 0);
        case Op::kBgtzl: BRANCH_LIKELY(int32_t(RS) > 0);
        case Op::kBltzl: BRANCH_LIKELY(int32_t(RS) < 0);
        case Op::kBgezl: BRANCH_LIKELY(int32_t(RS) >= 0);
        case Op::kBltzall: {
          bool take = int32_t(RS) < 0;
          r[31] = pc + 8;
          BRANCH_LIKELY(take);
        }
        case Op::kBgezall: {
          bool take = int32_t(RS) >= 0;
          r[31] = pc + 8;
          BRANCH_LIKELY(take);
        }

        case Op::kTge: TRAP_IF(int32_t(RS) >= int32_t(RT)); break;
        case Op::kTgeu: TRAP_IF(RS >= RT); break;
        case Op::kTlt: TRAP_IF(int32_t(RS) < int32_t(RT)); break;
        case Op::kTltu: TRAP_IF(RS < RT); break;
        case Op::kTeq: TRAP_IF(RS == RT); break;
        case Op::kTne: TRAP_IF(RS != RT); break;
        case Op::kTgei: TRAP_IF(int32_t(RS) >= int32_t(d->imm)); break;
        case Op::kTgeiu: TRAP_IF(RS >= d->imm); break;
        case Op::kTlti: TRAP_IF(int32_t(RS) < int32_t(d->imm)); break;
        case Op::kTltiu: TRAP_IF(RS < d->imm); break;
        case Op::kTeqi: TRAP_IF(RS == d->imm); break;
        case Op::kTnei: TRAP_IF(RS != d->imm); break;
        case Op::kSyscall: RAISE(Exc::kSys);
        case Op::kBreak: RAISE(Exc::kBp);
        case Op::kSync: break;

        case Op::kLb: {
          uint8_t v;
          if (!load(RS + d->imm, v, pc, in_delay)) MEMORY_FAULT();
          RT = uint32_t(int32_t(int8_t(v)));
          r[0] = 0;
          break;
        }
        case Op::kLbu: {
          uint8_t v;
          if (!load(RS + d->imm, v, pc, in_delay)) MEMORY_FAULT();
          RT = v;
          r[0] = 0;
          break;
        }
        case Op::kLh: {
          uint16_t v;
          if (!load(RS + d->imm, v, pc, in_delay)) MEMORY_FAULT();
          RT = uint32_t(int32_t(int16_t(v)));
          r[0] = 0;
          break;
        }
        case Op::kLhu: {
          uint16_t v;
          if (!load(RS + d->imm, v, pc, in_delay)) MEMORY_FAULT();
          RT = v;
          r[0] = 0;
          break;
        }
        case Op::kLw: {
          uint32_t v;
          if (!load(RS + d->imm, v, pc, in_delay)) MEMORY_FAULT();
          RT = v;
          r[0] = 0;
          break;
        }
        case Op::kLwl: {
          uint32_t a = RS + d->imm, v;
          if (!load(a & ~3u, v, pc, in_delay)) MEMORY_FAULT();
          uint32_t b = a & 3;
          RT = (RT & (0x00ffffffu >> (b * 8))) | (v << ((3 - b) * 8));
          r[0] = 0;
          break;
        }
        case Op::kLwr: {
          uint32_t a = RS + d->imm, v;
          if (!load(a & ~3u, v, pc, in_delay)) MEMORY_FAULT();
          uint32_t b = a & 3;
          RT = (RT & ~(0xffffffffu >> (b * 8))) | (v >> (b * 8));
          r[0] = 0;
          break;
        }
        case Op::kLl: {
          uint32_t a = RS + d->imm, v;
          uint64_t mmio = 0;
          uint8_t* p = (a & 3) == 0 ? data_fast(a, read_) : nullptr;
          if (!p) {
            p = data_slow(a, 4, Access::kLoad, pc, in_delay, &mmio);
            if (!p && !mmio) MEMORY_FAULT();
          }
          if (p) {
            v = env_.links->load_linked(c, p);
          } else {
            if (!bus_access(mmio, 4, false, v, pc, in_delay)) MEMORY_FAULT();
            c.link.store(nullptr, std::memory_order_relaxed);  // registers cannot be linked: SC to them fails
          }
          RT = v;
          r[0] = 0;
          break;
        }
        case Op::kSb:
          if (!store(RS + d->imm, uint8_t(RT), pc, in_delay)) MEMORY_FAULT();
          break;
        case Op::kSh:
          if (!store(RS + d->imm, uint16_t(RT), pc, in_delay)) MEMORY_FAULT();
          break;
        case Op::kSw:
          if (!store(RS + d->imm, RT, pc, in_delay)) MEMORY_FAULT();
          break;
        case Op::kSwl:
        case Op::kSwr: {
          uint32_t a = RS + d->imm, v, b = a & 3;
          // The write permission is checked before the word is read.
          uint64_t mmio = 0;
          uint8_t* p = data_slow(a & ~3u, 4, Access::kStore, pc, in_delay, &mmio);
          if (!p && !mmio) MEMORY_FAULT();
          if (p) std::memcpy(&v, p, 4);
          else if (!bus_access(mmio, 4, false, v, pc, in_delay)) MEMORY_FAULT();
          if (d->op == Op::kSwl) v = (v & (0xffffff00u << (b * 8))) | (RT >> ((3 - b) * 8));
          else v = (v & (0x00ffffffu >> ((3 - b) * 8))) | (RT << (b * 8));
          if (!store(a & ~3u, v, pc, in_delay)) MEMORY_FAULT();
          break;
        }
        case Op::kSc: {
          uint32_t a = RS + d->imm;
          uint64_t mmio = 0;
          uint8_t* p = (a & 3) == 0 ? data_fast(a, write_) : nullptr;
          if (!p) {
            p = data_slow(a, 4, Access::kStore, pc, in_delay, &mmio);
            if (!p && !mmio) MEMORY_FAULT();
          }
          // Without the link the store is not made, but the address must
          // still be one the CPU may store to.
          bool ok = false;
          if (p) ok = env_.links->store_conditional(c, p, RT);
          else c.link.store(nullptr, std::memory_order_relaxed);
          RT = ok;
          r[0] = 0;
          break;
        }
        case Op::kPref: break;

        case Op::kCache:
        case Op::kMfc0:
        case Op::kMtc0:
        case Op::kTlbr:
        case Op::kTlbwi:
        case Op::kTlbwr:
        case Op::kTlbp:
        case Op::kEret:
        case Op::kWait:
          ACCOUNT();
          SAVE_STATE();
          // CP0 writes may schedule timer events: the slice ends here and
          // the next one is cut to the new events.
          RESLICE();
          if (!exec_cop0(*d, pc, in_delay)) {
            if (c.state == CpuState::kWaiting) {
              budget = 0;
              result = Stop::kWait;
              LOAD_STATE();
              goto slice_done;
            }
            LOAD_STATE();
            goto next_iteration;
          }
          break;

        case Op::kReserved: RAISE(Exc::kRi);
        case Op::kCop1Unusable: RAISE_CE(Exc::kCpU, 1);
        case Op::kCop2Unusable: RAISE_CE(Exc::kCpU, 2);
        case Op::kNative:
          ACCOUNT();
          SAVE_STATE();
          RESLICE();
          if (exec_native(pc, in_delay) == After::kMoved) return Stop::kMoved;
          LOAD_STATE();
          goto next_iteration;
      }
      pc = npc;
      npc += 4;
      in_delay = false;
    next_iteration:;
    }
  slice_done:
    ACCOUNT();
    SAVE_STATE();
    if (result != Stop::kBudget) break;
    env_.slice_end();
    LOAD_STATE();
  }
  SAVE_STATE();
  return result;
#undef SAVE_STATE
#undef LOAD_STATE
#undef ACCOUNT
#undef RESLICE
#undef RS
#undef RT
#undef RD
#undef RAISE_CE
#undef RAISE
#undef BRANCH
#undef BRANCH_LIKELY
#undef TRAP_IF
#undef MEMORY_FAULT
}

}  // namespace sim
