// The interpreter's main loop: slices of instructions cut at clock events,
// interrupts between blocks, blocks of decoded operations run by
// interp_exec.cpp, and the instructions that leave the fast path (CP0,
// native entries) run here one at a time.
#include "interp.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr uint32_t kSlice = 4096;

}  // namespace

void LinkMonitor::break_links(const uint8_t* p, uint32_t len) {
  if (!shared_) return break_links_locked(p, len, nullptr);
  std::lock_guard<std::mutex> hold(mutex_);
  break_links_locked(p, len, nullptr);
}

void LinkMonitor::break_links_locked(const uint8_t* p, uint32_t len, const Cpu* except) {
  for (Cpu* cpu : cpus_)
    if (cpu != except && on_link(cpu->link.load(std::memory_order_relaxed), p, len))
      cpu->link.store(nullptr, std::memory_order_relaxed);
}

SIM_PROCESSOR_ACCESS uint32_t LinkMonitor::load_linked(Cpu& cpu, uint8_t* p) {
  uint32_t v;
  if (!shared_) {
    std::memcpy(&v, p, 4);
    cpu.link.store(p, std::memory_order_relaxed);
    return v;
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    cpu.link.store(p, std::memory_order_relaxed);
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
  epoch_key_ = page_key(0, epoch_);
}

void Interpreter::flush_cycles() {
  env_.clock->spend(unspent_);
  unspent_ = 0;
}

SIM_PROCESSOR_ACCESS Interpreter::Stop Interpreter::run(uint64_t budget) {
  Cpu& c = *cpu_;
  uint32_t pc, npc;
  bool in_delay;
  Stop result = Stop::kBudget;
  stop_ = false;
  attention_.store(true, std::memory_order_relaxed);
  if (c.state == CpuState::kWaiting) c.state = CpuState::kRunning;  // the caller ended the wait
  code_may_have_changed();  // by whatever ran since the last run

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
      if (!in_delay && !watch_) {
        const Block& block = block_at(pc & 0xffc);
        if (block.count() && block.count() <= left) {
          Run run{block.ops(), pc, pc + 4, nullptr, 0, fetch_host_ + (pc & 0xffc), block.count() * 4};
          left -= execute(run, left);
          LOAD_STATE();
          continue;
        }
        // The slice ends inside the block: its first instructions run up
        // to the slice's end.
        if (block.count()) {
          BlockOp part[Block::kMaxInstructions + 1];
          block.prefix(left, part);
          Run run{part, pc, pc + 4, nullptr, 0, fetch_host_ + (pc & 0xffc), left * 4};
          left -= execute(run, 0);
          LOAD_STATE();
          continue;
        }
      }
      // One instruction on its own: in a delay slot, while watching, or one
      // that leaves the fast path or cannot begin a block.
      --left;
      uint32_t word;
      std::memcpy(&word, fetch_host_ + (pc & 0xffc), 4);
      Decoded* d = &fetch_page_->insn[(pc & 0xffc) >> 2];
      if (__builtin_expect(d->word != word, 0)) *d = decode(word, env_.isa);

      switch (d->op) {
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
            continue;
          }
          break;
        case Op::kNative:
          ACCOUNT();
          SAVE_STATE();
          RESLICE();
          if (exec_native(pc, in_delay) == After::kMoved) return Stop::kMoved;
          LOAD_STATE();
          continue;
        default: {
          BlockOp alone[2] = {block_op(*d), BlockOp{Op::kBlockEnd}};
          Run run{alone, pc, npc, in_delay ? alone : nullptr, npc, nullptr, 0};
          execute(run, 0);
          LOAD_STATE();
          continue;
        }
      }
      pc = npc;
      npc += 4;
      in_delay = false;
    }
  slice_done:
    ACCOUNT();
    SAVE_STATE();
    if (result != Stop::kBudget) break;
    env_.slice_end();
    code_may_have_changed();
    LOAD_STATE();
  }
  SAVE_STATE();
  return result;
#undef SAVE_STATE
#undef LOAD_STATE
#undef ACCOUNT
#undef RESLICE
}

}  // namespace sim
