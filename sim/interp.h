// The MIPS32 release 1 interpreter: runs one CPU's instructions in user or
// kernel mode with its CP0, TLB, exceptions and interrupts, optionally with
// the integer user instructions of release 2 (Env::isa).
//
// Speed comes from three caches: blocks of decoded instructions per
// physical page (block.h: each keeps its instruction words and is decoded
// again when memory holds others, so it never runs stale code, whoever wrote
// the memory), the host address of the page being fetched from, and a small
// table of host addresses of recently used data pages. The two address
// caches are dropped whenever translation may change (TLB writes, EntryHi,
// Status, exceptions, ERET, native calls).
//
// Interrupts and the clock are looked at between blocks: a block runs
// whole only when the slice has room for all of it (else its first
// instructions run up to the slice's end), and it ends after any access to
// a register, the only way its own instructions can change what is
// pending. A block goes straight on into the next one in the same page
// while nothing needs a look. So every interrupt is taken before the same
// instruction as if each instruction were checked, and a run stays
// reproducible from its seed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "block.h"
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

// The kernel registers entries while the other CPU may be running one, so
// an entry, once registered, lives as long as the table: a newer one at the
// same address only takes its place for later calls.
class NativeTable {
 public:
  void add(uint32_t address, NativeCode fn) {
    auto entry = std::make_unique<const NativeCode>(std::move(fn));
    std::unique_lock<std::shared_mutex> hold(mutex_);
    table_[address] = entry.get();
    owned_.push_back(std::move(entry));
  }
  const NativeCode* find(uint32_t address) const {
    std::shared_lock<std::shared_mutex> hold(mutex_);
    auto it = table_.find(address);
    return it == table_.end() ? nullptr : it->second;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<uint32_t, const NativeCode*> table_;
  std::vector<std::unique_ptr<const NativeCode>> owned_;
};

// The load links of the CPUs. Stores that are not the interpreter's own (the
// kernel's native stores to user memory, another interpreter) break links
// through this too. Once shared, the CPUs run on host threads of their own:
// a store-conditional then succeeds only if the word still holds what the
// load found and no other store to it was seen since, which is the
// architecture's meaning (any other store to the linked word breaks the
// link) on a host whose stores become visible in order (x86-64).
//
// A store only reads the CPUs' link words, each on a cache line of its own
// that no store writes: the monitor's lock and a link's word are written
// only when a store meets a live link on its bytes, so that two CPUs
// storing at full speed share no written cache line here.
class alignas(64) LinkMonitor {
 public:
  void watch(Cpu* cpu) { cpus_.push_back(cpu); }
  // The CPUs run on host threads of their own from now on.
  void share() { shared_ = true; }
  // A store to the host bytes [p, p + len) of RAM.
  void store(const uint8_t* p, uint32_t len) {
    for (Cpu* cpu : cpus_)
      if (on_link(cpu->link.load(std::memory_order_relaxed), p, len)) return break_links(p, len);
  }
  // LL of the aligned RAM word at p by cpu: links it and returns its value.
  uint32_t load_linked(Cpu& cpu, uint8_t* p);
  // SC of value to the aligned RAM word at p: stores it if cpu's link on
  // the word holds; the link goes either way.
  bool store_conditional(Cpu& cpu, uint8_t* p, uint32_t value);

 private:
  // Whether the linked word at link (none if null) has bytes in [p, p + len).
  static bool on_link(const uint8_t* link, const uint8_t* p, uint32_t len) {
    return link && link < p + len && p < link + 4;
  }
  void break_links(const uint8_t* p, uint32_t len);
  void break_links_locked(const uint8_t* p, uint32_t len, const Cpu* except);

  std::vector<Cpu*> cpus_;
  bool shared_ = false;
  std::mutex mutex_;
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
    // The CPU whose native context is running now: a native entry may
    // switch kernel tasks, and the task that comes back may have moved to
    // another CPU. Unset where only this CPU exists.
    std::function<Cpu*()> running_cpu;
  };

  enum class Stop {
    kBudget,     // ran the number of instructions asked for
    kRequested,  // request_stop() was called (by a native or a hook)
    kWait,       // WAIT with no interrupt pending: the caller decides
    kMoved,      // a native entry came back on another CPU, which goes on
                 // with the registers it returned (that CPU's interpreter)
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
    attention_.store(true, std::memory_order_relaxed);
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
    uint64_t key;      // page_key() of the virtual page and the epoch it was filled in
    uintptr_t addend;  // host address of the page's RAM less the virtual page's address
  };
  // One comparison finds a page that is valid in the current epoch (never
  // 0, so that an empty slot matches nothing); the low bits are clear, so
  // that a misaligned address matches nothing either.
  static uint64_t page_key(uint32_t vaddr, uint32_t epoch) { return uint64_t{epoch} << 32 | (vaddr & ~0xfffu); }
  struct DecodedPage {
    Decoded insn[1024];                   // for instructions run one at a time
    std::unique_ptr<Block> blocks[1024];  // by the offset of their first word
  };
  enum class Access { kFetch, kLoad, kStore };
  struct Translation {
    bool ok;
    uint64_t phys;
  };
  static constexpr int kDataSlots = 256;
  // Code pages recently fetched from, by virtual page (valid for one
  // translation epoch as the data slots are), and the decoded pages of
  // recent physical pages: kernel code crosses pages at most calls.
  static constexpr int kFetchSlots = 64;
  struct FetchRef {
    uint32_t tag;  // virtual page | 1 when valid
    uint32_t epoch;
    uint8_t* host;
    DecodedPage* page;
  };
  struct PageMemo {
    uint32_t phys_page;
    DecodedPage* page;
  };

  void forget_translations();
  // Whether an access of kind bit (4 fetch, 2 load, 1 store) at vaddr hits
  // the watch register pair; raises the watch exception when it does.
  bool watch_hit(uint32_t vaddr, uint32_t bit, uint32_t pc, bool in_delay);
  void raise_at(Exc code, uint32_t pc, bool in_delay, uint32_t ce, bool refill);
  Translation translate(uint32_t vaddr, Access access, uint32_t pc, bool in_delay);
  void raise_address_error(uint32_t vaddr, Access access, uint32_t pc, bool in_delay);
  void raise_tlb(Exc code, uint32_t vaddr, bool refill, uint32_t pc, bool in_delay);

  // Whether the CPU goes on in this interpreter after native code ran.
  enum class After { kHere, kMoved };
  enum class Fetch { kReady, kElsewhere, kMoved };
  // Fetch: makes fetch_host_/fetch_page_ cover pc, or raises an exception or
  // runs a native entry outside RAM (kElsewhere: pc changed).
  Fetch refill_fetch(uint32_t pc);
  DecodedPage* decoded_page(uint32_t phys_page);

  // The block that starts at offset in the page being fetched from, decoded
  // again when memory no longer holds its words.
  const Block& block_at(uint32_t offset) {
    Block* b = fetch_page_->blocks[offset >> 2].get();
    return b && b->checked == code_epoch_ ? *b : check_block(offset);
  }
  const Block& check_block(uint32_t offset);
  // Memory may have been written by someone other than this CPU's fast
  // path (native code, devices, the other CPU), or by a store to a page
  // that holds code: blocks are compared with memory again before they run.
  void code_may_have_changed() { ++code_epoch_; }

  // A run of operations (a block, or one instruction on its own) from pc,
  // the address of its first operation. next_pc is the address that
  // follows the first operation: pc + 4, or a branch's target when the
  // first operation is in that branch's delay slot.
  struct Run {
    const BlockOp* ops;
    uint32_t pc, next_pc;
    const BlockOp* delay;  // the operation in a delay slot, once known
    uint32_t target;       // where control goes after it
    // The host bytes the run was decoded from: a store into them ends the
    // run, so that the changed code is decoded before it runs.
    const uint8_t* code;
    uint32_t code_bytes;
    uint32_t address(const BlockOp* op) const {
      uint32_t k = uint32_t(op - ops);
      return k ? next_pc + 4 * (k - 1) : pc;
    }
  };
  // Runs the operations up to Op::kBlockEnd, an exception, or an access
  // after which the run must end, and on into the blocks that follow while
  // they fit in room instructions; leaves the CPU at the next instruction
  // and returns the number of instructions run (the faulting one included).
  uint32_t execute(Run& run, uint32_t room);
  // The block to run next, straight after one that ended at the CPU's pc,
  // if the loop in run() would run it without a look at anything else and
  // it fits in room instructions.
  const Block* chained_block(uint32_t room);
  uint32_t finish(const Run& run, const BlockOp* next);
  uint32_t fault(const Run& run, const BlockOp* op, Exc code, uint32_t ce = 0);

  // How an access of a run went: done, done but the run must end after the
  // instruction (a register was accessed, or code of the run was written),
  // or faulted with the exception raised.
  enum class Done : uint8_t { kGoOn, kEndRun, kFaulted };
  template <typename T>
  SIM_PROCESSOR_ACCESS Done load(uint32_t vaddr, T& out, const Run& run, const BlockOp* op);
  template <typename T>
  SIM_PROCESSOR_ACCESS Done store(uint32_t vaddr, T value, const Run& run, const BlockOp* op);
  Done load_linked(uint32_t vaddr, uint32_t& out, const Run& run, const BlockOp* op);
  Done store_conditional(uint32_t vaddr, uint32_t value, bool& stored, const Run& run, const BlockOp* op);
  Done store_partial(uint32_t vaddr, uint32_t value, bool left, const Run& run, const BlockOp* op);
  static Done after_store(const uint8_t* p, const Run& run) {
    return uintptr_t(p - run.code) < run.code_bytes ? Done::kEndRun : Done::kGoOn;
  }

  // Data: host address of [vaddr, vaddr + size) when it is RAM; null with an
  // exception raised, or with *mmio set to the physical address of a register.
  uint8_t* data_slow(uint32_t vaddr, uint32_t size, Access access, uint32_t pc, bool in_delay, uint64_t* mmio);
  SIM_PROCESSOR_ACCESS Done load_slow(uint32_t vaddr, uint32_t size, uint32_t& out, uint32_t pc, bool in_delay);
  SIM_PROCESSOR_ACCESS Done store_slow(uint32_t vaddr, uint32_t size, uint32_t value, uint32_t pc, bool in_delay,
                                       const Run& run);
  bool bus_access(uint64_t phys, uint32_t size, bool write, uint32_t& value, uint32_t pc, bool in_delay);

  // Host address of an aligned access of size bytes at vaddr to a page in
  // table: true with *p set, or false when the slow path must look.
  SIM_PROCESSOR_ACCESS inline bool data_fast(uint32_t vaddr, uint32_t size, const PageRef* table, uint8_t** p) {
    const PageRef& r = table[(vaddr >> 12) & (kDataSlots - 1)];
    if (r.key != (epoch_key_ | (vaddr & (~0xfffu | (size - 1))))) return false;
    *p = reinterpret_cast<uint8_t*>(r.addend + vaddr);
    return true;
  }

  // The instructions that leave the fast loop.
  bool exec_cop0(const Decoded& d, uint32_t pc, bool in_delay);
  void exec_eret();
  After exec_native(uint32_t pc, bool in_delay);
  bool take_interrupt_if_pending();
  void flush_cycles();

  Env env_;
  Cpu* cpu_ = nullptr;
  // Set from any thread when interrupts may have changed.
  std::atomic<bool> attention_{true};
  bool stop_ = false;
  uint64_t instructions_ = 0;
  uint64_t unspent_ = 0;  // instructions not yet spent on the clock

  uint32_t watch_ = 0;  // enabled watch conditions: no page is cached while set
  uint32_t epoch_ = 1;
  uint64_t epoch_key_ = page_key(0, 1);  // page_key() of page 0 in epoch_
  uint32_t fetch_tag_ = 1;  // virtual page | 0 while valid (never valid: 1)
  uint32_t fetch_epoch_ = 0;
  uint8_t* fetch_host_ = nullptr;
  DecodedPage* fetch_page_ = nullptr;
  PageRef read_[kDataSlots] = {};
  PageRef write_[kDataSlots] = {};
  FetchRef fetches_[kFetchSlots] = {};
  PageMemo decoded_memo_[kFetchSlots] = {};
  std::unordered_map<uint32_t, std::unique_ptr<DecodedPage>> decoded_;
  // Blocks compared with memory in this epoch run without another look.
  // Stores of the fast path never reach pages that hold code (those are not
  // kept in write_), so only code_may_have_changed() starts a new epoch;
  // with the CPUs on threads of their own every block is compared each time.
  uint64_t code_epoch_ = 1;
};

}  // namespace sim
