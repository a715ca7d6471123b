// User programs taking exceptions through the kernel's real vectors and
// first-level entries: system calls with their argument fetch and result
// convention, breaks, reserved and coprocessor-0 instructions, RDHWR, and
// unaligned accesses with and without the fix-up flag.
#include <asm/syscall.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>

#include <asm/ktest_user_mode.h>

namespace zelvo {
namespace {

using namespace ktest_user;

// Encoders of the few instructions the programs use.
enum reg : u32 { zero, at, v0, v1, a0, a1, a2, a3, t0, t1, t2, t3, s0 = 16, s1, s2, sp = 29, ra = 31 };
constexpr u32 I(u32 op, u32 rs, u32 rt, u32 imm) { return op << 26 | rs << 21 | rt << 16 | (imm & 0xffff); }
constexpr u32 addiu(u32 t, u32 s, s32 imm) { return I(9, s, t, static_cast<u32>(imm)); }
constexpr u32 li(u32 t, s32 imm) { return addiu(t, zero, imm); }
constexpr u32 lui(u32 t, u32 imm) { return I(15, 0, t, imm); }
constexpr u32 ori(u32 t, u32 s, u32 imm) { return I(13, s, t, imm); }
constexpr u32 lw(u32 t, s32 off, u32 b) { return I(0x23, b, t, static_cast<u32>(off)); }
constexpr u32 lh(u32 t, s32 off, u32 b) { return I(0x21, b, t, static_cast<u32>(off)); }
constexpr u32 lhu(u32 t, s32 off, u32 b) { return I(0x25, b, t, static_cast<u32>(off)); }
constexpr u32 sw(u32 t, s32 off, u32 b) { return I(0x2b, b, t, static_cast<u32>(off)); }
constexpr u32 beq(u32 s, u32 t, s32 off) { return I(4, s, t, static_cast<u32>(off)); }
constexpr u32 move(u32 d, u32 s) { return s << 21 | d << 11 | 0x21; }
constexpr u32 syscall_insn = 0x0000000c;
constexpr u32 brk(u32 code) { return code << 6 | 0x0d; }
constexpr u32 rdhwr(u32 t, u32 d) { return 0x7c00003bu | t << 16 | d << 11; }
constexpr u32 mfc0(u32 t, u32 d) { return 0x40000000u | t << 16 | d << 11; }
constexpr u32 nop = 0;

const pt_regs& user_frame() { return *from_kaddr<pt_regs>(kernelsp->sp[0] - PT_REGS_SIZE); }

// Runs a program that ends with a system call (v0 = number) and a stop;
// returns v0 and a3 as the program saw them.
struct call_result {
  u32 v0, a3;
};
call_result call(user_mode_fixture& f, u32 number, u32 arg0, u32 arg1, u32 user_sp) {
  const u32 prog[] = {lui(v0, number >> 16),     ori(v0, v0, number & 0xffff), lui(a0, arg0 >> 16),
                      ori(a0, a0, arg0 & 0xffff), lui(a1, arg1 >> 16),          ori(a1, a1, arg1 & 0xffff),
                      lui(sp, user_sp >> 16),     ori(sp, sp, user_sp & 0xffff), syscall_insn,
                      STOP};
  f.run(prog, sizeof prog / 4);
  return {seen.regs.gpr[v0], seen.regs.gpr[a3]};
}

KTEST(traps, system_calls_follow_the_o32_convention) {
  user_mode_fixture f;
  struct {
    u32 number, arg0, arg1, user_sp;
    u32 v0, a3;
  } cases[] = {
      {4283, 0x1234, 0, USER_STACK_TOP, 0, 0},             // set_thread_area
      {3999, 0, 0, USER_STACK_TOP, 89, 1},                 // below the table
      {4349, 0, 0, USER_STACK_TOP, 89, 1},                 // above it
      {4017, 0, 0, USER_STACK_TOP, 89, 1},                 // a number without a call
      {4000, 4000, 0, USER_STACK_TOP, 89, 1},              // syscall(syscall)
      {4000, 4283, 0x77, USER_STACK_TOP, 0, 0},            // syscall(set_thread_area, 0x77)
      {4149, SYSMIPS_FIXADE, 4, USER_STACK_TOP, 22, 1},    // sysmips with a bad flag
      {4148, 0, 0, USER_STACK_TOP, 89, 1},                 // cachectl
      {4117, 0, 0, ABSENT + 0x100, 14, 1},            // six arguments, stack words unmapped
      {4024, 0, 0, ABSENT + 0x100, 0, 0},             // getuid: no stack arguments, the stack is not read
      {4117, 0, 0, USER_STACK_TOP, 89, 1},                 // six arguments fetched; the call is not built
      {4117, 0, 0, 0x7ffffff0u, 14, 1},               // stack words beyond the user limit
  };
  for (const auto& c : cases) {
    call_result r = call(f, c.number, c.arg0, c.arg1, c.user_sp);
    KEXPECT(seen.stopped);
    KEXPECT_EQ(r.v0, c.v0);
    KEXPECT_EQ(r.a3, c.a3);
  }
  KEXPECT_EQ(static_cast<u32>(current_thread_info()->tp_value), 0x77u);
  // A failed call leaves its number for a restart; EPC went past SYSCALL.
  call(f, 4017, 0, 0, USER_STACK_TOP);
  KEXPECT_EQ(user_frame().regs[0], 4017u);
  KEXPECT_EQ(seen.epc, CODE + 9 * 4);
}

KTEST(traps, stack_arguments_reach_the_frame_and_results_in_the_error_range_are_errors) {
  user_mode_fixture f;
  f.stack_word(0xf00 + 16) = 5;
  f.stack_word(0xf00 + 20) = 6;
  call_result r = call(f, 4117, 0, 0, USER_STACK_TOP);  // ipc: six arguments, not built
  KEXPECT_EQ(r.v0, 89u);
  KEXPECT_EQ(user_frame().pad0[4], 5u);
  KEXPECT_EQ(user_frame().pad0[5], 6u);
  KEXPECT_EQ(user_frame().regs[26], 0u);  // the fourth argument, kept for a restart
  KEXPECT(syscall_result_is_error(static_cast<u32>(-1133)));
  KEXPECT(!syscall_result_is_error(static_cast<u32>(-1134)));
}

KTEST(traps, rdhwr_of_the_thread_pointer_takes_the_fast_path_or_the_emulation) {
  user_mode_fixture f;
  current_thread_info()->tp_value = 0xabcd;
  // Straight, then in a taken branch's delay slot (the full path, which
  // also follows the branch).
  const u32 prog[] = {rdhwr(v1, 29), move(s0, v1), li(v1, 0), beq(zero, zero, 2), rdhwr(v1, 29), li(s1, 1),
                      move(s2, v1), mfc0(t0, 15), STOP};
  f.run(prog, sizeof prog / 4);
  KEXPECT(seen.stopped);
  KEXPECT_EQ(seen.regs.gpr[s0], 0xabcdu);
  KEXPECT_EQ(seen.regs.gpr[s1], 0u);  // skipped: the branch was taken
  KEXPECT_EQ(seen.regs.gpr[s2], 0xabcdu);
  KEXPECT_EQ(seen.regs.gpr[t0], read_c0<CP0_PRID>());  // user MFC0 of PRId is emulated
  KEXPECT_EQ(seen.signals, 0u);
}

KTEST(traps, faults_of_user_code_become_signals_at_the_faulting_instruction) {
  user_mode_fixture f;
  struct {
    u32 insn;
    int sig;
    s32 code;
  } cases[] = {
      {brk(7), SIGFPE, FPE_INTDIV},
      {brk(7 << 10), SIGFPE, FPE_INTDIV},  // the code in the field's upper half
      {brk(6), SIGFPE, FPE_INTOVF},
      {brk(12), SIGTRAP, 0},
      {0x7c000000, SIGILL, 0},             // a SPECIAL3 instruction
      {rdhwr(v1, 4), SIGILL, 0},
  };
  for (const auto& c : cases) {
    const u32 prog[] = {nop, c.insn, STOP};
    f.run(prog, 3);
    KEXPECT_EQ(seen.signals, 1u);
    KEXPECT_EQ(last_forced_signal.sig, c.sig);
    KEXPECT_EQ(last_forced_signal.code, c.code);
    if (c.code) KEXPECT_EQ(last_forced_signal.addr, CODE + 4);
    KEXPECT_EQ(user_frame().cp0_epc, STOP_PAD);  // moved there by the test's signal observer
  }
}

KTEST(traps, unaligned_accesses_need_the_fixup_flag_and_keep_the_branch) {
  user_mode_fixture f;
  thread_info* ti = current_thread_info();
  const u32 load[] = {lui(t0, DATA >> 16), lw(t1, 1, t0), STOP};
  f.run(load, 3);
  KEXPECT_EQ(seen.signals, 1u);
  KEXPECT_EQ(last_forced_signal.sig, SIGBUS);

  call_result r = call(f, 4149, SYSMIPS_FIXADE, 1, USER_STACK_TOP);
  KEXPECT_EQ(r.v0, 0u);
  KEXPECT(test_ti_thread_flag(ti, 20));
  f.data_word(0) = 0x34001100;  // bytes 00 11 00 34
  f.data_word(4) = 0x00000092;  // byte 4 = 92
  // The last load sits in a taken branch's delay slot: it completes and the
  // branch is followed.
  const u32 prog[] = {lui(t0, DATA >> 16), lw(t1, 1, t0), lh(t2, 3, t0), lhu(t3, 3, t0),
                      beq(zero, zero, 2),  lw(s0, 3, t0), li(s1, 1),     sw(t1, 9, t0), STOP};
  f.run(prog, sizeof prog / 4);
  KEXPECT(seen.stopped);
  KEXPECT_EQ(seen.signals, 0u);
  KEXPECT_EQ(seen.regs.gpr[t1], 0x92340011u);
  KEXPECT_EQ(seen.regs.gpr[t2], 0xffff9234u);
  KEXPECT_EQ(seen.regs.gpr[t3], 0x00009234u);
  KEXPECT_EQ(seen.regs.gpr[s0], 0x00009234u);
  KEXPECT_EQ(seen.regs.gpr[s1], 0u);
  KEXPECT_EQ(f.data_word(8) >> 8, 0x340011u);  // the unaligned store at 9
  call(f, 4149, SYSMIPS_FIXADE, 0, USER_STACK_TOP);
  KEXPECT(!test_ti_thread_flag(ti, 20));
}

KTEST(traps, trap_and_break_codes_are_decoded) {
  user_mode_fixture f;
  // TEQ with code 12 in the register form; an immediate-form trap has none.
  const u32 prog[] = {0x00000334u, 0x048c0000u, STOP};
  memcpy(f.frames[0], prog, sizeof prog);
  pt_regs regs{};
  regs.cp0_status = 0x10;
  regs.cp0_epc = CODE;
  u32 before = last_forced_signal.count;
  do_tr(&regs);
  KEXPECT_EQ(last_forced_signal.count, before + 1);
  KEXPECT_EQ(last_forced_signal.sig, SIGTRAP);
  regs.cp0_epc = CODE + 4;
  do_tr(&regs);
  KEXPECT_EQ(last_forced_signal.sig, SIGTRAP);
}

KTEST(traps, emulated_ll_sc_breaks_on_a_task_switch) {
  user_mode_fixture f;
  f.data_word(0) = 41;
  pt_regs regs{};
  regs.regs[t0] = DATA;
  regs.regs[t1] = 99;
  const u32 ll = 0xc1090000u;  // ll t1, 0(t0)
  const u32 sc = 0xe10a0000u;  // sc t2, 0(t0)
  ll_task = nullptr;
  KEXPECT_EQ(simulate_llsc(&regs, ll), 0);
  KEXPECT_EQ(regs.regs[t1], 41u);
  regs.regs[t2] = 42;
  KEXPECT_EQ(simulate_llsc(&regs, sc), 0);
  KEXPECT_EQ(regs.regs[t2], 1u);
  KEXPECT_EQ(f.data_word(0), 42u);
  simulate_llsc(&regs, ll);
  ll_bit = 0;  // what a context switch does
  regs.regs[t2] = 7;
  simulate_llsc(&regs, sc);
  KEXPECT_EQ(regs.regs[t2], 0u);
  KEXPECT_EQ(f.data_word(0), 42u);
  regs.regs[t0] = DATA + 2;
  KEXPECT_EQ(simulate_llsc(&regs, ll), SIGBUS);
  regs.regs[t0] = ABSENT;
  KEXPECT_EQ(simulate_llsc(&regs, ll), SIGSEGV);
  KEXPECT_EQ(simulate_llsc(&regs, 0), -1);
}

KTEST(traps, register_dump_blanks_k0_k1_and_shows_badva_for_address_faults_only) {
  pt_regs regs{};
  for (u32 i = 0; i < 32; ++i) regs.regs[i] = 0x11111111u * (i % 15 + 1);
  regs.cp0_cause = 4 << 2;
  regs.cp0_badvaddr = 0x1001;
  u64 mark = ktest::log_mark();
  __show_regs(&regs);
  const char* log = ktest::log_since(mark);
  KEXPECT(strstr(log, "$ 0   : 00000000 22222222 33333333 44444444\n"));
  KEXPECT(strstr(log, "$24   : aaaaaaaa bbbbbbbb                  \n"));
  KEXPECT(strstr(log, "BadVA : 00001001\n"));
  regs.cp0_cause = 10 << 2;
  mark = ktest::log_mark();
  __show_regs(&regs);
  KEXPECT(!strstr(ktest::log_since(mark), "BadVA"));
}

}  // namespace
}  // namespace zelvo
