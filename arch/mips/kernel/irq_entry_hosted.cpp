// The hosted build's general exception vector and interrupt entry. The
// board enters here from a check point of native code, with the exception
// entry done; the CP0 state of the interrupted code is kept in a register
// frame on its stack (the native registers are the compiler's business),
// the interrupt is dispatched with interrupts off, and the return restores
// Status and EPC from the frame and ends with ERET, as the target's entry
// code does.
#include <asm/irq.h>
#include <asm/irq_regs.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <zelvo/bug.h>
#include <zelvo/seam.h>

namespace zelvo {

namespace {

constexpr u32 CAUSE_EXCCODE = 0x7c;
constexpr u32 EXCCODE_INT = 0;
constexpr u32 ST0_IM = 0xff00;
// CU0 set; IE, EXL, ERL and KSU clear.
constexpr u32 STATUS_KERNEL_BITS = 0x1000001f;

void save_frame(pt_regs* regs) {
  regs->cp0_status = read_c0_status();
  regs->cp0_cause = read_c0<CP0_CAUSE>();
  regs->cp0_epc = read_c0<CP0_EPC>();
  regs->regs[29] = static_cast<u32>(reinterpret_cast<uintptr_t>(regs));
}

// The interrupt mask bits keep their current values (a handler may have
// changed them); everything else, EXL included, comes from the frame.
void restore_partial(const pt_regs* regs) {
  write_c0_status(read_c0_status() & ~ST0_IRQ_CLEAR_MASK);
  write_c0_status((regs->cp0_status & ~ST0_IM) | (read_c0_status() & ST0_IM));
  write_c0<CP0_EPC>(regs->cp0_epc);
  zs_eret();
}

void handle_int() {
  pt_regs frame = {};
  save_frame(&frame);
  write_c0_status((frame.cp0_status | STATUS_KERNEL_BITS) ^ 0x1f);  // kernel mode, interrupts off
  pt_regs* outer = set_irq_regs(&frame);
  plat_irq_dispatch();
  set_irq_regs(outer);
  restore_partial(&frame);
}

}  // namespace

}  // namespace zelvo

// Only interrupts reach native code this way so far; the other exceptions
// of native code (address errors, breakpoints) come with their handlers.
extern "C" void kernel_general_exception(void) {
  using namespace zelvo;
  u32 code = (read_c0<CP0_CAUSE>() & CAUSE_EXCCODE) >> 2;
  BUG_ON(code != EXCCODE_INT);
  handle_int();
}
