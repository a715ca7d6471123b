// The FP emulator on instructions placed in a small user address space:
// arithmetic rows with their register images and FCSR effects, moves and
// control-register access, loads and stores with their faults, FP
// branches and their delay slots, the signal-context copies, and user
// programs that trap into the emulator through the real exception entry
// (one of them runs a delay-slot instruction from the stack trampoline).
#include <asm/fpu.h>
#include <asm/fpu_emulator.h>
#include <asm/sigcontext.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/printk.h>
#include <zelvo/rmap.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>

#include <asm/ktest_user_mode.h>

namespace zelvo {
namespace {

using namespace ktest_user;

enum reg : u32 { zero, v0 = 2, v1, a0, t0 = 8, t1, t2, s0 = 16, s1, s2, sp = 29 };
enum fmt : u32 { S = 16, D = 17, W = 20 };

constexpr u32 cop1(u32 rs, u32 rt, u32 rd, u32 sa, u32 fn) { return 17u << 26 | rs << 21 | rt << 16 | rd << 11 | sa << 6 | fn; }
constexpr u32 fop(fmt f, u32 fn, u32 fd, u32 fs, u32 ft = 0) { return cop1(f, ft, fs, fd, fn); }
constexpr u32 fcmp(fmt f, u32 cond, u32 cc, u32 fs, u32 ft) { return cop1(f, ft, fs, cc << 2, 48 + cond); }
constexpr u32 mfc1(u32 rt, u32 fs) { return cop1(0, rt, fs, 0, 0); }
constexpr u32 cfc1(u32 rt, u32 fs) { return cop1(2, rt, fs, 0, 0); }
constexpr u32 mtc1(u32 rt, u32 fs) { return cop1(4, rt, fs, 0, 0); }
constexpr u32 ctc1(u32 rt, u32 fs) { return cop1(6, rt, fs, 0, 0); }
constexpr u32 bc1(bool tf, bool likely, s32 off, u32 cc = 0) {
  return 17u << 26 | 8u << 21 | cc << 18 | u32(likely) << 17 | u32(tf) << 16 | (static_cast<u32>(off) & 0xffff);
}
constexpr u32 mem(u32 op, u32 ft, s32 off, u32 base) { return op << 26 | base << 21 | ft << 16 | (static_cast<u32>(off) & 0xffff); }
constexpr u32 cop1x(u32 fn, u32 rs, u32 rt, u32 fs, u32 fd) { return 19u << 26 | rs << 21 | rt << 16 | fs << 11 | fd << 6 | fn; }
constexpr u32 movft(u32 rd, u32 rs, bool tf, u32 cc = 0) { return rs << 21 | cc << 18 | u32(tf) << 16 | rd << 11 | 1; }
constexpr u32 addu(u32 d, u32 s, u32 t) { return s << 21 | t << 16 | d << 11 | 0x21; }
constexpr u32 li(u32 t, s32 imm) { return 9u << 26 | t << 16 | (static_cast<u32>(imm) & 0xffff); }
constexpr u32 beq(u32 s, u32 t, s32 off) { return 4u << 26 | s << 21 | t << 16 | (static_cast<u32>(off) & 0xffff); }
constexpr u32 brk(u32 code) { return code << 6 | 0x0d; }
constexpr u32 LWC1 = 49, LDC1 = 53, SWC1 = 57, SDC1 = 61;

constexpr u32 SP_ONE = 0x3f800000, SP_TWO = 0x40000000, SP_MAX = 0x7f7fffff, SP_QNAN = 0x7fa00000;
constexpr u64 DP_ONE = 0x3ff0000000000000ull, DP_TWO = 0x4000000000000000ull;
constexpr u64 MARK = 0x1111111122222222ull;
constexpr u32 EN_Z = 0x400, EN_V = 0x800, CC0 = FPU_CSR_COND0;
constexpr u32 RU = FPU_CSR_RU, RD = FPU_CSR_RD;

// The test task's FP state and flags, put back when a test ends.
struct fpu_guard {
  fpu_state saved = get_current()->thread.fpu;
  u32 flags = get_current()->flags;
  ~fpu_guard() {
    get_current()->thread.fpu = saved;
    get_current()->flags = flags;
  }
};

fpu_state& fpu() { return get_current()->thread.fpu; }

struct emu_fixture : user_mode_fixture, fpu_guard {
  pt_regs regs{};
  u32 fault = 0;

  // Places the words at CODE and emulates from start.
  s32 emulate(const u32* words, u32 n, u32 start = CODE) {
    memset(frames[0], 0, 4096);
    memcpy(frames[0], words, n * 4);
    regs.cp0_status = 0x10;
    regs.cp0_epc = start;
    return fpu_emulator_cop1Handler(&regs, &fpu(), 0, &fault);
  }
};

KTEST(fpu_emulator, arithmetic_writes_results_and_fcsr_bits) {
  emu_fixture f;
  // fs = $f2, ft = $f4, fd = $f6, fr = $f8; GPR a0 for MOVZ and MOVN.
  struct {
    const char* what;
    u32 insn, csr;
    u64 fs, ft, fr;
    u32 gpr;
    s32 sig;
    u32 csr_after;
    u64 fd;
  } rows[] = {
      {"add.s", fop(S, 0, 6, 2, 4), 0, SP_ONE, SP_TWO, 0, 0, 0, 0, 0x1111111140400000ull},
      {"div.s by zero", fop(S, 3, 6, 2, 4), 0, SP_ONE, 0, 0, 0, 0, 0x8020, 0x111111117f800000ull},
      {"div.s by zero, enabled", fop(S, 3, 6, 2, 4), EN_Z, SP_ONE, 0, 0, 0, SIGFPE, EN_Z | 0x8020, MARK},
      {"add.d into odd fd", fop(D, 0, 7, 2, 4), 0, DP_ONE, DP_ONE, 0, 0, 0, 0, DP_TWO},
      {"sqrt.d 2", fop(D, 4, 6, 2), RU, DP_TWO, 0, 0, 0, 0, RU | 0x1004, 0x3ff6a09e667f3bcdull},
      {"cvt.w.s 2.5 up", fop(S, 36, 6, 2), RU, 0x40200000, 0, 0, 0, 0, RU | 0x1004, 0x1111111100000003ull},
      {"cvt.w.s 2.5 down", fop(S, 36, 6, 2), RD, 0x40200000, 0, 0, 0, 0, RD | 0x1004, 0x1111111100000002ull},
      {"round.w.s 2.5 while up", fop(S, 12, 6, 2), RU, 0x40200000, 0, 0, 0, 0, RU | 0x1004, 0x1111111100000002ull},
      {"ceil.w.d 2", fop(D, 14, 6, 2), 0, DP_TWO, 0, 0, 0, 0, 0, 0x1111111100000002ull},
      {"cvt.d.s", fop(S, 33, 6, 2), 0, SP_ONE, 0, 0, 0, 0, 0, DP_ONE},
      {"cvt.s.d", fop(D, 32, 6, 2), 0, DP_TWO, 0, 0, 0, 0, 0, 0x1111111140000000ull},
      {"cvt.s.w", fop(W, 32, 6, 2), 0, 3, 0, 0, 0, 0, 0, 0x1111111140400000ull},
      {"mov.s keeps the last causes", fop(S, 6, 6, 2), 0x1000, SP_ONE, 0, 0, 0, 0, 0x1004, 0x111111113f800000ull},
      {"movz.s taken clears causes", fop(S, 18, 6, 2, a0), 0x1000, SP_ONE, 0, 0, 0, 0, 0, 0x111111113f800000ull},
      {"movn.s not taken", fop(S, 19, 6, 2, a0), 0x1000, SP_ONE, 0, 0, 0, 0, 0x1000, MARK},
      {"movt.s on cc0", fop(S, 17, 6, 2, 1), CC0, SP_ONE, 0, 0, 0, 0, CC0, 0x111111113f800000ull},
      {"recip.s 2", fop(S, 21, 6, 2), 0, SP_TWO, 0, 0, 0, 0, 0, 0x111111113f000000ull},
      {"rsqrt.s -1: no invalid cause", fop(S, 22, 6, 2), 0, 0xbf800000, 0, 0, 0, 0, 0x40, 0x111111117fbfffffull},
      {"c.eq.d sets cc0", fcmp(D, 2, 0, 2, 4), 0, DP_ONE, DP_ONE, 0, 0, 0, CC0, MARK},
      {"c.olt.s quiet NaN clears cc0", fcmp(S, 4, 0, 2, 4), EN_V | CC0, SP_QNAN, SP_ONE, 0, 0, 0, EN_V, MARK},
      {"c.lt.s quiet NaN, V enabled", fcmp(S, 12, 0, 2, 4), EN_V | CC0, SP_QNAN, SP_ONE, 0, 0, SIGFPE,
       EN_V | CC0 | 0x10040, MARK},
      {"c.lt.s quiet NaN sets cc3 false", fcmp(S, 12, 3, 2, 4), 0x08000000, SP_QNAN, SP_ONE, 0, 0, 0, 0x10040, MARK},
      {"madd.s product overflows", cop1x(32, 8, 4, 2, 6), 0, SP_MAX, SP_TWO, SP_ONE, 0, 0, 0x5014, 0x111111117f800000ull},
      {"nmsub.d", cop1x(57, 8, 4, 2, 6), 0, DP_TWO, DP_TWO, DP_ONE, 0, 0, 0, 0xc008000000000000ull},
      {"msub.s overflow enabled keeps fd", cop1x(40, 8, 4, 2, 6), 0x200, SP_MAX, SP_TWO, SP_ONE, 0, SIGFPE,
       0x200 | 0x5014, 0x111111117f800000ull},
      {"cvt.s.s", fop(S, 32, 6, 2), 0, SP_ONE, 0, 0, 0, SIGILL, 0, MARK},
      {"L format", cop1(21, 0, 2, 6, 32), 0, 0, 0, 0, 0, SIGILL, 0, MARK},
      {"cop1x prefetch", cop1x(15, 0, 0, 0, 0), 0, 0, 0, 0, 0, SIGILL, 0, MARK},
  };
  for (const auto& r : rows) {
    for (u64& x : fpu().fpr) x = MARK;
    fpu().fpr[2] = MARK << 32 | r.fs;
    if (r.fs >> 32) fpu().fpr[2] = r.fs;
    fpu().fpr[4] = r.ft >> 32 ? r.ft : MARK << 32 | r.ft;
    fpu().fpr[8] = r.fr >> 32 ? r.fr : MARK << 32 | r.fr;
    fpu().fcr31 = r.csr;
    f.regs.regs[a0] = r.gpr;
    const u32 prog[] = {r.insn, STOP};
    bool ok = KEXPECT_EQ(f.emulate(prog, 2), r.sig);
    ok &= KEXPECT_EQ(fpu().fcr31, r.csr_after);
    ok &= KEXPECT_EQ(fpu().fpr[6], r.fd);
    ok &= KEXPECT_EQ(f.regs.cp0_epc, r.sig ? CODE : CODE + 4);
    if (!ok) printk("  in case \"%s\"\n", r.what);
  }
}

KTEST(fpu_emulator, moves_and_the_control_register) {
  emu_fixture f;
  fpu().fpr[0] = 0x0123456789abcdefull;
  fpu().fcr31 = RU;
  f.regs.regs[t0] = 0xcafef00d;
  f.regs.regs[t2] = 0x001c0003 | 0x1000;  // reserved bits, RD and an inexact cause
  // A run: each FP instruction is emulated, the NOP skipped; the run ends
  // at the first integer instruction.
  const u32 prog[] = {mtc1(t0, 1), mfc1(t1, 0), cfc1(s0, 31), cfc1(s1, 0), mfc1(zero, 0), 0, ctc1(t2, 31),
                      cfc1(s2, 31), addu(v0, t0, t0), STOP};
  KEXPECT_EQ(f.emulate(prog, 10), 0);
  KEXPECT_EQ(f.regs.cp0_epc, CODE + 8 * 4);
  KEXPECT_EQ(fpu().fpr[0], 0xcafef00d89abcdefull);  // only the high word
  KEXPECT_EQ(f.regs.regs[t1], 0x89abcdefu);
  KEXPECT_EQ(f.regs.regs[s0], RU);  // the architecture's numbering
  KEXPECT_EQ(f.regs.regs[s1], 0u);
  KEXPECT_EQ(f.regs.regs[zero], 0u);
  KEXPECT_EQ(f.regs.regs[s2], 0x1003u);
  KEXPECT_EQ(fpu().fcr31, 0x1003u);
  KEXPECT_EQ(f.regs.regs[v0], 0u);  // not the emulator's to run

  // An integer instruction where the run starts is not emulated.
  KEXPECT_EQ(f.emulate(prog + 8, 1), SIGILL);
  KEXPECT_EQ(f.regs.cp0_epc, CODE);

  // Enabling a cause that is already set traps at once.
  f.regs.regs[t2] = 0x1000 | 0x80;
  KEXPECT_EQ(f.emulate(prog + 6, 1), SIGFPE);
  KEXPECT_EQ(fpu().fcr31, 0x1080u);
  KEXPECT_EQ(f.regs.cp0_epc, CODE);

  // Integer MOVF/MOVT test an FP condition; register 0 stays 0.
  fpu().fcr31 = fpucondbit[2];
  f.regs.regs[t0] = 5;
  const u32 moves[] = {movft(s0, t0, true, 2), movft(s1, t0, false, 2), movft(zero, t0, true, 2), STOP};
  f.regs.regs[s0] = f.regs.regs[s1] = 9;
  KEXPECT_EQ(f.emulate(moves, 4), 0);
  KEXPECT_EQ(f.regs.regs[s0], 5u);
  KEXPECT_EQ(f.regs.regs[s1], 9u);
  KEXPECT_EQ(f.regs.regs[zero], 0u);
}

KTEST(fpu_emulator, loads_and_stores_with_their_faults) {
  emu_fixture f;
  f.data_word(0) = 0x3f800000;
  f.data_word(8) = 0x00000000;
  f.data_word(12) = 0x40000000;
  f.regs.regs[t0] = DATA;
  f.regs.regs[t1] = 8;
  const u32 prog[] = {mem(LWC1, 3, 0, t0), mem(LDC1, 4, 8, t0), cop1x(1, t0, t1, 0, 6), mem(SWC1, 3, 16, t0),
                      mem(SDC1, 5, 24, t0), cop1x(8, t0, t1, 3, 0), STOP};
  for (u64& x : fpu().fpr) x = MARK;
  KEXPECT_EQ(f.emulate(prog, 7), 0);
  KEXPECT_EQ(fpu().fpr[2], 0x3f80000022222222ull);
  KEXPECT_EQ(fpu().fpr[4], DP_TWO);
  KEXPECT_EQ(fpu().fpr[6], DP_TWO);
  KEXPECT_EQ(f.data_word(16), 0x3f800000u);
  KEXPECT_EQ(f.data_word(24), 0u);
  KEXPECT_EQ(f.data_word(28), 0x40000000u);
  KEXPECT_EQ(f.data_word(8), 0x3f800000u);  // SWXC1 at DATA + 8

  struct {
    u32 insn, base;
    s32 sig;
    u32 fault;
  } faults[] = {
      {mem(LWC1, 0, 0, t0), ABSENT, SIGSEGV, ABSENT},
      {mem(SDC1, 0, 8, t0), READ_ONLY, SIGSEGV, READ_ONLY + 8},
      {mem(LDC1, 0, -4, t0), 0x80000000u, SIGBUS, 0x7ffffffcu},
      {cop1x(9, t0, t1, 0, 0), 0x7ffffff8u, SIGBUS, 0x80000000u},
  };
  for (const auto& c : faults) {
    f.regs.regs[t0] = c.base;
    const u32 one[] = {c.insn, STOP};
    KEXPECT_EQ(f.emulate(one, 2), c.sig);
    KEXPECT_EQ(f.fault, c.fault);
    KEXPECT_EQ(f.regs.cp0_epc, CODE);
  }
  // The instruction itself unreadable.
  KEXPECT_EQ(f.emulate(prog, 1, ABSENT), SIGSEGV);
  KEXPECT_EQ(f.fault, ABSENT);
}

KTEST(fpu_emulator, branches_and_their_delay_slots) {
  emu_fixture f;
  const u32 mov = fop(S, 6, 6, 2), add = addu(v0, t0, t0);
  struct {
    const char* what;
    bool cc0;
    u32 words[6];
    u32 start, cause;
    s32 sig;
    u32 epc;
    bool slot_ran;  // the MOV.S in the delay slot
  } rows[] = {
      {"bc1t taken, FP slot", true, {bc1(true, false, 3), mov, add, add, add, add}, 0, 0, 0, 16, true},
      {"bc1f not taken: the slot runs too", true, {bc1(false, false, 3), mov, add}, 0, 0, 0, 8, true},
      {"bc1fl not taken skips the slot", true, {bc1(false, true, 3), mov, add}, 0, 0, 0, 8, false},
      {"bc1t taken, empty slot", true, {bc1(true, false, 2), 0, add, add}, 0, 0, 0, 12, false},
      {"backward bc1t ends the run", true, {add, add, bc1(true, false, -3), mov}, 8, 0, 0, 0, true},
      {"FP instruction in an integer branch's slot", false, {beq(zero, zero, 3), mov, add, add, add}, 0,
       0x80000000u, 0, 16, true},
      {"FP branch in a delay slot", true, {beq(zero, zero, 3), bc1(true, false, 1)}, 0, 0x80000000u, SIGILL, 0, false},
  };
  for (const auto& r : rows) {
    fpu().fcr31 = r.cc0 ? CC0 : 0;
    fpu().fpr[2] = 7;
    fpu().fpr[6] = 0;
    f.regs.cp0_cause = r.cause;
    bool ok = KEXPECT_EQ(f.emulate(r.words, 6, CODE + r.start), r.sig);
    ok &= KEXPECT_EQ(f.regs.cp0_epc, CODE + r.epc);
    ok &= KEXPECT_EQ(fpu().fpr[6] == 7, r.slot_ran);
    if (!r.sig) ok &= KEXPECT_EQ(f.regs.cp0_cause, 0u);
    if (!ok) printk("  in case \"%s\"\n", r.what);
  }

  // A taken branch with an integer slot sets up the trampoline below the
  // user stack and points EPC at it.
  f.regs.regs[sp] = USER_STACK_TOP + 4;
  f.regs.cp0_cause = 0;
  fpu().fcr31 = CC0;
  const u32 prog[] = {bc1(true, false, 5), add};
  KEXPECT_EQ(f.emulate(prog, 2), 0);
  u32 frame = USER_STACK_TOP - 16;
  KEXPECT_EQ(f.regs.cp0_epc, frame);
  KEXPECT_EQ(f.stack_word(frame - STACK), add);
  KEXPECT_EQ(f.stack_word(frame - STACK + 4), BREAK_MATH);
  KEXPECT_EQ(f.stack_word(frame - STACK + 8), BD_COOKIE);
  KEXPECT_EQ(f.stack_word(frame - STACK + 12), CODE + 4 + 20);
  // Its break returns there; a break of the same code elsewhere does not.
  pt_regs r{};
  r.cp0_epc = frame + 4;
  KEXPECT_EQ(do_dsemulret(&r), 1);
  KEXPECT_EQ(r.cp0_epc, CODE + 24);
  r.cp0_epc = CODE + 4;
  KEXPECT_EQ(do_dsemulret(&r), 0);
  // No room for it: SIGBUS, and the branch is redone on return.
  f.regs.regs[sp] = ABSENT + 8;
  f.regs.cp0_cause = 0;
  KEXPECT_EQ(f.emulate(prog, 2), SIGBUS);
  KEXPECT_EQ(f.regs.cp0_epc, CODE);
  KEXPECT_EQ(f.regs.cp0_cause, 0x80000000u);
}

KTEST(fpu_emulator, signal_context_copies) {
  emu_fixture f;
  for (u32 i = 0; i < 32; ++i) fpu().fpr[i] = 0x0101010100000000ull * i + i;
  fpu().fcr31 = 0x01000003;
  u32 sc = DATA;
  KEXPECT_EQ(fpu_emulator_save_context(sc), 0);
  KEXPECT_EQ(f.data_word(offsetof(sigcontext, fpregs) + 8 * 5), 5u);
  KEXPECT_EQ(f.data_word(offsetof(sigcontext, fpregs) + 8 * 5 + 4), 0x05050505u);
  KEXPECT_EQ(f.data_word(offsetof(sigcontext, fp_csr)), 0x01000003u);
  f.data_word(offsetof(sigcontext, fpregs) + 8 * 31) = 0xaa;
  f.data_word(offsetof(sigcontext, fp_csr)) = 0x800;
  KEXPECT_EQ(fpu_emulator_restore_context(sc), 0);
  KEXPECT_EQ(fpu().fpr[31], 0x1f1f1f1f000000aaull);
  KEXPECT_EQ(fpu().fcr31, 0x800u);

  // A record that runs into an unmapped page: what fits is still copied.
  u32 split = ABSENT - offsetof(sigcontext, fpregs) - 8 * 16;
  KEXPECT_EQ(fpu_emulator_save_context(split), -EFAULT);
  KEXPECT_EQ(*reinterpret_cast<u32*>(f.frames[4] + 4096 - 8), 15u);  // fpr[15], the last that fits
  KEXPECT_EQ(fpu_emulator_save_context(0x7ffffe00u), -EFAULT);
  KEXPECT_EQ(fpu_emulator_restore_context(0x7ffffe00u), -EFAULT);
}

KTEST(fpu_emulator, user_programs_trap_into_the_emulator) {
  user_mode_fixture f;
  fpu_guard g;
  get_current()->flags &= ~0x2000u;  // first FP use still to come
  // cc0 = (1.0 == 1.0); BC1T taken with an integer ADDU in its slot, which
  // runs from the stack trampoline; execution resumes at the target.
  const u32 prog[] = {li(t0, 1),          mtc1(t0, 0),    fop(W, 32, 0, 0), fcmp(S, 2, 0, 0, 0),
                      bc1(true, false, 3), addu(s0, t0, t0), li(s1, 1),      li(s1, 2),
                      li(s2, 7),           STOP};
  f.run(prog, sizeof prog / 4);
  KEXPECT(seen.stopped);
  KEXPECT_EQ(seen.signals, 0u);
  KEXPECT_EQ(seen.regs.gpr[s0], 2u);
  KEXPECT_EQ(seen.regs.gpr[s1], 0u);
  KEXPECT_EQ(seen.regs.gpr[s2], 7u);
  KEXPECT_EQ(fpu().fpr[0], 0x7ff800003f800000ull);  // the high word as the first use left it
  KEXPECT_EQ(fpu().fcr31, CC0);

  // An enabled divide-by-zero ends in SIGFPE at the division.
  const u32 div[] = {li(t0, EN_Z), ctc1(t0, 31), mtc1(zero, 2), fop(S, 3, 4, 0, 2), STOP};
  f.run(div, sizeof div / 4);
  KEXPECT_EQ(seen.signals, 1u);
  KEXPECT_EQ(last_forced_signal.sig, SIGFPE);
  KEXPECT_EQ(fpu().fcr31 & FPU_CSR_ALL_X, 0x8000u);  // the cause is kept for the handler

  // A break with the trampoline's code outside a trampoline is a break.
  const u32 stray[] = {brk(514), STOP};
  f.run(stray, 2);
  KEXPECT_EQ(seen.signals, 1u);
  KEXPECT_EQ(last_forced_signal.sig, SIGTRAP);
}

KTEST(fpu_emulator, results_become_signals_with_the_fault_code) {
  user_mode_fixture f;
  if (!vm_area_cachep) mmap_init();
  if (!anon_vma_cachep) anon_vma_init();
  mm_struct* saved = get_current()->mm;
  mm_struct* mm = mm_alloc();
  KASSERT(mm != nullptr);
  get_current()->mm = mm;
  page* pages[2] = {alloc_page(GFP_KERNEL | __GFP_ZERO), nullptr};
  down_write(&mm->mmap_sem);
  install_special_mapping(mm, CODE, PAGE_SIZE, VM_READ | VM_MAYREAD, pages);
  up_write(&mm->mmap_sem);
  struct {
    int sig;
    u32 addr;
    int want_sig;
    s32 code;
  } cases[] = {
      {SIGSEGV, CODE + 8, SIGSEGV, SEGV_ACCERR},  // inside an area: refused access
      {SIGSEGV, DATA, SIGSEGV, SEGV_MAPERR},      // outside every area
      {SIGBUS, 0x7ffffffcu, SIGBUS, BUS_ADRERR},
      {SIGFPE, 0, SIGFPE, 0},
  };
  for (const auto& c : cases) {
    KEXPECT_EQ(process_fpemu_return(c.sig, c.addr), 1);
    KEXPECT_EQ(last_forced_signal.sig, c.want_sig);
    KEXPECT_EQ(last_forced_signal.code, c.code);
    if (c.code) KEXPECT_EQ(last_forced_signal.addr, c.addr);
  }
  u32 count = last_forced_signal.count;
  KEXPECT_EQ(process_fpemu_return(0, 0), 0);
  KEXPECT_EQ(last_forced_signal.count, count);
  mmput(mm);
  get_current()->mm = saved;
  __free_page(pages[0]);
}

}  // namespace
}  // namespace zelvo
