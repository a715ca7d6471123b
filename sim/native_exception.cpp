#include "native_exception.h"

#include <zelvo/seam.h>

#include <cstdio>
#include <cstdlib>

#include "board.h"
#include "nmi.h"

// Defined by the hosted kernel; absent when only the board is linked.
extern "C" void kernel_general_exception(void) __attribute__((weak));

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

// Native code reaches a check point on the stack its CPU runs (a kernel
// task's, once the kernel switched to one). Code on any other stack, or on
// one run down into its reserve, would take a garbage thread_info for its
// own, hence a garbage CPU number and task: stop at once and say where.
void check_native_stack(Board& board) {
  const Context* context = board.current_cpu().context;
  if (!context || !context->stack_lo()) return;
  uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  uintptr_t lo = reinterpret_cast<uintptr_t>(context->stack_lo());
  if (sp >= lo + kStackReserve && sp - lo < context->stack_size()) return;
  std::fprintf(stderr, "sim: CPU %d at a check point with its stack pointer %#lx %s its stack [%#lx, +%#zx)\n",
               board.current_cpu().id, static_cast<unsigned long>(sp),
               sp >= lo && sp - lo < context->stack_size() ? "in the reserve at the base of" : "outside",
               static_cast<unsigned long>(lo), context->stack_size());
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
