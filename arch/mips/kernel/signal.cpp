// Signal delivery to user programs: the return-to-user work, the restart
// rules of interrupted system calls, frame placement and the two frame
// builders. A handler runs with a0 = the signal, a1 = its information (or
// 0), a2 = its context, sp at the frame and ra in the signal-return page.
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/signal.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/mm_types.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/signal_calls.h>
#include <zelvo/task_work.h>

namespace zelvo {

const mips_abi mips_abi_o32 = {
    .build_frame = setup_frame,
    .frame_return_offset = 0,
    .build_rt_frame = setup_rt_frame,
    .rt_frame_return_offset = 8,
    .restart_call = 4253,
};

namespace {

enum : u32 { REG_ZERO = 0, REG_V0 = 2, REG_A0 = 4, REG_A1 = 5, REG_A2 = 6, REG_A3 = 7, REG_K0 = 26, REG_T9 = 25,
             REG_SP = 29, REG_RA = 31 };

// The o32 register that carries a system call's error number.
constexpr u32 user_errno(int code) { return static_cast<u32>(code); }

constexpr u32 field(size_t offset) { return static_cast<u32>(offset); }

// Back onto the SYSCALL instruction with call number and fourth argument as
// they were at entry (the entry keeps the fourth in k0's slot).
void restart_call(pt_regs* regs, u32 number) {
  regs->regs[REG_V0] = number;
  regs->regs[REG_A3] = regs->regs[REG_K0];
  regs->cp0_epc -= 4;
}

void restart_for_handler(pt_regs* regs, const k_sigaction& ka) {
  switch (regs->regs[REG_V0]) {
    case ERESTARTNOHAND:
    case ERESTART_RESTARTBLOCK:
      regs->regs[REG_V0] = user_errno(EINTR);
      break;
    case ERESTARTSYS:
      if (!(ka.sa.sa_flags & SA_RESTART)) {
        regs->regs[REG_V0] = user_errno(EINTR);
        break;
      }
      [[fallthrough]];
    case ERESTARTNOINTR:
      restart_call(regs, regs->regs[REG_ZERO]);
      break;
  }
}

void restart_without_handler(pt_regs* regs) {
  switch (regs->regs[REG_V0]) {
    case ERESTARTNOHAND:
    case ERESTARTSYS:
    case ERESTARTNOINTR:
      restart_call(regs, regs->regs[REG_ZERO]);
      break;
    case ERESTART_RESTARTBLOCK:
      restart_call(regs, mips_abi_o32.restart_call);
      break;
  }
}

u32 signal_return_page() {
  mm_struct* mm = get_current()->mm;
  return mm ? static_cast<u32>(reinterpret_cast<uintptr_t>(mm->vdso)) : 0;
}

int write_mask(const sigset_t* set, u32 to) {
  int err = 0;
  for (int i = 0; i < _NSIG_WORDS; ++i) err |= __put_user(set->sig[i], to + 4 * static_cast<u32>(i));
  return err;
}

// The saved frame enters the handler.
void enter_handler(pt_regs* regs, const k_sigaction& ka, int sig, u32 info, u32 context, u32 frame, u32 ret) {
  regs->regs[REG_A0] = static_cast<u32>(sig);
  regs->regs[REG_A1] = info;
  regs->regs[REG_A2] = context;
  regs->regs[REG_SP] = frame;
  regs->regs[REG_RA] = ret;
  regs->regs[REG_T9] = ka.sa.sa_handler;
  regs->cp0_epc = ka.sa.sa_handler;
}

int give_sigsegv(int sig) {
  force_sigsegv(sig, get_current());
  return -EFAULT;
}

}  // namespace

u32 get_sigframe(const k_sigaction* ka, const pt_regs* regs, u32 frame_size) {
  // Clear of the FP emulator's delay-slot trampoline just below sp.
  u32 sp = regs->regs[REG_SP] - 32;
  task_struct* cur = get_current();
  if ((ka->sa.sa_flags & SA_ONSTACK) && cur->sas_ss_size && !on_sig_stack(sp))
    sp = static_cast<u32>(cur->sas_ss_sp + cur->sas_ss_size);
  return (sp - frame_size) & ~7u;
}

int setup_frame(u32 ret, k_sigaction* ka, pt_regs* regs, int sig, const sigset_t* set) {
  u32 frame = get_sigframe(ka, regs, sizeof(sigframe));
  if (!access_ok(frame, sizeof(sigframe))) return give_sigsegv(sig);
  u32 sc = frame + field(offsetof(sigframe, sf_sc));
  int err = setup_sigcontext(regs, sc);
  err |= write_mask(set, frame + field(offsetof(sigframe, sf_mask)));
  if (err) return give_sigsegv(sig);
  enter_handler(regs, *ka, sig, 0, sc, frame, ret);
  return 0;
}

int setup_rt_frame(u32 ret, k_sigaction* ka, pt_regs* regs, int sig, const sigset_t* set, siginfo* info) {
  u32 frame = get_sigframe(ka, regs, sizeof(rt_sigframe));
  if (!access_ok(frame, sizeof(rt_sigframe))) return give_sigsegv(sig);
  u32 uinfo = frame + field(offsetof(rt_sigframe, rs_info));
  u32 uc = frame + field(offsetof(rt_sigframe, rs_uc));
  int err = copy_siginfo_to_user(uinfo, info);
  err |= __put_user(0u, uc + field(offsetof(user_ucontext, uc_flags)));
  err |= __put_user(0u, uc + field(offsetof(user_ucontext, uc_link)));
  err |= __save_altstack(uc + field(offsetof(user_ucontext, uc_stack)), regs->regs[REG_SP]);
  err |= setup_sigcontext(regs, uc + field(offsetof(user_ucontext, uc_mcontext)));
  err |= write_mask(set, uc + field(offsetof(user_ucontext, uc_sigmask)));
  if (err) return give_sigsegv(sig);
  enter_handler(regs, *ka, sig, uinfo, uc, frame, ret);
  return 0;
}

void do_signal(pt_regs* regs) {
  task_struct* cur = get_current();
  thread_info* ti = current_thread_info();
  siginfo info;
  k_sigaction ka;
  int sig = get_signal_to_deliver(&info, &ka, regs, nullptr);
  if (sig > 0) {
    const sigset_t* oldset = test_ti_thread_flag(ti, TIF_RESTORE_SIGMASK) ? &cur->saved_sigmask : &cur->blocked;
    // A non-zero register 0 marks a failed system call with its number.
    if (regs->regs[REG_ZERO]) {
      restart_for_handler(regs, ka);
      regs->regs[REG_ZERO] = 0;
    }
    const mips_abi& abi = mips_abi_o32;
    u32 page = signal_return_page();
    int failed = (ka.sa.sa_flags & SA_SIGINFO)
                     ? abi.build_rt_frame(page + abi.rt_frame_return_offset, &ka, regs, sig, oldset, &info)
                     : abi.build_frame(page + abi.frame_return_offset, &ka, regs, sig, oldset);
    // A failed build has forced SIGSEGV already.
    if (!failed) signal_setup_done(0, sig, &info, &ka, regs, 0);
    return;
  }
  if (regs->regs[REG_ZERO]) {
    restart_without_handler(regs);
    regs->regs[REG_ZERO] = 0;
  }
  if (test_and_clear_ti_thread_flag(ti, TIF_RESTORE_SIGMASK)) __set_current_blocked(&cur->saved_sigmask);
}

void do_notify_resume(pt_regs* regs, void*, u32 thread_info_flags) {
  // Interrupts on, kernel mode, no exception level.
  write_c0_status((read_c0_status() & ~0x1fu) | ST0_IE);
  if (thread_info_flags & (1u << TIF_SIGPENDING)) do_signal(regs);
  if (thread_info_flags & (1u << TIF_NOTIFY_RESUME)) {
    clear_ti_thread_flag(current_thread_info(), TIF_NOTIFY_RESUME);
    if (get_current()->task_works) task_work_run();
  }
}

int signal_setup() {
  save_fp_context = smp_save_fp_context;
  restore_fp_context = smp_restore_fp_context;
  return 0;
}
arch_initcall(signal_setup);

}  // namespace zelvo
