// The signal system calls and the kernel interfaces behind them: actions,
// masks, the alternate stack, waiting for signals, sending with the
// permission rule, restarting interrupted calls, and the hooks the
// architecture calls around a handler frame.
#pragma once

#include <zelvo/signal.h>
#include <zelvo/restart_block.h>
#include <zelvo/types.h>

namespace zelvo {

struct pt_regs;

// sigprocmask "how".
inline constexpr int SIG_BLOCK = 1;
inline constexpr int SIG_UNBLOCK = 2;
inline constexpr int SIG_SETMASK = 3;

// Alternate signal stack.
inline constexpr int SS_ONSTACK = 1;
inline constexpr int SS_DISABLE = 2;
inline constexpr u32 MINSIGSTKSZ = 2048;

// The user stack_t: ss_sp, ss_size, ss_flags, in this order.
struct user_stack_t {
  u32 ss_sp;
  u32 ss_size;
  s32 ss_flags;
};
static_assert(sizeof(user_stack_t) == 12);


// ---- Kernel interfaces ---------------------------------------------------------------

int do_sigaction(int sig, k_sigaction* act, k_sigaction* oact);
int sigprocmask(int how, sigset_t* set, sigset_t* oldset);
// Installs a new blocked mask (SIGKILL and SIGSTOP removed), handing
// process signals it now blocks to the other threads.
void set_current_blocked(sigset_t* newset);
void __set_current_blocked(const sigset_t* newset);
// Sleeps with set as the mask until a signal comes; -ERESTARTNOHAND.
int sigsuspend(sigset_t* set);
// Takes a signal of which, waiting up to timeout (null: without limit);
// the signal, -EINTR, -EAGAIN or -EINVAL.
int do_sigtimedwait(const sigset_t* which, siginfo* info, const timespec* ts);
int do_sigaltstack(u32 uss, u32 uoss, u32 sp);
int restore_altstack(u32 uss);
int __save_altstack(u32 uss, u32 sp);
// Whether sp lies on the current task's alternate stack.
bool on_sig_stack(u32 sp);
void signal_delivered(int sig, siginfo* info, k_sigaction* ka, pt_regs* regs, int stepping);
void signal_setup_done(int failed, int sig, siginfo* info, k_sigaction* ka, pt_regs* regs, int stepping);
int copy_siginfo_to_user(u32 to, const siginfo* from);
int check_kill_permission(int sig, siginfo* info, task_struct* t);
long do_no_restart_syscall(restart_block* block);
int allow_signal(int sig);
int disallow_signal(int sig);

// ---- System calls (o32 register values) -------------------------------------------------

s32 sys_rt_sigaction(s32 sig, u32 act, u32 oact, u32 sigsetsize);
s32 sys_rt_sigprocmask(s32 how, u32 nset, u32 oset, u32 sigsetsize);
s32 sys_sigprocmask(s32 how, u32 nset, u32 oset);
s32 sys_rt_sigpending(u32 uset, u32 sigsetsize);
s32 sys_sigpending(u32 uset);
s32 sys_rt_sigsuspend(u32 unewset, u32 sigsetsize);
s32 sys_rt_sigtimedwait(u32 uthese, u32 uinfo, u32 uts, u32 sigsetsize);
s32 sys_kill(s32 pid, s32 sig);
s32 sys_tkill(s32 pid, s32 sig);
s32 sys_tgkill(s32 tgid, s32 pid, s32 sig);
s32 sys_rt_sigqueueinfo(s32 pid, s32 sig, u32 uinfo);
s32 sys_rt_tgsigqueueinfo(s32 tgid, s32 pid, s32 sig, u32 uinfo);
// Takes the user frame: ss and oss are its first two arguments, and its
// stack pointer tells whether the caller runs on the alternate stack.
s32 sys_sigaltstack(pt_regs* regs);
s32 sys_restart_syscall();
s32 sys_pause();
s32 sys_sgetmask();
s32 sys_ssetmask(s32 newmask);

}  // namespace zelvo
