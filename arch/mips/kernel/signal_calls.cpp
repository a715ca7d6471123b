// The o32 signal calls of this architecture: the two returns from a
// handler, and the old sigaction and sigsuspend.
#include <asm/ptrace.h>
#include <asm/signal.h>
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/signal_calls.h>
#include <zelvo/signal_force.h>

namespace zelvo {

namespace {

constexpr u32 REG_SP = 29;
constexpr u32 field(size_t offset) { return static_cast<u32>(offset); }

int read_mask(sigset_t* set, u32 from) {
  int err = 0;
  for (int i = 0; i < _NSIG_WORDS; ++i) err |= __get_user(set->sig[i], from + 4 * static_cast<u32>(i));
  return err;
}

// The common return: the mask, then the registers; SIGSEGV for a frame
// that cannot be read. The frame's stack pointer is where the handler was
// entered, as the trampoline leaves it.
bool restore_from_frame(pt_regs* regs, u32 frame, u32 frame_size, u32 sc, u32 mask) {
  sigset_t blocked;
  if (!access_ok(frame, frame_size) || read_mask(&blocked, frame + mask)) return false;
  set_current_blocked(&blocked);
  int sig = restore_sigcontext(regs, frame + sc);
  if (sig < 0) return false;
  if (sig > 0) force_sig(sig, get_current());
  return true;
}

struct old_sigaction {
  u32 sa_flags;
  u32 sa_handler;
  u32 sa_mask[4];
};
static_assert(sizeof(old_sigaction) == 24);

}  // namespace

s32 sys_sigreturn(pt_regs* regs) {
  u32 frame = regs->regs[REG_SP];
  if (!restore_from_frame(regs, frame, sizeof(sigframe), field(offsetof(sigframe, sf_sc)),
                          field(offsetof(sigframe, sf_mask))))
    force_sig(SIGSEGV, get_current());
  return 0;
}

s32 sys_rt_sigreturn(pt_regs* regs) {
  u32 frame = regs->regs[REG_SP];
  u32 uc = field(offsetof(rt_sigframe, rs_uc));
  bool ok = restore_from_frame(regs, frame, sizeof(rt_sigframe), uc + field(offsetof(user_ucontext, uc_mcontext)),
                               uc + field(offsetof(user_ucontext, uc_sigmask)));
  if (!ok || restore_altstack(frame + uc + field(offsetof(user_ucontext, uc_stack))))
    force_sig(SIGSEGV, get_current());
  return 0;
}

s32 sys_sigaction(s32 sig, u32 act, u32 oact) {
  k_sigaction new_ka{}, old_ka{};
  if (act) {
    if (!access_ok(act, sizeof(old_sigaction))) return -EFAULT;
    int err = __get_user(new_ka.sa.sa_handler, act + field(offsetof(old_sigaction, sa_handler)));
    err |= __get_user(new_ka.sa.sa_flags, act + field(offsetof(old_sigaction, sa_flags)));
    err |= __get_user(new_ka.sa.sa_mask.sig[0], act + field(offsetof(old_sigaction, sa_mask)));
    if (err) return -EFAULT;
  }
  int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
  if (ret) return ret;
  if (oact) {
    if (!access_ok(oact, sizeof(old_sigaction))) return -EFAULT;
    int err = __put_user(old_ka.sa.sa_flags, oact + field(offsetof(old_sigaction, sa_flags)));
    err |= __put_user(old_ka.sa.sa_handler, oact + field(offsetof(old_sigaction, sa_handler)));
    u32 mask = oact + field(offsetof(old_sigaction, sa_mask));
    err |= __put_user(old_ka.sa.sa_mask.sig[0], mask);
    for (u32 i = 1; i < 4; ++i) err |= __put_user(0u, mask + 4 * i);
    if (err) return -EFAULT;
  }
  return 0;
}

// The o32 call takes a whole 16-byte set.
s32 sys_sigsuspend(u32 mask) { return sys_rt_sigsuspend(mask, sizeof(sigset_t)); }

}  // namespace zelvo
