// Signal frames of the o32 ABI: what delivery builds on the user stack, the
// register context inside, and the calls that return from a handler.
#pragma once

#include <stddef.h>

#include <asm/sigcontext.h>
#include <zelvo/signal_calls.h>
#include <zelvo/signal_types.h>
#include <zelvo/types.h>

namespace zelvo {

struct pt_regs;

// The frame of a handler without SA_SIGINFO.
struct sigframe {
  u32 sf_ass[4];  // argument save area of the calling convention
  u32 sf_pad[2];
  sigcontext sf_sc;
  sigset_t sf_mask;
};
static_assert(sizeof(sigframe) == 632);
static_assert(offsetof(sigframe, sf_sc) == 0x18);
static_assert(offsetof(sigframe, sf_mask) == 0x268);

struct user_ucontext {
  u32 uc_flags;
  u32 uc_link;
  user_stack_t uc_stack;
  u32 uc_pad;
  sigcontext uc_mcontext;
  sigset_t uc_sigmask;
};

// The frame of a handler with SA_SIGINFO.
struct rt_sigframe {
  u32 rs_ass[4];
  u32 rs_pad[2];
  siginfo rs_info;
  user_ucontext rs_uc;
};
static_assert(sizeof(rt_sigframe) == 784);
static_assert(offsetof(rt_sigframe, rs_info) == 0x18);
static_assert(offsetof(rt_sigframe, rs_uc) == 0x98);
static_assert(offsetof(rt_sigframe, rs_uc) + offsetof(user_ucontext, uc_stack) == 0xa0);
static_assert(offsetof(rt_sigframe, rs_uc) + offsetof(user_ucontext, uc_mcontext) == 0xb0);
static_assert(offsetof(rt_sigframe, rs_uc) + offsetof(user_ucontext, uc_sigmask) == 0x300);

// The signal ABI of a task: its frame builders, where in the signal-return
// page each kind of frame returns, and the call that restarts a blocked
// call.
struct mips_abi {
  int (*build_frame)(u32 ret, k_sigaction* ka, pt_regs* regs, int sig, const sigset_t* set);
  u32 frame_return_offset;
  int (*build_rt_frame)(u32 ret, k_sigaction* ka, pt_regs* regs, int sig, const sigset_t* set, siginfo* info);
  u32 rt_frame_return_offset;
  u32 restart_call;
};
extern const mips_abi mips_abi_o32;

// Start-up (architecture level): chooses the FP context routines.
int signal_setup();

// One delivery or restart pass on the way to user mode.
void do_signal(pt_regs* regs);
// The user address of a new frame of the given size.
u32 get_sigframe(const k_sigaction* ka, const pt_regs* regs, u32 frame_size);
// 0, or -EFAULT after forcing SIGSEGV (the saved frame is then unchanged).
int setup_frame(u32 ret, k_sigaction* ka, pt_regs* regs, int sig, const sigset_t* set);
int setup_rt_frame(u32 ret, k_sigaction* ka, pt_regs* regs, int sig, const sigset_t* set, siginfo* info);

// The register context at sc: 0 or -EFAULT; restoring may also give a
// positive signal (SIGFPE) to force after the return.
int setup_sigcontext(const pt_regs* regs, u32 sc);
int restore_sigcontext(pt_regs* regs, u32 sc);
// Clears enabled FP exceptions left pending in the FCSR image at p: 0,
// SIGFPE or -EFAULT.
int fpcsr_pending(u32 p);

// Moving FP state between the task and a user context: chosen by
// signal_setup.
extern int (*save_fp_context)(u32 sc);
extern int (*restore_fp_context)(u32 sc);
int smp_save_fp_context(u32 sc);
int smp_restore_fp_context(u32 sc);

// The current task's FP state for a core dump's FP register set; 1.
struct fpu_state;
int dump_fpu(pt_regs* regs, fpu_state* elf_fpregs);

// The o32 calls. The two returns take the caller's frame and rewrite it
// whole; the dispatcher stores no result for them.
s32 sys_sigreturn(pt_regs* regs);
s32 sys_rt_sigreturn(pt_regs* regs);
s32 sys_sigaction(s32 sig, u32 act, u32 oact);
s32 sys_sigsuspend(u32 mask);

}  // namespace zelvo
