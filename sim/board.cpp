#include "board.h"

#include <cstdlib>
#include <cstring>

#include "devices/soc.h"

namespace sim {

namespace {

Board* g_board = nullptr;

constexpr size_t kBootStackSize = 256 * 1024;

// The CP0 state in which the second thread's start-up code hands over to the
// kernel, before it turns interrupts on: the per-CPU trap set-up leaves only
// coprocessor 0 usable in Status (kernel mode, normal exception vectors,
// interrupts and exception levels off) and the CPU number in Context bits
// 31..25; the thread has cleared its own software interrupt.
void set_started_cpu_state(Cpu& cpu) {
  cpu.cp0.at(kCp0Status, 0) = kStatusCU0;
  cpu.cp0.at(kCp0Context, 0) = uint32_t(cpu.id) << 25;
  *cpu.soft_bits &= ~(1u << (8 + (cpu.id & 1)));
  cpu.link = nullptr;
}

}  // namespace

Board::Board(const BoardConfig& config, Options options)
    : config_(config),
      options_(options),
      ram_(uint64_t{config.dram0_mb} << 20),
      window_(ram_),
      clock_(config.cpu_hz, options.time),
      scheduler_(cpus_, clock_, options.seed),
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
    });
    interpreters_[i]->attach(cpus_[i]);
    cpus_[i].hooks.tlb_written = [this](const TlbEntry& e) { mirror_tlb_entry(e); };
    cpus_[i].hooks.core_register_written = [this](uint32_t sel, uint32_t value) {
      if (sel == kCoreThreadSel) thread_control_written(value);
    };
  }
  tlx_.echo_console_to(options.console_echo);
  register_native_code(kNativeReturn, [this](Cpu& cpu) { interpreters_[cpu.id]->request_stop(); });
  register_native(Tlx::kEntry, [this](uint32_t handle, uint32_t block, uint32_t, uint32_t) {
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
  uint32_t bit = 1u << (8 + ip);
  uint32_t& cause = cpus_[cpu].cp0.at(kCp0Cause, 0);
  cause = asserted ? (cause | bit) : (cause & ~bit);
  cpus_[cpu].poke();
}

void Board::register_native(uint32_t address, Native fn) {
  natives_[address] = fn;
  register_native_code(address, [fn = std::move(fn)](Cpu& cpu) {
    uint32_t* r = cpu.gpr;
    r[2] = fn(r[4], r[5], r[6], r[7]);
    cpu.jump(r[31]);
  });
}

void Board::register_native_code(uint32_t address, NativeCode fn) {
  native_code_.add(address, std::move(fn));
  // In RAM the entry is marked by its instruction word, which the
  // interpreter recognises only at registered addresses.
  if (uint8_t* p = kseg_memory(address, 4)) std::memcpy(p, &kNativeEntryWord, 4);
}

// The kernel reaches DRAM above 256 MB through one wired entry of two
// 256 MB pages at 0xC0000000 (cached) and 0xD0000000 (uncached); once it is
// written, native code sees that memory at the same addresses.
void Board::mirror_tlb_entry(const TlbEntry& e) {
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
  auto it = natives_.find(address);
  if (it == natives_.end()) {
    if (kseg_memory(address, 4)) return call_interpreted(address, a0, a1, a2, a3);
    std::fprintf(stderr, "sim: call to %#x, where no code is\n", address);
    std::abort();
  }
  clock_.spend(Scheduler::kCheckpointCycles);
  return it->second(a0, a1, a2, a3);
}

uint32_t Board::call_interpreted(uint32_t address, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  struct Saved {
    uint32_t gpr[32], hi, lo, pc, next_pc;
    bool in_delay;
    uint8_t* link;
  };
  Cpu& cpu = current_cpu();
  Saved saved{{}, cpu.hi, cpu.lo, cpu.pc, cpu.next_pc, cpu.in_delay_slot, cpu.link};
  std::memcpy(saved.gpr, cpu.gpr, sizeof saved.gpr);
  uint32_t& status = cpu.cp0.at(kCp0Status, 0);
  uint32_t ie = status & kStatusIE;
  status &= ~kStatusIE;

  uint32_t a[4] = {a0, a1, a2, a3};
  for (int i = 0; i < 4; ++i) cpu.gpr[4 + i] = a[i];
  cpu.gpr[31] = kNativeReturn;
  cpu.jump(address);
  cpu.poke();
  Interpreter& interp = *interpreters_[cpu.id];
  while (interp.run(UINT64_MAX) != Interpreter::Stop::kRequested) {
  }
  uint32_t v0 = cpu.gpr[2];

  Cpu& now = current_cpu();  // the same CPU: its context resumed here
  std::memcpy(now.gpr, saved.gpr, sizeof saved.gpr);
  now.hi = saved.hi;
  now.lo = saved.lo;
  now.pc = saved.pc;
  now.next_pc = saved.next_pc;
  now.in_delay_slot = saved.in_delay;
  now.link = saved.link;
  now.cp0.at(kCp0Status, 0) |= ie;
  now.poke();
  return v0;
}

Context& Board::new_context(void* stack_lo, size_t size, uintptr_t sp, Context::Entry entry, void* arg) {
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
  cpu0.state = CpuState::kRunning;
  cpu0.context = &boot;
  scheduler_.set_current(0);
  running_ = true;
  Context::switch_to(main_, boot);
  running_ = false;
  return exit_status_;
}

void Board::end_run(int status) {
  exit_status_ = status;
  if (!running_) return;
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
  Cpu& c = cpus_[cpu];
  set_started_cpu_state(c);
  c.context = &ctx;
  c.state = CpuState::kRunning;
  return true;
}

}  // namespace sim
