#include "native_exception.h"

#include <zelvo/seam.h>

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "board.h"
#include "memory.h"
#include "nmi.h"

// Defined by the hosted kernel; absent when only the board is linked.
extern "C" void kernel_general_exception(void) __attribute__((weak));
extern "C" void kernel_stack_owner(uint32_t base, char* out, uint32_t size) __attribute__((weak));
// The sanitizers' symbolising report of the calling thread's stack.
extern "C" void __sanitizer_print_stack_trace(void) __attribute__((weak));

namespace sim {

namespace {

NativeVector g_vector = kernel_general_exception;

// The exception entry of an interrupt, as the processor does it.
void enter_interrupt_exception(Cpu& cpu) {
  uint32_t& status = cpu.cp0.at(kCp0Status, 0);
  cpu.cp0.at(kCp0Epc, 0) = ZS_NATIVE_EPC;
  cp0_cause_update(cpu, kCauseBD | kCauseExcMask, uint32_t(Exc::kInt) << kCauseExcShift);
  status |= kStatusEXL;
  cpu.link = nullptr;
}

// What a kernel stack keeps free below the deepest check point: the board's
// own work at a check point (device models, links) runs on it too, and the
// task's thread_info lies at its base.
constexpr uintptr_t kStackReserve = 16 * 1024;

// The owner of the kernel stack based at lo, as the kernel names it; the
// board's own stacks (the boot stack, a reset stack) are not in RAM.
std::string stack_owner(Board& board, const Context& context) {
  uintptr_t lo = reinterpret_cast<uintptr_t>(context.stack_lo());
  if (lo < kKwinBase || lo - kKwinBase > UINT32_MAX || !kernel_stack_owner) return "a stack of the board's";
  auto base = static_cast<uint32_t>(lo - kKwinBase);
  if (!board.kernel_ram(base, static_cast<uint32_t>(context.stack_size()))) return "a stack of the board's";
  char name[64] = "";
  kernel_stack_owner(base, name, sizeof name);
  return std::string("task ") + name;
}

// The frames that ran the stack down, deepest first: the sanitizers'
// symbolised report when they are linked in, else the C library's.
void print_deepest_frames() {
  if (__sanitizer_print_stack_trace) {
    __sanitizer_print_stack_trace();
    return;
  }
  void* frames[48];
  int n = backtrace(frames, 48);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

// Native code reaches a check point on the stack its CPU runs (a kernel
// task's, once the kernel switched to one). Code that ran its stack down
// into the reserve overflows it next, over the task's thread_info (a
// garbage CPU number and task pointer later): it is stopped here, naming
// the task and the frames that went so deep. Code on any other stack would
// take a garbage thread_info for its own likewise.
void check_native_stack(Board& board) {
  const Context* context = board.current_cpu().context;
  if (!context || !context->stack_lo()) return;
  uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  uintptr_t lo = reinterpret_cast<uintptr_t>(context->stack_lo());
  if (sp >= lo + kStackReserve && sp - lo < context->stack_size()) return;
  if (sp >= lo && sp - lo < context->stack_size()) {
    std::fprintf(stderr,
                 "sim: kernel stack overflow in %s: CPU %d at a check point with its stack pointer %#lx in the "
                 "reserve at the base of its stack [%#lx, +%#zx)\n",
                 stack_owner(board, *context).c_str(), board.current_cpu().id, static_cast<unsigned long>(sp),
                 static_cast<unsigned long>(lo), context->stack_size());
    print_deepest_frames();
    // Ended with a status rather than a signal: the report is the finding,
    // and checks that expect it read it from a run that exited.
    std::fflush(stderr);
    std::_Exit(1);
  } else {
    std::fprintf(stderr, "sim: CPU %d at a check point with its stack pointer %#lx outside its stack [%#lx, +%#zx)\n",
                 board.current_cpu().id, static_cast<unsigned long>(sp), static_cast<unsigned long>(lo),
                 context->stack_size());
  }
  std::abort();
}

}  // namespace

void set_native_exception_vector(NativeVector vector) { g_vector = vector; }

NativeVector native_exception_vector() { return g_vector; }

void take_native_interrupts(Board& board) {
  if (!g_vector) return;
  Cpu& cpu = board.current_cpu();
  while (cp0_interrupt_enabled(cpu)) {
    enter_interrupt_exception(cpu);
    g_vector();
    if (cpu.cp0.at(kCp0Status, 0) & kStatusEXL) {
      std::fprintf(stderr, "sim: CPU %d returned from an interrupt without ERET\n", cpu.id);
      std::abort();
    }
  }
}

void native_checkpoint(Board& board, bool waiting_masked) {
  check_native_stack(board);
  board.scheduler().checkpoint(waiting_masked);
  take_pending_nmi(board);
  take_native_interrupts(board);
}

}  // namespace sim

extern "C" void zs_eret(void) {
  sim::Cpu& cpu = sim::Board::current().current_cpu();
  cpu.eret();
}
