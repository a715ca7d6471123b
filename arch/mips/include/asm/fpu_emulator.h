// The floating-point instruction emulator: the processor has no FPU, so
// every coprocessor-1 instruction of a user program traps and is carried
// out here on the task's `fpu_state`, with the IEEE 754 library doing the
// arithmetic. A non-FP instruction in the delay slot of a taken FP branch
// runs from a small trampoline on the user stack that ends in a break
// (code BRK_MEMU) which brings control back through do_dsemulret.
#pragma once

#include <asm/ieee754.h>
#include <zelvo/types.h>

namespace zelvo {

struct pt_regs;
struct fpu_state;

// Emulates the FP instruction at the frame's EPC and those that follow it
// for as long as they are FP instructions (just the one with has_fpu).
// Returns 0, or SIGILL, SIGFPE, SIGBUS or SIGSEGV; for the last two
// *fault_addr gets the user address that failed. A run that emulated at
// least one instruction and then met a non-FP one returns 0.
s32 fpu_emulator_cop1Handler(pt_regs* regs, fpu_state* fpu, int has_fpu, u32* fault_addr);

// The current task's first use of FP: default register images and a clear
// FCSR. The first call since start-up announces the emulator.
void fpu_emulator_init_fpu();

// Copy the current task's FP registers and FCSR to and from the user
// `sigcontext` at sc: 0, or -EFAULT when any access failed (the others are
// still done).
int fpu_emulator_save_context(u32 sc);
int fpu_emulator_restore_context(u32 sc);

// The delay-slot trampoline, 16 bytes at (user sp - 16) rounded down to 8.
struct delay_slot_frame {
  u32 emul;    // the instruction to run
  u32 badinst; // BREAK_MATH
  u32 cookie;  // BD_COOKIE
  u32 epc;     // where execution continues afterwards
};
static_assert(sizeof(delay_slot_frame) == 16);
inline constexpr u32 BREAK_MATH = 0x0202000d;  // break with code 514 (BRK_MEMU)
inline constexpr u32 BD_COOKIE = 0x0000bd36;

// Arranges for ir to run in user mode with execution continuing at cpc:
// 0 (nothing to run, EPC = cpc), SIGILL (the trampoline is in place and EPC
// points at it: the emulation ends there) or SIGBUS (it could not be written).
int mips_dsemul(pt_regs* regs, u32 ir, u32 cpc);
// The break of a trampoline: 1 when it was one and EPC now holds the
// continuation, else 0 (an ordinary break).
int do_dsemulret(pt_regs* regs);

// Fused multiply-add family: r is the addend, s * t the product, each step
// rounded; the causes of every step are kept.
ieee754sp fpemu_sp_madd(ieee754sp r, ieee754sp s, ieee754sp t);
ieee754sp fpemu_sp_msub(ieee754sp r, ieee754sp s, ieee754sp t);
ieee754sp fpemu_sp_nmadd(ieee754sp r, ieee754sp s, ieee754sp t);
ieee754sp fpemu_sp_nmsub(ieee754sp r, ieee754sp s, ieee754sp t);
ieee754dp fpemu_dp_madd(ieee754dp r, ieee754dp s, ieee754dp t);
ieee754dp fpemu_dp_msub(ieee754dp r, ieee754dp s, ieee754dp t);
ieee754dp fpemu_dp_nmadd(ieee754dp r, ieee754dp s, ieee754dp t);
ieee754dp fpemu_dp_nmsub(ieee754dp r, ieee754dp s, ieee754dp t);
// 1 / x and 1 / sqrt(x), reporting the exceptions of the division only.
ieee754sp fpemu_sp_recip(ieee754sp x);
ieee754sp fpemu_sp_rsqrt(ieee754sp x);
ieee754dp fpemu_dp_recip(ieee754dp x);
ieee754dp fpemu_dp_rsqrt(ieee754dp x);

}  // namespace zelvo
