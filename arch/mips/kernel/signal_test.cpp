// Signal delivery to user programs through the kernel's real entry and
// return paths: the frames a handler sees, the return through the
// signal-return page, the restart rules, frames that cannot be written,
// the alternate stack, the FCSR check and the old sigaction call.
#include <asm/signal.h>
#include <asm/syscall.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/signal_calls.h>
#include <zelvo/string.h>

#include <asm/ktest_user_mode.h>

namespace zelvo {
namespace {

using namespace ktest_user;

enum reg : u32 { zero, at, v0, v1, a0, a1, a2, a3, t0, t1, s0 = 16, t9 = 25, sp = 29, ra = 31 };
constexpr u32 I(u32 op, u32 rs, u32 rt, u32 imm) { return op << 26 | rs << 21 | rt << 16 | (imm & 0xffff); }
constexpr u32 li(u32 t, s32 imm) { return I(9, zero, t, static_cast<u32>(imm)); }
constexpr u32 lui(u32 t, u32 imm) { return I(15, 0, t, imm); }
constexpr u32 ori(u32 t, u32 s, u32 imm) { return I(13, s, t, imm); }
constexpr u32 sw(u32 t, s32 off, u32 b) { return I(0x2b, b, t, static_cast<u32>(off)); }
constexpr u32 jr(u32 s) { return s << 21 | 8; }
constexpr u32 sw_zero(s32 off, u32 b) { return I(0x2b, b, zero, static_cast<u32>(off)); }
constexpr u32 syscall_insn = 0x0000000c;
constexpr u32 nop = 0;

constexpr u32 NR_PAUSE = 4029;
// The signal-return page: the read-only page of the fixture.
constexpr u32 RETURN_PAGE = READ_ONLY;
constexpr u32 HANDLER = CODE + 0x100;
constexpr u32 TASK_F_USEDMATH = 0x2000;

// The main program: t1 = DATA, s0 = 0x1111, sp as given, then a call (pause
// by default, which returns at once with a signal pending); v0, a3 and s0 as it sees them
// afterwards go to DATA + 0, 4 and 8. The handler stores a0, a1, a2 and sp
// at DATA + 0x10 to 0x1c, clobbers s0 and returns through ra.
struct program {
  u32 words[0x400 / 4];
  void place(u32 at, const u32* code, u32 n) { memcpy(words + (at - CODE) / 4, code, 4 * n); }
};
program make_program(u32 user_sp, u32 call = NR_PAUSE) {
  program p{};
  const u32 main[] = {lui(t1, DATA >> 16), li(s0, 0x1111), lui(sp, user_sp >> 16), ori(sp, sp, user_sp & 0xffff),
                      li(v0, static_cast<s32>(call)), syscall_insn, sw(v0, 0, t1), sw(a3, 4, t1), sw(s0, 8, t1), STOP};
  memcpy(p.words, main, sizeof main);
  const u32 handler[] = {sw(a0, 0x10, t1), sw(a1, 0x14, t1), sw(a2, 0x18, t1), sw(sp, 0x1c, t1),
                         li(s0, 0x2222), jr(ra), nop};
  memcpy(p.words + (HANDLER - CODE) / 4, handler, sizeof handler);
  return p;
}
constexpr u32 AFTER_PAUSE = CODE + 6 * 4;

// The fixture with real delivery: this task's memory context names the
// signal-return page, forced signals are queued instead of ending the run,
// and the task's handlers, mask and alternate stack come back afterwards.
struct signal_fixture : user_mode_fixture {
  task_struct* cur = get_current();
  mm_struct* saved_mm = cur->mm;
  k_sigaction saved_actions[_NSIG];
  sigset_t saved_blocked = cur->blocked;
  unsigned long saved_sas_sp = cur->sas_ss_sp;
  size_t saved_sas_size = cur->sas_ss_size;
  u32 saved_flags = cur->flags;

  signal_fixture() {
    if (!sigqueue_cachep) signals_init();
    signal_setup();
    memcpy(saved_actions, cur->sighand->action, sizeof saved_actions);
    forced_signal_observer = nullptr;
    init_rwsem(&mm.mmap_sem);
    mm.vdso = reinterpret_cast<void*>(uintptr_t{RETURN_PAGE});
    cur->mm = &mm;
    cur->flags &= ~TASK_F_USEDMATH;
    const u32 trampolines[] = {0x24021017, syscall_insn, 0x24021061, syscall_insn};
    memcpy(frames[2], trampolines, sizeof trampolines);
    sigset_t none;
    sigemptyset(&none);
    set_current_blocked(&none);
  }
  ~signal_fixture() {
    flush_signals(cur);
    memcpy(cur->sighand->action, saved_actions, sizeof saved_actions);
    __set_current_blocked(&saved_blocked);
    cur->sas_ss_sp = saved_sas_sp;
    cur->sas_ss_size = saved_sas_size;
    cur->flags = saved_flags;
    cur->mm = saved_mm;
    clear_ti_thread_flag(current_thread_info(), TIF_RESTORE_SIGMASK);
  }

  void handle(int sig, u32 flags, u32 handler = HANDLER) {
    cur->sighand->action[sig - 1].sa = {flags, handler, {}};
  }
  void raise(int sig) { send_sig(sig, cur, 1); }
  void run_program(u32 user_sp) { run_program(make_program(user_sp)); }
  void run_program(const program& p) { run(p.words, sizeof p.words / 4); }
  // A 32-bit word of user memory in one of the fixture's pages.
  u32 word(u32 addr) {
    u8* page = addr >= STACK ? frames[3] : addr >= DATA2 ? frames[4] : frames[1];
    return *reinterpret_cast<u32*>(page + (addr & 0xfff));
  }
};

KTEST(signal_frames, plain_handler_gets_a_frame_and_returns_to_the_interrupted_code) {
  signal_fixture f;
  f.handle(SIGUSR1, 0);
  f.raise(SIGUSR1);
  f.run_program(USER_STACK_TOP);
  KASSERT(seen.stopped);
  // pause was interrupted (EINTR with a handler); s0 came back from the frame.
  KEXPECT_EQ(f.data_word(0), static_cast<u32>(EINTR));
  KEXPECT_EQ(f.data_word(4), 1u);
  KEXPECT_EQ(f.data_word(8), 0x1111u);
  u32 frame = (USER_STACK_TOP - 32 - sizeof(sigframe)) & ~7u;
  u32 sc = frame + 0x18;
  KEXPECT_EQ(f.data_word(0x10), static_cast<u32>(SIGUSR1));
  KEXPECT_EQ(f.data_word(0x14), 0u);
  KEXPECT_EQ(f.data_word(0x18), sc);
  KEXPECT_EQ(f.data_word(0x1c), frame);
  // The context: pc past the SYSCALL, slot 0 zero, 64-bit slots, the mask.
  KEXPECT_EQ(f.word(sc + 0x08), AFTER_PAUSE);
  KEXPECT_EQ(f.word(sc + 0x0c), 0u);
  KEXPECT_EQ(f.word(sc + 0x10), 0u);
  KEXPECT_EQ(f.word(sc + 0x10 + 8 * s0), 0x1111u);
  KEXPECT_EQ(f.word(sc + 0x10 + 8 * v0), static_cast<u32>(EINTR));
  KEXPECT_EQ(f.word(sc + 0x21c), 0u);  // no FP state
  KEXPECT_EQ(f.word(frame + 0x268), 0u);
  // Blocked during the handler only.
  KEXPECT(!sigismember(&f.cur->blocked, SIGUSR1));
  KEXPECT(!signal_pending(f.cur));
}

KTEST(signal_frames, siginfo_frame_on_the_alternate_stack_unless_already_on_it) {
  struct {
    u32 user_sp;
    u32 frame;
    s32 ss_flags;
  } cases[] = {
      {USER_STACK_TOP, (DATA2 + 0x1000 - 784) & ~7u, 0},  // moves to the top of the alternate stack
      {DATA2 + 0x804, (DATA2 + 0x804 - 32 - 784) & ~7u, SS_ONSTACK},  // already on it: stays below sp
  };
  for (const auto& c : cases) {
    signal_fixture f;
    f.cur->sas_ss_sp = DATA2;
    f.cur->sas_ss_size = 0x1000;
    f.handle(SIGUSR2, SA_SIGINFO | SA_ONSTACK);
    f.raise(SIGUSR2);
    f.run_program(c.user_sp);
    KASSERT(seen.stopped);
    KEXPECT_EQ(f.data_word(0), static_cast<u32>(EINTR));
    KEXPECT_EQ(f.data_word(8), 0x1111u);
    KEXPECT_EQ(f.data_word(0x1c), c.frame);
    KEXPECT_EQ(f.data_word(0x14), c.frame + 0x18);
    KEXPECT_EQ(f.data_word(0x18), c.frame + 0x98);
    KEXPECT_EQ(f.word(c.frame + 0x18), static_cast<u32>(SIGUSR2));   // si_signo
    KEXPECT_EQ(f.word(c.frame + 0x1c), static_cast<u32>(SI_KERNEL));  // si_code
    KEXPECT_EQ(f.word(c.frame + 0xa0), DATA2);                         // uc_stack
    KEXPECT_EQ(f.word(c.frame + 0xa4), 0x1000u);
    KEXPECT_EQ(f.word(c.frame + 0xa8), static_cast<u32>(c.ss_flags));
    KEXPECT_EQ(f.word(c.frame + 0xb0 + 0x08), AFTER_PAUSE);  // uc_mcontext.pc
    // The program went back to its own stack.
    KEXPECT_EQ(seen.regs.gpr[sp], c.user_sp);
  }
}

KTEST(signal_frames, unwritable_frame_forces_sigsegv_instead) {
  signal_fixture f;
  f.cur->sas_ss_sp = ABSENT;
  f.cur->sas_ss_size = 0x1000;
  f.handle(SIGUSR1, SA_ONSTACK);
  f.handle(SIGSEGV, 0);
  f.raise(SIGUSR1);
  f.run_program(USER_STACK_TOP);
  KASSERT(seen.stopped);
  // The SIGSEGV handler ran on the ordinary stack; the program went on.
  KEXPECT_EQ(f.data_word(0x10), static_cast<u32>(SIGSEGV));
  KEXPECT_EQ(f.data_word(0x1c), (USER_STACK_TOP - 32 - sizeof(sigframe)) & ~7u);
  KEXPECT_EQ(f.data_word(0), static_cast<u32>(EINTR));
  KEXPECT_EQ(f.data_word(8), 0x1111u);
  // Not the SIGSEGV handler itself failing: it stays installed.
  KEXPECT_EQ(f.cur->sighand->action[SIGSEGV - 1].sa.sa_handler, HANDLER);
  KEXPECT(!sigismember(&f.cur->blocked, SIGUSR1));
}

KTEST(signal_frames, sigreturn_from_an_unreadable_frame_forces_sigsegv) {
  signal_fixture f;
  // The SIGSEGV handler runs on the alternate stack, since sp is unusable.
  f.cur->sas_ss_sp = DATA2;
  f.cur->sas_ss_size = 0x1000;
  f.handle(SIGSEGV, SA_ONSTACK);
  f.run_program(make_program(ABSENT + 0x800, 4119));
  KASSERT(seen.stopped);
  KEXPECT_EQ(f.data_word(0x10), static_cast<u32>(SIGSEGV));
  KEXPECT_EQ(f.data_word(0x1c), (DATA2 + 0x1000 - sizeof(sigframe)) & ~7u);
  // The failed return stored no result: v0 and a3 are as the call left them.
  KEXPECT_EQ(f.data_word(0), 4119u);
  KEXPECT_EQ(f.data_word(4), 0u);
  KEXPECT_EQ(f.data_word(8), 0x1111u);
}

KTEST(signal_frames, interrupted_calls_restart_by_code_and_action) {
  constexpr u32 NR = 4003, ARG4 = 0x4444, EPC = CODE + 0x20;
  enum { none, plain, restart } ;
  struct {
    u32 code;
    int handler;
    u32 v0, a3, epc;
  } cases[] = {
      {ERESTARTSYS, plain, EINTR, 1, EPC},
      {ERESTARTSYS, restart, NR, ARG4, EPC - 4},
      {ERESTARTNOINTR, plain, NR, ARG4, EPC - 4},
      {ERESTARTNOHAND, restart, EINTR, 1, EPC},
      {ERESTART_RESTARTBLOCK, restart, EINTR, 1, EPC},
      {EINVAL, restart, EINVAL, 1, EPC},
      {ERESTARTSYS, none, NR, ARG4, EPC - 4},
      {ERESTARTNOINTR, none, NR, ARG4, EPC - 4},
      {ERESTARTNOHAND, none, NR, ARG4, EPC - 4},
      {ERESTART_RESTARTBLOCK, none, 4253, ARG4, EPC - 4},
  };
  signal_fixture f;
  pt_regs* regs = from_kaddr<pt_regs>(kernelsp->sp[0] - PT_REGS_SIZE);
  for (const auto& c : cases) {
    memset(regs, 0, sizeof *regs);
    regs->regs[0] = NR;
    regs->regs[v0] = c.code;
    regs->regs[a3] = 1;
    regs->regs[26] = ARG4;
    regs->regs[sp] = USER_STACK_TOP;
    regs->cp0_epc = EPC;
    if (c.handler != none) {
      f.handle(SIGUSR1, c.handler == restart ? SA_RESTART : 0);
      f.raise(SIGUSR1);
    }
    do_signal(regs);
    KEXPECT_EQ(regs->regs[0], 0u);
    if (c.handler == none) {
      KEXPECT_EQ(regs->regs[v0], c.v0);
      KEXPECT_EQ(regs->regs[a3], c.a3);
      KEXPECT_EQ(regs->cp0_epc, c.epc);
      continue;
    }
    // The handler is entered; the context it returns to holds the outcome.
    u32 sc = regs->regs[a2];
    KEXPECT_EQ(regs->cp0_epc, HANDLER);
    KEXPECT_EQ(regs->regs[t9], HANDLER);
    KEXPECT_EQ(regs->regs[ra], RETURN_PAGE);
    KEXPECT_EQ(f.word(sc + 0x10 + 8 * v0), c.v0);
    KEXPECT_EQ(f.word(sc + 0x10 + 8 * a3), c.a3);
    KEXPECT_EQ(f.word(sc + 0x08), c.epc);
    sigset_t none_blocked;
    sigemptyset(&none_blocked);
    set_current_blocked(&none_blocked);
  }
}

KTEST(signal_frames, pending_enabled_fp_exceptions_are_cleared_and_reported) {
  signal_fixture f;
  struct {
    u32 fcsr, left, result;
  } cases[] = {
      {0x00000000, 0x00000000, 0},
      {0x00001000, 0x00001000, 0},          // inexact raised, not enabled
      {0x00000080, 0x00000080, 0},          // enabled, not raised
      {0x00001080, 0x00000080, SIGFPE},     // inexact enabled and raised
      {0x00010800, 0x00000800, SIGFPE},     // invalid enabled and raised
      {0x00020000, 0x00000000, SIGFPE},     // unimplemented operation
  };
  u32 at_addr = DATA + 0x100;
  for (const auto& c : cases) {
    f.data_word(0x100) = c.fcsr;
    KEXPECT_EQ(fpcsr_pending(at_addr), static_cast<int>(c.result));
    KEXPECT_EQ(f.data_word(0x100), c.left);
  }
  KEXPECT_EQ(fpcsr_pending(ABSENT), -EFAULT);
}

KTEST(signal_frames, fp_state_follows_the_frame_and_pending_exceptions_raise_sigfpe) {
  constexpr u32 FP_HANDLER = CODE + 0x200, FPE_HANDLER = CODE + 0x300;
  struct {
    bool drop_fp;         // the handler clears used_math in its frame
    bool used_math_after;
    u32 fpe_seen;         // what the SIGFPE handler stored
  } cases[] = {
      {false, true, static_cast<u32>(SIGFPE)},
      {true, false, 0},
  };
  for (const auto& c : cases) {
    signal_fixture f;
    f.cur->flags |= TASK_F_USEDMATH;
    f.cur->thread.fpu.fcr31 = 0x80;  // inexact enabled
    f.cur->thread.fpu.fpr[2] = 0x1111222233334444ull;
    // Leaves inexact raised in the frame's FCSR and changes $f2.
    const u32 fp_handler[] = {ori(t0, zero, 0x1080), sw(t0, 0x214, a2), li(t0, 0x77), sw(t0, 0x120, a2),
                              c.drop_fp ? sw_zero(0x21c, a2) : nop, jr(ra), nop};
    const u32 fpe_handler[] = {sw(a0, 0x20, t1), jr(ra), nop};
    program p = make_program(USER_STACK_TOP);
    p.place(FP_HANDLER, fp_handler, sizeof fp_handler / 4);
    p.place(FPE_HANDLER, fpe_handler, sizeof fpe_handler / 4);
    f.handle(SIGUSR1, 0, FP_HANDLER);
    f.handle(SIGFPE, 0, FPE_HANDLER);
    f.raise(SIGUSR1);
    f.run_program(p);
    KASSERT(seen.stopped);
    KEXPECT_EQ(f.data_word(0x20), c.fpe_seen);
    KEXPECT_EQ(f.data_word(8), 0x1111u);
    KEXPECT_EQ((f.cur->flags & TASK_F_USEDMATH) != 0, c.used_math_after);
    if (c.used_math_after) {
      // The restored FCSR lost the cause it raised; $f2 came from the frame.
      KEXPECT_EQ(f.cur->thread.fpu.fcr31, 0x80u);
      KEXPECT_EQ(f.cur->thread.fpu.fpr[2], 0x1111222200000077ull);
    }
  }
}

KTEST(signal_frames, old_sigaction_reports_the_first_mask_word_only) {
  signal_fixture f;
  k_sigaction wide = {{SA_RESTART, HANDLER, {{0x1, 0x2, 0x4, 0x8}}}};
  KEXPECT_EQ(do_sigaction(SIGUSR1, &wide, nullptr), 0);
  for (u32 i = 0; i < 6; ++i) f.data_word(0x40 + 4 * i) = 0xdeadbeef;
  // The new record: flags, handler, mask word 0 (the rest ignored).
  const u32 act[] = {SA_NODEFER, HANDLER + 4, 0x20, 0x77, 0x77, 0x77};
  for (u32 i = 0; i < 6; ++i) f.data_word(4 * i) = act[i];
  KEXPECT_EQ(sys_sigaction(SIGUSR1, DATA, DATA + 0x40), 0);
  const u32 old[] = {SA_RESTART, HANDLER, 0x1, 0, 0, 0};
  for (u32 i = 0; i < 6; ++i) KEXPECT_EQ(f.data_word(0x40 + 4 * i), old[i]);
  const sigaction& now = f.cur->sighand->action[SIGUSR1 - 1].sa;
  KEXPECT_EQ(now.sa_flags, SA_NODEFER);
  KEXPECT_EQ(now.sa_handler, HANDLER + 4);
  KEXPECT_EQ(now.sa_mask.sig[0], 0x20u);
  KEXPECT_EQ(now.sa_mask.sig[1], 0u);
  KEXPECT_EQ(sys_sigaction(SIGKILL, DATA, 0), -EINVAL);
  KEXPECT_EQ(sys_sigaction(SIGUSR1, ABSENT, 0), -EFAULT);
  KEXPECT_EQ(sys_sigaction(SIGUSR1, 0, 0x80000000u), -EFAULT);
  KEXPECT_EQ(now.sa_handler, HANDLER + 4);  // a failed read changes nothing
}

}  // namespace
}  // namespace zelvo
