// Where execution continues after a branch whose delay slot faulted: the
// emulation of the slot's instruction must also perform the branch.
#include <asm/cpu-info.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/signal_force.h>

namespace zelvo {

namespace {

enum opcode : u32 { SPECIAL = 0, REGIMM = 1, J = 2, JAL = 3, BEQ = 4, BNE = 5, BLEZ = 6, BGTZ = 7, COP1 = 17,
                    BEQL = 20, BNEL = 21, BLEZL = 22, BGTZL = 23 };
enum special_fn : u32 { JR = 8, JALR = 9 };
enum regimm_rt : u32 { BLTZ = 0, BGEZ = 1, BLTZL = 2, BGEZL = 3, BLTZAL = 16, BGEZAL = 17, BLTZALL = 18,
                       BGEZALL = 19, BPOSGE32 = 28 };
constexpr u32 COP1_BC = 8;  // the rs field of the FP condition branches

struct fields {
  u32 op, rs, rt, rd, func;
  s32 imm;
  u32 target;
};

fields decode(u32 insn) {
  return {insn >> 26, (insn >> 21) & 31, (insn >> 16) & 31, (insn >> 11) & 31, insn & 63,
          static_cast<s16>(insn & 0xffff), insn & 0x03ffffff};
}

void branch(pt_regs* regs, u32 epc, bool taken, s32 imm) {
  regs->cp0_epc = taken ? epc + 4 + static_cast<u32>(imm << 2) : epc + 8;
}

s32 reg(const pt_regs* regs, u32 n) { return static_cast<s32>(regs->regs[n]); }

int regimm(pt_regs* regs, const fields& f, u32 epc) {
  switch (f.rt) {
    case BLTZ: case BLTZL: branch(regs, epc, reg(regs, f.rs) < 0, f.imm); break;
    case BGEZ: case BGEZL: branch(regs, epc, reg(regs, f.rs) >= 0, f.imm); break;
    case BLTZAL: case BLTZALL:
      regs->regs[31] = epc + 8;
      branch(regs, epc, reg(regs, f.rs) < 0, f.imm);
      break;
    case BGEZAL: case BGEZALL:
      regs->regs[31] = epc + 8;
      branch(regs, epc, reg(regs, f.rs) >= 0, f.imm);
      break;
    case BPOSGE32:
      // No DSP extension on this platform.
      printk("%s: DSP branch but not DSP ASE - sending SIGBUS.\n", get_current()->comm);
      force_sig(SIGBUS, get_current());
      return -EFAULT;
    default: break;
  }
  return 0;
}

// The FP condition code: no hardware FPU here, so it is the task's saved
// FCSR.
void cop1_branch(pt_regs* regs, const fields& f, u32 epc) {
  u32 fcr31 = get_current()->thread.fpu.fcr31;
  u32 cc = f.rt >> 2;
  u32 bit = cc == 0 ? 23 : 24 + cc;
  bool set = fcr31 & (1u << bit);
  branch(regs, epc, (f.rt & 1) ? set : !set, f.imm);
}

}  // namespace

int __compute_return_epc_for_insn(pt_regs* regs, u32 insn) {
  u32 epc = regs->cp0_epc;
  fields f = decode(insn);
  switch (f.op) {
    case SPECIAL:
      if (f.func == JALR) regs->regs[f.rd] = epc + 8;
      if (f.func == JR || f.func == JALR) regs->cp0_epc = regs->regs[f.rs];
      break;
    case REGIMM: return regimm(regs, f, epc);
    case JAL: regs->regs[31] = epc + 8; [[fallthrough]];
    case J: regs->cp0_epc = ((epc + 4) & 0xf0000000u) | (f.target << 2); break;
    case BEQ: case BEQL: branch(regs, epc, regs->regs[f.rs] == regs->regs[f.rt], f.imm); break;
    case BNE: case BNEL: branch(regs, epc, regs->regs[f.rs] != regs->regs[f.rt], f.imm); break;
    case BLEZ: case BLEZL: branch(regs, epc, reg(regs, f.rs) <= 0, f.imm); break;
    case BGTZ: case BGTZL: branch(regs, epc, reg(regs, f.rs) > 0, f.imm); break;
    case COP1:
      if (f.rs == COP1_BC) cop1_branch(regs, f, epc);
      break;
    default: break;
  }
  return 0;
}

int __compute_return_epc(pt_regs* regs) {
  u32 epc = regs->cp0_epc;
  if (epc & 3) {
    printk("%s: unaligned epc - sending SIGBUS.\n", get_current()->comm);
    force_sig(SIGBUS, get_current());
    return -EFAULT;
  }
  u32 insn;
  if (__get_user(insn, epc)) {
    force_sig(SIGSEGV, get_current());
    return -EFAULT;
  }
  return __compute_return_epc_for_insn(regs, insn);
}

}  // namespace zelvo
