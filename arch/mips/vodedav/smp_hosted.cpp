// Thread 1's reset vector in the hosted build: native code that the board
// enters when it releases the thread (the seam's kernel_reset_vector), in
// the thread's reset state on a stack of the board's. It does what the
// reset code in low memory does before it enters the kernel proper.
#include <asm/mipsregs.h>
#include <asm/smp.h>
#include <asm/thread_info.h>
#include <asm/vodedav.h>
#include <asm/vodedav_smp.h>
#include <zelvo/bug.h>
#include <zelvo/seam.h>

namespace zelvo {

namespace {

constexpr u32 ST0_NMI = 1u << 19;
// Coprocessors 0 and 1 usable, everything else clear (BEV, ERL, IE off).
constexpr u32 RESET_STATUS = 0x30000000;
constexpr u32 CONF_CM_CACHABLE_NONCOHERENT = 3;

void secondary_start() { start_secondary(); }

}  // namespace

void vodedav_tp1_reentry() {
  zs_stack_jump(vodedav_smp_boot_gp, THREAD_SIZE, vodedav_smp_boot_sp, secondary_start);
}

}  // namespace zelvo

extern "C" void kernel_reset_vector(void) {
  using namespace zelvo;
  // The board raises no NMI yet: a reset is all that arrives here.
  BUG_ON(read_c0_status() & ST0_NMI);
  write_c0_status(RESET_STATUS);
  write_c0<CP0_CONFIG>((read_c0<CP0_CONFIG>() & ~7u) | CONF_CM_CACHABLE_NONCOHERENT);
  write_c0<CP0_TAGLO, 0>(0);
  write_c0<CP0_TAGLO, 1>(0);
  // The threads share one TLB; the reset code writes the upper-memory entry
  // the same way the boot thread did.
  srvt_upper_tlb_setup();
  vodedav_tp1_reentry();
}
