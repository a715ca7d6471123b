// The simulated board: RAM in the kernel window, the two CPUs and their
// scheduler, the clock, the register bus and the TLX firmware. One board
// exists at a time (the window has a fixed address); the seam's functions
// act on it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <unordered_map>

#include "board_config.h"
#include "bus.h"
#include "clock.h"
#include "cpu.h"
#include "device_lock.h"
#include "interp.h"
#include "memory.h"
#include "scheduler.h"
#include "tlx.h"

namespace sim {

struct Soc;

class Board {
 public:
  struct Options {
    Clock::Mode time = Clock::Mode::kVirtual;
    uint64_t seed = 1;
    // Each CPU on a host thread of its own (sim/scheduler.h); also set by
    // a board file's "parallel = yes".
    bool parallel = false;
    FILE* console_echo = nullptr;  // where the firmware console also goes
  };

  // The status with which a run ends when the kernel restarts the board
  // through the chip's restart registers.
  static constexpr int kRestartExitStatus = 100;
  // The status with which a run ends when the kernel halts or powers off
  // the board: its CPU then spins for good (zs_halt).
  static constexpr int kHaltExitStatus = 0;

  // The kernel's entry, called with the argument registers a0..a3.
  using Entry = void (*)(uint32_t, uint32_t, uint32_t, uint32_t);
  // Code at a registered address: called with a0..a3, returns v0.
  using Native = std::function<uint32_t(uint32_t, uint32_t, uint32_t, uint32_t)>;

  struct BootArgs {
    Entry entry;
    uint32_t a[4];
  };

  Board(const BoardConfig& config, Options options);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  static Board& current();
  static bool exists();
  // Tells boards apart, even one made where an earlier one was.
  uint64_t serial() const { return serial_; }

  // Starts CPU 0 at entry as the firmware does: a0 = firmware handle,
  // a2 = firmware call entry, a3 = hand-off seal. Returns the status with
  // which the run ended (the firmware's exit, or end_run).
  int run(Entry entry);
  // Full-system mode: the kernel is the mipsel image already loaded into
  // RAM (load_image), and every instruction of it runs in the interpreter.
  // CPU 0 starts at entry in its reset state with the firmware's hand-off
  // registers, as run() starts the hosted kernel.
  int run_image(uint32_t entry);
  // Loads an ELF image into RAM at its KSEG0/KSEG1 addresses; false with a
  // message when it is malformed or does not fit.
  bool load_image(const std::vector<uint8_t>& file, uint32_t* entry, std::string& error);
  bool full_system() const { return full_system_; }
  // Ends the run from inside it: run() returns status. Outside a run it only
  // records the status.
  void end_run(int status);
  bool running() const { return running_; }
  int exit_status() const { return exit_status_; }
  bool parallel() const { return scheduler_.parallel(); }

  Cpu& cpu(int n) { return cpus_[n]; }
  Cpu& current_cpu() { return cpus_[scheduler_.current()]; }
  Scheduler& scheduler() { return scheduler_; }
  Clock& clock() { return clock_; }
  Bus& bus() { return bus_; }
  Tlx& tlx() { return tlx_; }
  Ram& ram() { return ram_; }
  // The SoC's devices (sim/devices/soc.h).
  Soc& soc() { return *soc_; }
  Window& window() { return window_; }
  // Held around every device-model access in parallel mode.
  DeviceLock& device_lock() { return device_lock_; }
  const BoardConfig& config() const { return config_; }

  // Host pointer of [kaddr, kaddr + len) when it is RAM seen through KSEG0
  // or KSEG1, else null.
  uint8_t* kseg_memory(uint32_t kaddr, uint64_t len);
  // RAM at a kernel address: KSEG0/KSEG1, or DRAM above 256 MB through the
  // wired entry's 0xC0000000 and 0xD0000000 windows, which the firmware and
  // kernel stacks use as well (the firmware runs with the kernel's TLB).
  uint8_t* kernel_ram(uint32_t kaddr, uint64_t len);

  // Drives interrupt request line ip (2..7) into a CPU's Cause.IP bits; the
  // CPU takes it at its next check point or instruction boundary.
  void set_interrupt_line(int cpu, int ip, bool asserted);

  // Registers code at a kernel address (KSEG0, or KSEG1 outside RAM for the
  // boot firmware): native callers reach it through call_native, interpreted
  // code by jumping there. The a0..a3 form returns to ra with v0 set; the
  // register-file form decides itself where the CPU goes on.
  void register_native(uint32_t address, Native fn);
  void register_native_code(uint32_t address, NativeCode fn);
  // Whether native code is registered at address (a vector the kernel
  // serves natively holds no instructions in RAM).
  bool native_code_at(uint32_t address) const { return native_code_.find(address) != nullptr; }
  // Calls the code at address: registered native code, or MIPS code in RAM
  // through call_interpreted; an address with neither is a bus error in the
  // making and stops the board.
  uint32_t call_native(uint32_t address, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);
  // Runs the MIPS code at address on the current CPU, in kernel mode with
  // interrupts held off, until it returns to ra (kNativeReturn); returns v0.
  // The CPU's interpreted state (registers, pc) is kept around the call, so
  // that native entries may call generated code.
  uint32_t call_interpreted(uint32_t address, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);
  // The return address of call_interpreted: outside RAM, in the boot ROM's
  // window, where only a registered native entry can run.
  static constexpr uint32_t kNativeReturn = 0xBFC00F00;

  // Whether software holds thread 1 released from reset (CP0 22 select 2,
  // bit 0). Setting the bit starts the thread at the kernel's reset vector,
  // clearing it puts the thread back in reset (sim/thread_release.h).
  bool thread1_released() const { return thread1_released_; }
  void thread_control_written(uint32_t value);

  // The interpreter that runs a CPU's instructions.
  Interpreter& interpreter(int cpu) { return *interpreters_[cpu]; }
  // Runs the current CPU's interpreter until a native entry asks it to
  // stop; a flow that a task switch moved to the other CPU goes on there.
  void run_interpreted_until_stopped();
  // Native stores to RAM (the kernel's user-memory routines) report here,
  // so that they break load-links as interpreted stores do.
  void note_store(uint32_t phys, uint32_t len);

  // Continues the current CPU on a stack in simulated RAM, calling fn there.
  [[noreturn]] void stack_jump(uint32_t base, uint32_t size, uint32_t sp, void (*fn)());

  // Starts a dormant CPU (one held in reset, not the running one) on the
  // stack [base, base + size) in simulated RAM with its stack pointer at sp,
  // calling fn there, in the state the second thread's start-up code leaves
  // it (started_cpu_state). The scheduler interleaves it with the other CPU
  // at check points; when fn returns the CPU goes back to reset. False, with
  // nothing started, outside a run, for a CPU that is not dormant, or for a
  // stack outside RAM.
  bool start_cpu(int cpu, uint32_t base, uint32_t size, uint32_t sp, void (*fn)());
  // Whether a CPU is out of reset (running or waiting).
  bool out_of_reset(int cpu) const { return cpus_[cpu].state != CpuState::kDormant; }

 private:
  void mirror_tlb_entry(const TlbEntry& old, const TlbEntry& e);
  // Full-system mode: a CPU's context interprets its instructions for good;
  // WAIT idles it until an interrupt line it lets in is pending.
  [[noreturn]] void interpret_forever(int cpu);
  void interpreted_wait(int cpu);
  Context& interpreted_context(int cpu);
  void release_thread1();
  void hold_thread1_in_reset();
  Context& new_context(void* stack_lo, size_t size, uintptr_t sp, Context::Entry entry, void* arg);

  const Native* find_native(uint32_t address);

  uint64_t serial_;
  BoardConfig config_;
  Options options_;
  DeviceLock device_lock_;
  Ram ram_;
  Window window_;
  Clock clock_;
  Cpu cpus_[Scheduler::kCpus];
  Scheduler scheduler_;
  Bus bus_;
  Tlx tlx_;
  std::mutex natives_mutex_;
  // Registered functions live as long as the board (NativeTable's reason).
  std::unordered_map<uint32_t, const Native*> natives_;
  std::deque<std::unique_ptr<const Native>> owned_natives_;
  NativeTable native_code_;
  LinkMonitor links_;
  uint32_t soft_interrupt_bits_ = 0;  // Cause bits 9..8, shared by both threads
  std::unique_ptr<Interpreter> interpreters_[Scheduler::kCpus];

  Context main_;
  std::mutex contexts_mutex_;
  std::deque<std::unique_ptr<Context>> contexts_;
  // What each CPU started by start_cpu runs.
  struct Started {
    Board* board;
    void (*fn)();
  };
  Started started_[Scheduler::kCpus] = {};
  // The kernel's entry and the firmware's hand-off registers, for the boot context.
  BootArgs boot_args_{};
  std::unique_ptr<uint8_t[]> boot_stack_;
  std::unique_ptr<uint8_t[]> reset_stack_;  // where thread 1's reset vector runs
  bool running_ = false;
  bool full_system_ = false;
  std::unique_ptr<uint8_t[]> cpu_stacks_[Scheduler::kCpus];  // full-system mode
  bool thread1_released_ = false;
  int exit_status_ = 0;
  std::unique_ptr<Soc> soc_;  // last: its devices use the members above
};

}  // namespace sim
