// The emulator's decoder: the run of FP instructions that one coprocessor-
// unusable trap covers, one instruction with its branch-delay handling, the
// moves between general and FP registers, the FP branches, and the loads
// and stores of FP registers.
#include <asm/fpu.h>
#include <asm/fpu_emulator.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <zelvo/sched.h>
#include <zelvo/signal_types.h>

#include "cp1emu_int.h"

namespace zelvo {

const u32 fpucondbit[8] = {0x00800000, 0x02000000, 0x04000000, 0x08000000,
                           0x10000000, 0x20000000, 0x40000000, 0x80000000};
// Only the directed modes trade places between the two numberings.
const u8 ieee_rm[4] = {IEEE754_RN, IEEE754_RZ, IEEE754_RU, IEEE754_RD};
const u8 mips_rm[4] = {FPU_CSR_RN, FPU_CSR_RZ, FPU_CSR_RD, FPU_CSR_RU};

namespace cp1emu {

int load_user32(u32 addr, u32* value, u32* fault) {
  *fault = addr;
  if (!access_ok(addr, 4)) return SIGBUS;
  return __get_user(*value, addr) ? SIGSEGV : 0;
}

int store_user32(u32 addr, u32 value, u32* fault) {
  *fault = addr;
  if (!access_ok(addr, 4)) return SIGBUS;
  return __put_user(value, addr) ? SIGSEGV : 0;
}

// A double sits in memory low word first.
int load_user64(u32 addr, u64* value, u32* fault) {
  *fault = addr;
  if (!access_ok(addr, 8)) return SIGBUS;
  u32 lo, hi;
  if (__get_user(lo, addr) || __get_user(hi, addr + 4)) return SIGSEGV;
  *value = u64{hi} << 32 | lo;
  return 0;
}

int store_user64(u32 addr, u64 value, u32* fault) {
  *fault = addr;
  if (!access_ok(addr, 8)) return SIGBUS;
  if (__put_user(static_cast<u32>(value), addr) || __put_user(static_cast<u32>(value >> 32), addr + 4)) return SIGSEGV;
  return 0;
}

namespace {

// The instructions that have a delay slot.
bool is_branch(u32 ir) {
  u32 op = op_of(ir);
  switch (op) {
    case OP_SPECIAL: return funct_of(ir) == 8 || funct_of(ir) == 9;  // JR, JALR
    case OP_REGIMM: return rt_of(ir) <= 3 || (rt_of(ir) >= 16 && rt_of(ir) <= 19);
    case 2: case 3: case 4: case 5: case 6: case 7: case 20: case 21: case 22: case 23: case 29: return true;
    case 16: case 17: case 18: case 19: return rs_of(ir) == RS_BC;  // coprocessor branches
    default: return false;
  }
}

// The instructions a taken FP branch's delay slot may hold for emulation
// in place: everything else runs from the trampoline.
bool is_fp_insn(u32 ir) {
  switch (op_of(ir)) {
    case OP_COP1: case OP_COP1X: case OP_LWC1: case OP_LDC1: case OP_SWC1: case OP_SDC1: return true;
    case OP_SPECIAL: return funct_of(ir) == 1;  // MOVF, MOVT
    default: return false;
  }
}

int fetch(u32 pc, u32* ir, u32* fault) { return load_user32(pc, ir, fault); }

int execute(pt_regs* regs, fpu_state* fpu, u32 ir, u32* contpc, u32* fault);

// BC1F, BC1T and their likely forms. A taken branch's delay slot is run
// here too: an FP instruction at once, anything else from the trampoline.
// When the delay slot fails, EPC goes back to the branch (with the delay-
// slot bit set), so that the branch is redone when the program resumes.
int fp_branch(pt_regs* regs, fpu_state* fpu, u32 ir, u32* contpc, u32* fault) {
  if (regs->cp0_cause & CAUSE_BD) return SIGILL;
  bool likely = ir & (1u << 17);
  bool taken = cond_set(fpu, bc_cc_of(ir)) == bool(ir & (1u << 16));
  u32 branch_pc = regs->cp0_epc;
  regs->cp0_cause |= CAUSE_BD;
  if (!taken) {
    *contpc = branch_pc + (likely ? 8 : 4);
    return 0;
  }
  regs->cp0_epc = branch_pc + 4;
  *contpc = regs->cp0_epc + static_cast<u32>(simm_of(ir) * 4);
  u32 slot;
  int sig = fetch(regs->cp0_epc, &slot, fault);
  if (!sig) {
    if (is_fp_insn(slot)) {
      sig = execute(regs, fpu, slot, contpc, fault);
    } else {
      sig = mips_dsemul(regs, slot, *contpc);
      if (sig == SIGILL) return sig;  // the trampoline runs next
    }
  }
  if (sig) regs->cp0_epc = branch_pc;
  return sig;
}

int cop1(pt_regs* regs, fpu_state* fpu, u32 ir, u32* contpc, u32* fault) {
  u32 rt = rt_of(ir), fs = rd_of(ir);
  switch (rs_of(ir)) {
    case RS_MF:
      if (rt) regs->regs[rt] = read_single(fpu, fs);
      return 0;
    case RS_CF:
      if (rt) regs->regs[rt] = fs == 31 ? (fpu->fcr31 & ~FPU_CSR_RM) | mips_rm[fpu->fcr31 & FPU_CSR_RM] : 0;
      return 0;
    case RS_MT: write_single(fpu, fs, regs->regs[rt]); return 0;
    case RS_CT: {
      u32 value = rt ? regs->regs[rt] : 0;
      if (fs == 31) fpu->fcr31 = (value & ~(FPU_CSR_RSVD | FPU_CSR_RM)) | ieee_rm[value & FPU_CSR_RM];
      return fpu_cause_enabled(fpu->fcr31) ? SIGFPE : 0;
    }
    case RS_BC: return fp_branch(regs, fpu, ir, contpc, fault);
    default: return fpu_emu_arith(regs, fpu, ir);
  }
}

int load_store(pt_regs* regs, fpu_state* fpu, u32 ir, u32* fault) {
  u32 addr = regs->regs[rs_of(ir)] + static_cast<u32>(simm_of(ir));
  u32 ft = rt_of(ir);
  switch (op_of(ir)) {
    case OP_LWC1: {
      u32 v;
      int sig = load_user32(addr, &v, fault);
      if (!sig) write_single(fpu, ft, v);
      return sig;
    }
    case OP_LDC1: {
      u64 v;
      int sig = load_user64(addr, &v, fault);
      if (!sig) write_double(fpu, ft, v);
      return sig;
    }
    case OP_SWC1: return store_user32(addr, read_single(fpu, ft), fault);
    default: return store_user64(addr, read_double(fpu, ft), fault);
  }
}

// The integer MOVF and MOVT, which test an FP condition code.
int move_on_condition(pt_regs* regs, fpu_state* fpu, u32 ir) {
  if (cond_set(fpu, bc_cc_of(ir)) == bool(ir & (1u << 16)) && rd_of(ir)) regs->regs[rd_of(ir)] = regs->regs[rs_of(ir)];
  return 0;
}

int execute(pt_regs* regs, fpu_state* fpu, u32 ir, u32* contpc, u32* fault) {
  switch (op_of(ir)) {
    case OP_SPECIAL: return funct_of(ir) == 1 ? move_on_condition(regs, fpu, ir) : SIGILL;
    case OP_COP1: return cop1(regs, fpu, ir, contpc, fault);
    case OP_COP1X: return fpu_emu_cop1x(regs, fpu, ir, fault);
    case OP_LWC1: case OP_LDC1: case OP_SWC1: case OP_SDC1: return load_store(regs, fpu, ir, fault);
    default: return SIGILL;
  }
}

// One instruction at EPC, or the one in the delay slot of the branch at
// EPC. On success EPC moves to where execution continues.
int emulate_one(pt_regs* regs, fpu_state* fpu, u32* fault) {
  u32 ir;
  int sig = fetch(regs->cp0_epc, &ir, fault);
  if (sig) return sig;
  if ((regs->cp0_cause & CAUSE_BD) && !is_branch(ir)) regs->cp0_cause &= ~CAUSE_BD;
  u32 contpc = regs->cp0_epc + 4;
  if (regs->cp0_cause & CAUSE_BD) {
    u32 branch_pc = regs->cp0_epc;
    if (__compute_return_epc(regs) < 0) return SIGILL;
    contpc = regs->cp0_epc;
    regs->cp0_epc = branch_pc;
    sig = fetch(branch_pc + 4, &ir, fault);
    if (sig) return sig;
  }
  sig = execute(regs, fpu, ir, &contpc, fault);
  if (sig) return sig;
  regs->cp0_epc = contpc;
  regs->cp0_cause &= ~CAUSE_BD;
  return 0;
}

// While an instruction is emulated the rounding field holds the library's
// numbering; the task only ever sees the architecture's.
void to_library_rounding(fpu_state* fpu) { fpu->fcr31 = (fpu->fcr31 & ~FPU_CSR_RM) | ieee_rm[fpu->fcr31 & FPU_CSR_RM]; }
void to_arch_rounding(fpu_state* fpu) { fpu->fcr31 = (fpu->fcr31 & ~FPU_CSR_RM) | mips_rm[fpu->fcr31 & FPU_CSR_RM]; }

}  // namespace
}  // namespace cp1emu

s32 fpu_emulator_cop1Handler(pt_regs* regs, fpu_state* fpu, int has_fpu, u32* fault_addr) {
  using namespace cp1emu;
  u32 start = regs->cp0_epc;
  int sig;
  for (;;) {
    u32 pc = regs->cp0_epc;
    u32 ir;
    sig = fetch(pc, &ir, fault_addr);
    if (sig) break;
    if (ir == 0) {
      regs->cp0_epc += 4;
    } else {
      to_library_rounding(fpu);
      sig = emulate_one(regs, fpu, fault_addr);
      to_arch_rounding(fpu);
    }
    if (has_fpu || sig) break;
    _cond_resched();
    if (regs->cp0_epc <= pc) break;
  }
  // An instruction the emulator does not take ends a run that has already
  // moved on: the CPU executes it itself.
  if (sig == SIGILL && regs->cp0_epc != start) sig = 0;
  return sig;
}

}  // namespace zelvo
