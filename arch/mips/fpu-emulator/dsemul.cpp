// Running a non-FP instruction from the delay slot of a taken FP branch:
// the instruction is copied to a trampoline on the user stack, followed by
// a break that brings control back to the kernel, a cookie that marks the
// trampoline as the emulator's own and the address to continue at.
#include <asm/cacheflush.h>
#include <asm/fpu_emulator.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <zelvo/sched.h>
#include <zelvo/signal_force.h>
#include <zelvo/signal_types.h>

#include "cp1emu_int.h"

namespace zelvo {

int mips_dsemul(pt_regs* regs, u32 ir, u32 cpc) {
  if (ir == 0) {
    regs->cp0_epc = cpc;
    regs->cp0_cause &= ~cp1emu::CAUSE_BD;
    return 0;
  }
  // Signal frames go at least 32 bytes below the stack pointer, so a
  // signal taken while the trampoline runs leaves it intact.
  u32 frame = (regs->regs[29] - sizeof(delay_slot_frame)) & ~7u;
  if (!access_ok(frame, sizeof(delay_slot_frame))) return SIGBUS;
  int err = __put_user(ir, frame + offsetof(delay_slot_frame, emul));
  err |= __put_user(BREAK_MATH, frame + offsetof(delay_slot_frame, badinst));
  err |= __put_user(BD_COOKIE, frame + offsetof(delay_slot_frame, cookie));
  err |= __put_user(cpc, frame + offsetof(delay_slot_frame, epc));
  if (err) return SIGBUS;
  regs->cp0_epc = frame;
  flush_cache_sigtramp(frame + offsetof(delay_slot_frame, badinst));
  // Not an error: it ends the emulation here, and since EPC has moved the
  // run reports success and the task goes on in the trampoline.
  return SIGILL;
}

int do_dsemulret(pt_regs* regs) {
  u32 frame = regs->cp0_epc - offsetof(delay_slot_frame, badinst);
  if (!access_ok(frame, sizeof(delay_slot_frame))) return 0;
  u32 badinst, cookie, epc;
  if (__get_user(badinst, frame + offsetof(delay_slot_frame, badinst)) ||
      __get_user(cookie, frame + offsetof(delay_slot_frame, cookie)))
    return 0;
  if (badinst != BREAK_MATH || cookie != BD_COOKIE) return 0;
  if (__get_user(epc, frame + offsetof(delay_slot_frame, epc))) {
    force_sig(SIGBUS, get_current());
    return 0;
  }
  regs->cp0_epc = epc;
  return 1;
}

}  // namespace zelvo
