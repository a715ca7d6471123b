// The emulator's side of a task's FP state: its first use, and the copies
// to and from the `sigcontext` of a signal frame.
#include <asm/fpu_emulator.h>
#include <asm/processor.h>
#include <asm/sigcontext.h>
#include <asm/uaccess.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>

namespace zelvo {

namespace {

// A quiet NaN in both halves: what an FP register holds before the task
// writes it.
constexpr u64 UNUSED_FPR = 0x7ff800007ff80000ull;

bool announced;

fpu_state& current_fpu() { return get_current()->thread.fpu; }

u32 fpregs_at(u32 sc) { return sc + offsetof(sigcontext, fpregs); }
u32 fp_csr_at(u32 sc) { return sc + offsetof(sigcontext, fp_csr); }
// The part of the record these copies touch.
constexpr u32 FP_PART_SIZE = offsetof(sigcontext, fp_csr) + 4 - offsetof(sigcontext, fpregs);

}  // namespace

void fpu_emulator_init_fpu() {
  if (!announced) {
    announced = true;
    printk("Corvannix/MIPS FPU Emulator v1.5\n");
  }
  fpu_state& fpu = current_fpu();
  fpu.fcr31 = 0;
  for (u64& r : fpu.fpr) r = UNUSED_FPR;
}

int fpu_emulator_save_context(u32 sc) {
  if (!access_ok(fpregs_at(sc), FP_PART_SIZE)) return -EFAULT;
  const fpu_state& fpu = current_fpu();
  int err = 0;
  for (u32 i = 0; i < 32; ++i) {
    u32 slot = fpregs_at(sc) + 8 * i;
    err |= __put_user(static_cast<u32>(fpu.fpr[i]), slot);
    err |= __put_user(static_cast<u32>(fpu.fpr[i] >> 32), slot + 4);
  }
  err |= __put_user(fpu.fcr31, fp_csr_at(sc));
  return err ? -EFAULT : 0;
}

int fpu_emulator_restore_context(u32 sc) {
  if (!access_ok(fpregs_at(sc), FP_PART_SIZE)) return -EFAULT;
  fpu_state& fpu = current_fpu();
  int err = 0;
  for (u32 i = 0; i < 32; ++i) {
    u32 slot = fpregs_at(sc) + 8 * i;
    u32 lo, hi;
    err |= __get_user(lo, slot);
    err |= __get_user(hi, slot + 4);
    fpu.fpr[i] = u64{hi} << 32 | lo;
  }
  err |= __get_user(fpu.fcr31, fp_csr_at(sc));
  return err ? -EFAULT : 0;
}

}  // namespace zelvo
