#include "board.h"
#include "tlb_alias.h"

#include <cstdlib>
#include <cstring>

#include "devices/soc.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SIM_SANITIZED 1
#include <sanitizer/common_interface_defs.h>
#endif
#endif

namespace sim {

namespace {

Board* g_board = nullptr;
uint64_t g_boards_made = 0;

constexpr size_t kBootStackSize = 256 * 1024;

// The CP0 state in which the second thread's start-up code hands over to the
// kernel, before it turns interrupts on: the per-CPU trap set-up leaves only
// coprocessor 0 usable in Status (kernel mode, normal exception vectors,
// interrupts and exception levels off) and the CPU number in Context bits
// 31..25; the thread has cleared its own software interrupt.
void set_started_cpu_state(Cpu& cpu) {
  cpu.cp0.at(kCp0Status, 0) = kStatusCU0;
  cpu.cp0.at(kCp0Context, 0) = uint32_t(cpu.id) << 25;
  __atomic_fetch_and(cpu.soft_bits, ~(1u << (8 + (cpu.id & 1))), __ATOMIC_ACQ_REL);
  cpu.link = nullptr;
}

// A sanitizer starts its symbolizer (a forked child) at its first report.
// A report from code on a kernel stack would fork there, and kernel stacks
// are in simulated RAM, a shared mapping: the child's writes to that stack
// would reach the parent's, which would then take the child's path (exec
// the symbolizer in place of the board, or exit). So the symbolizer is
// started once here, on the host's own stack.
void start_symbolizer() {
#ifdef SIM_SANITIZED
  static bool started = false;
  if (started) return;
  started = true;
  char out[256];
  __sanitizer_symbolize_pc(reinterpret_cast<void*>(&start_symbolizer), "%F", out, sizeof out);
#endif
}

}  // namespace

Board::Board(const BoardConfig& config, Options options)
    : serial_(++g_boards_made),
      config_(config),
      options_(options),
      ram_(uint64_t{config.dram0_mb} << 20),
      window_(ram_),
      clock_(config.cpu_hz, options.time),
      scheduler_(cpus_, clock_, options.seed, options.parallel || config.parallel),
      tlx_(config.env, uint64_t{config.dram0_mb} << 20,
           Tlx::Host{
               .memory = [this](uint32_t a, uint64_t n) { return kernel_ram(a, n); },
               .exit = [this](int status) { end_run(status); },
               .ticks = [this] { return clock_.nanoseconds() / 1000; },
           }) {
  if (g_board) {
    std::fprintf(stderr, "sim: only one board at a time\n");
    std::abort();
  }
  g_board = this;
  start_symbolizer();
  if (scheduler_.parallel()) {
    device_lock_.enable();
    clock_.share(&device_lock_);
    links_.share();
  }
  bus_.set_lock(&device_lock_);
  for (int i = 0; i < Scheduler::kCpus; ++i) {
    cpus_[i].soft_bits = &soft_interrupt_bits_;
    cpus_[i].reset(i);
    interpreters_[i] = std::make_unique<Interpreter>(Interpreter::Env{
        .ram = &ram_,
        .bus = &bus_,
        .clock = &clock_,
        .natives = &native_code_,
        .links = &links_,
        .slice_end = [this] { scheduler_.checkpoint(); },
        .isa = config.cpu_isa,
        .running_cpu = [this] { return &current_cpu(); },
    });
    interpreters_[i]->attach(cpus_[i]);
    // An interrupt raised from outside also wakes the CPU from WAIT, and
    // the software-interrupt pair is both threads' to look at.
    cpus_[i].hooks.interrupt = [this, i, flag = cpus_[i].hooks.interrupt] {
      flag();
      scheduler_.wake(i);
    };
    cpus_[i].hooks.soft_interrupts_written = [this] {
      for (Cpu& c : cpus_) c.signal_interrupt();
    };
    cpus_[i].hooks.tlb_written = [this](const TlbEntry& old, const TlbEntry& e) { mirror_tlb_entry(old, e); };
    cpus_[i].hooks.core_register_written = [this](uint32_t sel, uint32_t value) {
      if (sel == kCoreThreadSel) thread_control_written(value);
    };
  }
  tlx_.echo_console_to(options.console_echo);
  register_native_code(kNativeReturn, [this](Cpu& cpu) { interpreters_[cpu.id]->request_stop(); });
  register_native(Tlx::kEntry, [this](uint32_t handle, uint32_t block, uint32_t, uint32_t) {
    DeviceGuard hold(&device_lock_);
    return static_cast<uint32_t>(tlx_.call(handle, block));
  });
  soc_ = attach_soc(*this, options.console_echo);
}

Board::~Board() { g_board = nullptr; }

Board& Board::current() {
  if (!g_board) {
    std::fprintf(stderr, "sim: the kernel called the board before one exists\n");
    std::abort();
  }
  return *g_board;
}

bool Board::exists() { return g_board != nullptr; }

uint8_t* Board::kseg_memory(uint32_t kaddr, uint64_t len) {
  if (kaddr < kKseg0 || kaddr >= kKseg2) return nullptr;
  uint32_t phys = kaddr & 0x1fffffff;
  if (uint64_t{phys} + len > kLowRamLimit) return nullptr;
  return ram_.phys(phys, len);
}

uint8_t* Board::kernel_ram(uint32_t kaddr, uint64_t len) {
  if (kaddr < kKseg2) return kseg_memory(kaddr, len);
  constexpr uint32_t kMappedKernelEnd = 0xE0000000;
  if (kaddr >= kMappedKernelEnd || uint64_t{kaddr} + len > kMappedKernelEnd) return nullptr;
  uint32_t offset = kaddr & 0x0fffffff;
  if (uint64_t{offset} + len > 0x10000000) return nullptr;
  return ram_.phys(kHighRamPhys + offset, len);
}

void Board::set_interrupt_line(int cpu, int ip, bool asserted) {
  cp0_set_line(cpus_[cpu], ip, asserted);
  cpus_[cpu].signal_interrupt();
}

void Board::register_native(uint32_t address, Native fn) {
  const Native* entry;
  {
    std::lock_guard<std::mutex> hold(natives_mutex_);
    owned_natives_.push_back(std::make_unique<const Native>(std::move(fn)));
    entry = owned_natives_.back().get();
    natives_[address] = entry;
  }
  register_native_code(address, [this, entry](Cpu& cpu) {
    uint32_t* r = cpu.gpr;
    uint32_t v0 = (*entry)(r[4], r[5], r[6], r[7]);
    // The CPU that goes on (the same, unless the call switched kernel
    // tasks and this one resumed on the other CPU) gets the registers.
    Cpu& now = current_cpu();
    if (&now != &cpu) {
      std::memcpy(now.gpr, cpu.gpr, sizeof now.gpr);
      now.hi = cpu.hi;
      now.lo = cpu.lo;
    }
    now.gpr[2] = v0;
    now.jump(now.gpr[31]);
  });
}

const Board::Native* Board::find_native(uint32_t address) {
  std::lock_guard<std::mutex> hold(natives_mutex_);
  auto it = natives_.find(address);
  return it == natives_.end() ? nullptr : it->second;
}

void Board::register_native_code(uint32_t address, NativeCode fn) {
  native_code_.add(address, std::move(fn));
  // In RAM the entry is marked by its instruction word, which the
  // interpreter recognises only at registered addresses.
  if (uint8_t* p = kseg_memory(address, 4)) std::memcpy(p, &kNativeEntryWord, 4);
}

// The kernel reaches DRAM above 256 MB through one wired entry of two
// 256 MB pages at 0xC0000000 (cached) and 0xD0000000 (uncached); once it is
// written, native code sees that memory at the same addresses. Entries of
// the alias window follow the TLB as it is written.
void Board::mirror_tlb_entry(const TlbEntry& old, const TlbEntry& e) {
  mirror_alias_entry(window_, old, e);
  constexpr uint32_t kPages256M = 0x1fffe000;
  uint32_t frame0 = (e.lo[0] >> 6) << 12, frame1 = (e.lo[1] >> 6) << 12;
  if ((e.entry_hi & 0xffffe000u) == kKseg2 && e.page_mask == kPages256M && frame0 == kHighRamPhys &&
      frame1 == kHighRamPhys && (e.lo[0] & e.lo[1] & kEntryLoValid))
    window_.map_high_ram();
}

void Board::note_store(uint32_t phys, uint32_t len) {
  if (uint8_t* p = ram_.phys(phys, len)) links_.store(p, len);
}

uint32_t Board::call_native(uint32_t address, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  const Native* fn = find_native(address);
  if (!fn) {
    if (kseg_memory(address, 4)) return call_interpreted(address, a0, a1, a2, a3);
    std::fprintf(stderr, "sim: call to %#x, where no code is\n", address);
    std::abort();
  }
  clock_.spend(Scheduler::kCheckpointCycles);
  return (*fn)(a0, a1, a2, a3);
}

uint32_t Board::call_interpreted(uint32_t address, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  struct Saved {
    uint32_t gpr[32], hi, lo, pc, next_pc;
    bool in_delay;
    uint8_t* link;
    uint32_t link_value;
  };
  Cpu& cpu = current_cpu();
  Saved saved{{}, cpu.hi, cpu.lo, cpu.pc, cpu.next_pc, cpu.in_delay_slot, cpu.link, cpu.link_value};
  std::memcpy(saved.gpr, cpu.gpr, sizeof saved.gpr);
  uint32_t& status = cpu.cp0.at(kCp0Status, 0);
  uint32_t ie = status & kStatusIE;
  status &= ~kStatusIE;

  uint32_t a[4] = {a0, a1, a2, a3};
  for (int i = 0; i < 4; ++i) cpu.gpr[4 + i] = a[i];
  cpu.gpr[31] = kNativeReturn;
  cpu.jump(address);
  cpu.poke();
  run_interpreted_until_stopped();

  Cpu& now = current_cpu();  // this CPU, or the other one if the code moved
  uint32_t v0 = now.gpr[2];
  std::memcpy(now.gpr, saved.gpr, sizeof saved.gpr);
  now.hi = saved.hi;
  now.lo = saved.lo;
  now.pc = saved.pc;
  now.next_pc = saved.next_pc;
  now.in_delay_slot = saved.in_delay;
  now.link = saved.link;
  now.link_value = saved.link_value;
  now.cp0.at(kCp0Status, 0) |= ie;
  now.poke();
  return v0;
}

void Board::run_interpreted_until_stopped() {
  // A native entry on the way may switch kernel tasks, and this flow may
  // come back on the other CPU: it goes on in that CPU's interpreter. A
  // WAIT idles the CPU until an interrupt is pending, as in full-system mode.
  for (;;) {
    int cpu = current_cpu().id;
    Interpreter::Stop stop = interpreters_[cpu]->run(UINT64_MAX);
    if (stop == Interpreter::Stop::kRequested) break;
    if (stop == Interpreter::Stop::kWait) interpreted_wait(cpu);
  }
}

Context& Board::new_context(void* stack_lo, size_t size, uintptr_t sp, Context::Entry entry, void* arg) {
  std::lock_guard<std::mutex> hold(contexts_mutex_);
  contexts_.push_back(std::make_unique<Context>(stack_lo, size, sp, entry, arg));
  return *contexts_.back();
}

int Board::run(Entry entry) {
  boot_args_ = BootArgs{entry, {Tlx::kHandle, 0, Tlx::kEntry, config_.seal}};
  BootArgs& args = boot_args_;
  boot_stack_ = std::make_unique<uint8_t[]>(kBootStackSize);
  auto top = reinterpret_cast<uintptr_t>(boot_stack_.get() + kBootStackSize) & ~uintptr_t{15};
  Context& boot = new_context(boot_stack_.get(), kBootStackSize, top, [](void* p) {
    auto* a = static_cast<Board::BootArgs*>(p);
    a->entry(a->a[0], a->a[1], a->a[2], a->a[3]);
  }, &args);

  Cpu& cpu0 = cpus_[0];
  for (int i = 0; i < 4; ++i) cpu0.gpr[4 + i] = args.a[i];
  scheduler_.set_current(0);
  scheduler_.start(0, &boot);
  running_ = true;
  if (scheduler_.parallel()) {
    scheduler_.run_parallel(device_lock_);
    exit_status_ = scheduler_.end_status();
  } else {
    Context::switch_to(main_, boot);
  }
  running_ = false;
  return exit_status_;
}

void Board::end_run(int status) {
  if (!running_) {
    exit_status_ = status;
    return;
  }
  if (scheduler_.parallel()) {
    scheduler_.end(status);  // does not return on a CPU's own thread
    return;
  }
  exit_status_ = status;
  Context::switch_to(*current_cpu().context, main_, /*abandon=*/true);
  std::abort();  // an ended run is never resumed
}

void Board::stack_jump(uint32_t base, uint32_t size, uint32_t sp, void (*fn)()) {
  // The function travels as the context's argument: each jump has its own.
  Context& next = new_context(kwin(base), size, reinterpret_cast<uintptr_t>(kwin(sp)),
                              [](void* p) { reinterpret_cast<void (*)()>(p)(); }, reinterpret_cast<void*>(fn));
  Cpu& cpu = current_cpu();
  Context* prev = cpu.context;
  cpu.context = &next;
  Context::switch_to(*prev, next, /*abandon=*/true);
  std::abort();
}

bool Board::start_cpu(int cpu, uint32_t base, uint32_t size, uint32_t sp, void (*fn)()) {
  if (!running_ || cpu < 0 || cpu >= Scheduler::kCpus || out_of_reset(cpu) || !fn) return false;
  if (!kernel_ram(base, size) || sp <= uint64_t{base} + 64 || sp > uint64_t{base} + size || sp % 16) return false;
  started_[cpu] = Started{this, fn};
  Context& ctx = new_context(kwin(base), size, reinterpret_cast<uintptr_t>(kwin(sp)), [](void* p) {
    auto* s = static_cast<Started*>(p);
    s->fn();
    s->board->scheduler().stop_current();
  }, &started_[cpu]);
  set_started_cpu_state(cpus_[cpu]);
  scheduler_.start(cpu, &ctx);
  return true;
}

}  // namespace sim
