// Thread 1's reset vector in the hosted build: native code that the board
// enters when it releases the thread (the seam's kernel_reset_vector), in
// the thread's reset state on a stack of the board's. It does what the
// reset code in low memory does before it enters the kernel proper. The
// same vector takes non-maskable interrupts (Status.NMI set), on either
// CPU, on the kernel stack of the native code they interrupt.
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/vodedav_nmi.h>
#include <asm/smp.h>
#include <asm/thread_info.h>
#include <asm/vodedav.h>
#include <asm/vodedav_smp.h>
#include <zelvo/bug.h>
#include <zelvo/seam.h>

namespace zelvo {

namespace {

// Coprocessors 0 and 1 usable, everything else clear (BEV, ERL, IE off).
constexpr u32 RESET_STATUS = 0x30000000;
constexpr u32 CONF_CM_CACHABLE_NONCOHERENT = 3;

void secondary_start() { start_secondary(); }

constexpr u32 ST0_NMI = 1u << 19;
constexpr u32 ST0_BEV = 1u << 22;
constexpr u32 ST0_ERL_EXL_IE = 0x7;
constexpr u32 ST0_IM = 0xff00;

// The NMI entry: a register frame of the interrupted context (native code
// keeps its general registers to itself, so only CP0's part is real), the
// handler called with it at the kernel's level, and Status and EPC put
// back on the way out (the interrupt mask as the handler left it).
void nmi_entry() {
  pt_regs frame = {};
  frame.cp0_status = read_c0_status();
  frame.cp0_cause = read_c0<CP0_CAUSE>();
  frame.cp0_epc = read_c0<CP0_EPC>();
  write_c0_status(frame.cp0_status & ~(ST0_BEV | ST0_ERL_EXL_IE));
  srvt_nmi_handler(&frame);
  u32 status = (frame.cp0_status & ~ST0_IM) | (read_c0_status() & ST0_IM);
  write_c0_status(status);
  write_c0<CP0_EPC>(frame.cp0_epc);
  zs_eret();
}

}  // namespace

void vodedav_tp1_reentry() {
  zs_stack_jump(vodedav_smp_boot_gp, THREAD_SIZE, vodedav_smp_boot_sp, secondary_start);
}

}  // namespace zelvo

extern "C" void kernel_reset_vector(void) {
  using namespace zelvo;
  if (read_c0_status() & ST0_NMI) {
    nmi_entry();
    return;
  }
  write_c0_status(RESET_STATUS);
  write_c0<CP0_CONFIG>((read_c0<CP0_CONFIG>() & ~7u) | CONF_CM_CACHABLE_NONCOHERENT);
  write_c0<CP0_TAGLO, 0>(0);
  write_c0<CP0_TAGLO, 1>(0);
  // The threads share one TLB; the reset code writes the upper-memory entry
  // the same way the boot thread did.
  srvt_upper_tlb_setup();
  vodedav_tp1_reentry();
}
