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

void native_checkpoint(Board& board) {
  board.scheduler().checkpoint();
  take_pending_nmi(board);
  take_native_interrupts(board);
}

}  // namespace sim

extern "C" void zs_eret(void) {
  sim::Cpu& cpu = sim::Board::current().current_cpu();
  cpu.eret();
}
