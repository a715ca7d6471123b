// The register context of a signal frame: saving the interrupted registers
// and FP state into a user `sigcontext`, and loading them back at
// sigreturn. Every field is attempted even after an earlier one faulted;
// the errors are combined.
#include <asm/cpu-info.h>
#include <asm/fpu_emulator.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/signal.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/preempt.h>
#include <zelvo/sched.h>

namespace zelvo {

int (*save_fp_context)(u32 sc);
int (*restore_fp_context)(u32 sc);

namespace {

constexpr u32 TASK_F_USEDMATH = 0x2000;
// FCSR: the unimplemented-operation cause, and the enable bits V Z O U I
// (11..7), which sit 5 below their cause bits (16..12).
constexpr u32 FPU_CSR_UNI_X = 1u << 17;
constexpr u32 FPU_CSR_ENABLES = 0xf80;

constexpr u32 sc_field(size_t offset) { return static_cast<u32>(offset); }
constexpr u32 SC_PC = sc_field(offsetof(sigcontext, pc));
constexpr u32 SC_REGS = sc_field(offsetof(sigcontext, regs));
constexpr u32 SC_FPREGS = sc_field(offsetof(sigcontext, fpregs));
constexpr u32 SC_FP_CSR = sc_field(offsetof(sigcontext, fp_csr));
constexpr u32 SC_USED_MATH = sc_field(offsetof(sigcontext, used_math));
constexpr u32 SC_HI = sc_field(offsetof(sigcontext, hi));
constexpr u32 SC_LO = sc_field(offsetof(sigcontext, lo));

// A 32-bit register in a 64-bit slot: low word, then 0.
int put_slot(u32 value, u32 addr) { return __put_user(value, addr) | __put_user(0u, addr + 4); }
// Only the low word of a slot is read back.
int get_slot(u32& value, u32 addr) { return __get_user(value, addr); }

// Stores 0 into the first and last FP register slots and the FCSR slot, so
// that a retried copy finds the pages there.
int touch_fp_slots(u32 sc) {
  int err = put_slot(0, sc + SC_FPREGS);
  err |= put_slot(0, sc + SC_FPREGS + 31 * 8);
  err |= __put_user(0u, sc + SC_FP_CSR);
  return err;
}

int probe_fp_slots(u32 sc) {
  u32 v;
  int err = __get_user(v, sc + SC_FPREGS);
  err |= __get_user(v, sc + SC_FPREGS + 31 * 8);
  err |= __get_user(v, sc + SC_FP_CSR);
  return err;
}

// Runs copy with the preempt count raised until it succeeds or the slots
// it needs cannot be reached.
template <typename Copy, typename Touch> int copy_fp_with_retry(u32 sc, Copy copy, Touch touch) {
  for (;;) {
    // This CPU has no FPU: the task's FP state lives in its record only, so
    // there are no hardware registers to take over before the copy.
    preempt_count_add(1);
    int err = copy(sc);
    preempt_count_sub(1);
    if (!err) return 0;
    if (touch(sc)) return err;
  }
}

}  // namespace

int smp_save_fp_context(u32 sc) {
  // Without an FPU the emulator's copy of the registers is the state.
  return fpu_emulator_save_context(sc);
}

int smp_restore_fp_context(u32 sc) { return fpu_emulator_restore_context(sc); }

int dump_fpu(pt_regs*, fpu_state* elf_fpregs) {
  *elf_fpregs = get_current()->thread.fpu;
  return 1;
}

int setup_sigcontext(const pt_regs* regs, u32 sc) {
  int err = put_slot(regs->cp0_epc, sc + SC_PC);
  err |= put_slot(0, sc + SC_REGS);
  for (u32 i = 1; i < 32; ++i) err |= put_slot(regs->regs[i], sc + SC_REGS + 8 * i);
  err |= put_slot(regs->hi, sc + SC_HI);
  err |= put_slot(regs->lo, sc + SC_LO);
  // No DSP extension on this CPU: its fields stay unwritten.
  u32 used_math = (get_current()->flags & TASK_F_USEDMATH) ? 1 : 0;
  err |= __put_user(used_math, sc + SC_USED_MATH);
  if (used_math) err |= copy_fp_with_retry(sc, save_fp_context, touch_fp_slots);
  return err;
}

int fpcsr_pending(u32 p) {
  u32 fcr31;
  if (__get_user(fcr31, p)) return -EFAULT;
  u32 enabled = FPU_CSR_UNI_X | ((fcr31 & FPU_CSR_ENABLES) << 5);
  if (!(fcr31 & enabled)) return 0;
  if (__put_user(fcr31 & ~enabled, p)) return -EFAULT;
  return SIGFPE;
}

int restore_sigcontext(pt_regs* regs, u32 sc) {
  // A restart_syscall left pending from before the handler now fails.
  current_thread_info()->restart_block.fn = do_no_restart_syscall;
  int err = get_slot(regs->cp0_epc, sc + SC_PC);
  err |= get_slot(regs->hi, sc + SC_HI);
  err |= get_slot(regs->lo, sc + SC_LO);
  // Register 0 keeps the frame's restart marker.
  for (u32 i = 1; i < 32; ++i) err |= get_slot(regs->regs[i], sc + SC_REGS + 8 * i);
  u32 used_math;
  err |= __get_user(used_math, sc + SC_USED_MATH);
  task_struct* cur = get_current();
  cur->flags &= ~TASK_F_USEDMATH;
  if (used_math) cur->flags |= TASK_F_USEDMATH;
  // Without FP state in the frame there is no hardware FPU to give up here.
  if (!used_math || err) return err;
  int sig = fpcsr_pending(sc + SC_FP_CSR);
  err = sig > 0 ? 0 : sig;
  int copy_err = copy_fp_with_retry(sc, restore_fp_context, probe_fp_slots);
  err |= copy_err;
  return err ? err : sig;
}

}  // namespace zelvo
