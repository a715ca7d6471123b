// The MIPS32 release 1 interpreter: runs one CPU's instructions in user or
// kernel mode with its CP0, TLB, exceptions and interrupts, optionally with
// the integer user instructions of release 2 (Env::isa).
//
// Speed comes from three caches: decoded instructions per physical page
// (each entry keeps its instruction word and is decoded again when memory
// holds another one, so it never runs stale code, whoever wrote the memory),
// the host address of the page being fetched from, and a small table of host
// addresses of recently used data pages. The two address caches are dropped
// whenever translation may change (TLB writes, EntryHi, Status, exceptions,
// ERET, native calls).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "bus.h"
#include "clock.h"
#include "cpu.h"
#include "decoded.h"
#include "memory.h"

namespace sim {

// Code at registered kernel addresses that runs natively when the
// interpreter reaches it. The function gets the whole register file and
// decides where the CPU continues (Cpu::jump), for example at ra.
using NativeCode = std::function<void(Cpu&)>;

class NativeTable {
 public:
  void add(uint32_t address, NativeCode fn) { table_[address] = std::move(fn); }
  const NativeCode* find(uint32_t address) const {
    auto it = table_.find(address);
    return it == table_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<uint32_t, NativeCode> table_;
};

// Stores that are not the interpreter's own (the kernel's native stores to
// user memory, another interpreter) break load-links through this.
class LinkMonitor {
 public:
  void watch(Cpu* cpu) { cpus_.push_back(cpu); }
  // A store to the host bytes [p, p + len) of RAM.
  void store(const uint8_t* p, uint32_t len) {
    if (!active_) return;
    break_links(p, len);
  }
  void linked() { active_ = true; }

 private:
  void break_links(const uint8_t* p, uint32_t len);

  std::vector<Cpu*> cpus_;
  bool active_ = false;
};

class Interpreter {
 public:
  struct Env {
    Ram* ram;
    Bus* bus;
    Clock* clock;
    NativeTable* natives;
    LinkMonitor* links;
    // Called every slice of instructions: the place to deliver due events
    // and to let another CPU run. Defaults to running the clock's events.
    std::function<void()> slice_end;
    // The instruction set this CPU executes.
    Isa isa = Isa::kMips32r1;
  };

  enum class Stop {
    kBudget,     // ran the number of instructions asked for
    kRequested,  // request_stop() was called (by a native or a hook)
    kWait,       // WAIT with no interrupt pending: the caller decides
  };

  explicit Interpreter(Env env);
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // Attaches the CPU this interpreter runs (once): its hooks wake the
  // interpreter when interrupts or translations change.
  void attach(Cpu& cpu);
  // Runs up to budget instructions.
  Stop run(uint64_t budget);
  void request_stop() {
    stop_ = true;
    attention_ = true;
  }
  // Instructions run since construction.
  uint64_t instructions() const { return instructions_; }

  // Raises an exception on the attached CPU as the hardware does, for the
  // instruction at pc (in a delay slot or not). Public for tests and for
  // the board's own use (machine checks from the seam).
  void raise(Exc code, uint32_t pc, bool in_delay, uint32_t ce = 0);

  // Translates a data access of native kernel code on the attached CPU as
  // the kernel-mode instruction at pc would: true with *phys set, or false
  // with the exception raised for that instruction (the CPU is at its
  // vector).
  bool translate_data(uint32_t vaddr, bool store, uint32_t pc, uint64_t* phys);

 private:
  struct PageRef {
    uint32_t tag;    // virtual page | 1 when valid
    uint32_t epoch;  // translation epoch it was filled in
    uint8_t* host;   // host address of the page's RAM
  };
  struct DecodedPage {
    Decoded insn[1024];
  };
  enum class Access { kFetch, kLoad, kStore };
  struct Translation {
    bool ok;
    uint64_t phys;
  };
  static constexpr int kDataSlots = 256;

  void forget_translations();
  // Whether an access of kind bit (4 fetch, 2 load, 1 store) at vaddr hits
  // the watch register pair; raises the watch exception when it does.
  bool watch_hit(uint32_t vaddr, uint32_t bit, uint32_t pc, bool in_delay);
  void raise_at(Exc code, uint32_t pc, bool in_delay, uint32_t ce, bool refill);
  Translation translate(uint32_t vaddr, Access access, uint32_t pc, bool in_delay);
  void raise_address_error(uint32_t vaddr, Access access, uint32_t pc, bool in_delay);
  void raise_tlb(Exc code, uint32_t vaddr, bool refill, uint32_t pc, bool in_delay);

  // Fetch: makes fetch_host_/fetch_page_ cover pc, or raises an exception or
  // runs a native entry outside RAM. Returns false when pc changed.
  bool refill_fetch(uint32_t pc);
  DecodedPage* decoded_page(uint32_t phys_page);

  // Data: host address of [vaddr, vaddr + size) when it is RAM; null with an
  // exception raised, or with *mmio set to the physical address of a register.
  uint8_t* data_slow(uint32_t vaddr, uint32_t size, Access access, uint32_t pc, bool in_delay, uint64_t* mmio);
  bool load_slow(uint32_t vaddr, uint32_t size, uint32_t& out, uint32_t pc, bool in_delay);
  bool store_slow(uint32_t vaddr, uint32_t size, uint32_t value, uint32_t pc, bool in_delay);
  bool bus_access(uint64_t phys, uint32_t size, bool write, uint32_t& value, uint32_t pc, bool in_delay);

  inline uint8_t* data_fast(uint32_t vaddr, PageRef* table) {
    PageRef& r = table[(vaddr >> 12) & (kDataSlots - 1)];
    if (r.tag == ((vaddr & ~0xfffu) | 1u) && r.epoch == epoch_) return r.host + (vaddr & 0xfff);
    return nullptr;
  }
  template <typename T>
  bool load(uint32_t vaddr, T& out, uint32_t pc, bool in_delay);
  template <typename T>
  bool store(uint32_t vaddr, T value, uint32_t pc, bool in_delay);

  // The instructions that leave the fast loop.
  bool exec_cop0(const Decoded& d, uint32_t pc, bool in_delay);
  void exec_eret();
  bool exec_native(uint32_t pc, bool in_delay);
  bool take_interrupt_if_pending();
  void flush_cycles();

  Env env_;
  Cpu* cpu_ = nullptr;
  bool attention_ = true;
  bool stop_ = false;
  uint64_t instructions_ = 0;
  uint64_t unspent_ = 0;  // instructions not yet spent on the clock

  uint32_t watch_ = 0;  // enabled watch conditions: no page is cached while set
  uint32_t epoch_ = 1;
  uint32_t fetch_tag_ = 1;  // virtual page | 0 while valid (never valid: 1)
  uint32_t fetch_epoch_ = 0;
  uint8_t* fetch_host_ = nullptr;
  DecodedPage* fetch_page_ = nullptr;
  PageRef read_[kDataSlots] = {};
  PageRef write_[kDataSlots] = {};
  std::unordered_map<uint32_t, std::unique_ptr<DecodedPage>> decoded_;
};

}  // namespace sim
