// Instructions completed in software: unaligned halfword and word accesses
// (address errors), unaligned FP loads and stores, LL/SC on CPUs without
// them, RDHWR and the PRId read of user programs.
#include <asm/atomic.h>
#include <asm/cpu-info.h>
#include <asm/emulation.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/signal_force.h>
#include <zelvo/smp.h>

namespace zelvo {

int fixup_exception(pt_regs* regs);

u32 ll_bit;
task_struct* ll_task;

namespace {

constexpr u32 CAUSE_BD = 0x80000000u;
constexpr int TIF_FIXADE = 20;

enum opcode : u32 {
  LB = 0x20, LH = 0x21, LWL = 0x22, LW = 0x23, LBU = 0x24, LHU = 0x25, LWR = 0x26, LWU = 0x27,
  SB = 0x28, SH = 0x29, SWL = 0x2a, SW = 0x2b, SWR = 0x2e, LL = 0x30, LWC1 = 0x31, LWC2 = 0x32,
  LDC1 = 0x35, LDC2 = 0x36, SC = 0x38, SWC1 = 0x39, SWC2 = 0x3a, SDC1 = 0x3d, SDC2 = 0x3e,
  LDL = 0x1a, LDR = 0x1b, SDL = 0x2c, SDR = 0x2d, LLD = 0x34, SCD = 0x3c,
};

u32 op_of(u32 insn) { return insn >> 26; }
u32 rt_of(u32 insn) { return (insn >> 16) & 31; }
u32 rd_of(u32 insn) { return (insn >> 11) & 31; }

void set_reg(pt_regs* regs, u32 n, u32 v) {
  if (n) regs->regs[n] = v;
}

// Reads or writes size bytes one at a time (little-endian); false on a fault.
bool load_bytes(u32 addr, u32 size, u32* value) {
  u32 v = 0;
  for (u32 i = 0; i < size; ++i) {
    u8 b;
    if (__get_user(b, addr + i)) return false;
    v |= u32{b} << (8 * i);
  }
  *value = v;
  return true;
}

bool store_bytes(u32 addr, u32 size, u32 value) {
  for (u32 i = 0; i < size; ++i)
    if (__put_user(static_cast<u8>(value >> (8 * i)), addr + i)) return false;
  return true;
}

void continue_after(pt_regs* regs) {
  if (regs->cp0_cause & CAUSE_BD) __compute_return_epc(regs);
  else regs->cp0_epc += 4;
}

enum class ade_result { done, sigbus, sigill, fault };

ade_result emulate_load_store(pt_regs* regs, u32 insn, u32 addr, u32 limit) {
  u32 rt = rt_of(insn);
  u32 v;
  switch (op_of(insn)) {
    case LH:
    case LHU:
      if (!__access_ok(addr, 2, limit)) return ade_result::sigbus;
      if (!load_bytes(addr, 2, &v)) return ade_result::fault;
      if (op_of(insn) == LH) v = static_cast<u32>(static_cast<s32>(static_cast<s16>(v)));
      continue_after(regs);
      set_reg(regs, rt, v);
      return ade_result::done;
    case LW:
      if (!__access_ok(addr, 4, limit)) return ade_result::sigbus;
      if (!load_bytes(addr, 4, &v)) return ade_result::fault;
      continue_after(regs);
      set_reg(regs, rt, v);
      return ade_result::done;
    case SH:
    case SW: {
      u32 size = op_of(insn) == SH ? 2 : 4;
      if (!__access_ok(addr, size, limit)) return ade_result::sigbus;
      if (!store_bytes(addr, size, regs->regs[rt])) return ade_result::fault;
      continue_after(regs);
      return ade_result::done;
    }
    case LWC1: case LDC1: case SWC1: case SDC1: {
      int r = srvt_unaligned_fp(addr, &insn, regs);
      if (r == -EINVAL) return ade_result::sigbus;
      if (r == -EFAULT) return ade_result::fault;
      continue_after(regs);
      return ade_result::done;
    }
    case LWC2: cu2_notifier_call_chain(1, regs); return ade_result::done;
    case LDC2: cu2_notifier_call_chain(2, regs); return ade_result::done;
    case SWC2: cu2_notifier_call_chain(3, regs); return ade_result::done;
    case SDC2: cu2_notifier_call_chain(4, regs); return ade_result::done;
    case LB: case LBU: case SB: case LWL: case LWR: case SWL: case SWR: case LL: case SC:
    case LDL: case LDR: case SDL: case SDR: case LLD: case SCD:
      return ade_result::sigbus;
    default: return ade_result::sigill;
  }
}

void signal_or_die(pt_regs* regs, int sig, const char* msg) {
  if (!user_mode(regs)) die(msg, regs);
  force_sig(sig, get_current());
}

void count_atomically(s32* counter) { __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED); }

}  // namespace

void do_ade(pt_regs* regs) {
  if (regs->cp0_badvaddr == regs->cp0_epc || (regs->cp0_epc & 1)) {
    signal_or_die(regs, SIGBUS, "Kernel unaligned instruction access");
    return;
  }
  u32 pc = regs->cp0_epc + ((regs->cp0_cause & CAUSE_BD) ? 4 : 0);
  thread_info* ti = current_thread_info();
  if (user_mode(regs) && !test_ti_thread_flag(ti, TIF_FIXADE)) {
    signal_or_die(regs, SIGBUS, "Kernel unaligned instruction access");
    return;
  }
  u32 saved_limit = ti->addr_limit;
  if (!user_mode(regs)) ti->addr_limit = KERNEL_DS;
  u32 insn = 0;  // a failed read leaves a word that is no load or store
  __get_user(insn, pc);
  ade_result r = emulate_load_store(regs, insn, regs->cp0_badvaddr, ti->addr_limit);
  ti->addr_limit = saved_limit;
  switch (r) {
    case ade_result::done: return;
    case ade_result::sigbus: signal_or_die(regs, SIGBUS, "Unhandled kernel unaligned access"); return;
    case ade_result::sigill:
      signal_or_die(regs, SIGILL, "Unhandled kernel unaligned access or invalid instruction");
      return;
    case ade_result::fault:
      if (fixup_exception(regs)) return;
      signal_or_die(regs, SIGSEGV, "Unhandled kernel unaligned access");
      return;
  }
}

int srvt_unaligned_fp(u32 addr, const u32* insn, pt_regs* regs) {
  u32 op = op_of(*insn);
  u32 ft = rt_of(*insn);
  bool single = (op & 0x37) == 0x31;
  u32 size = single ? 4 : 8;
  // No hardware FPU here: the task's saved state is the only copy.
  auto* slot = reinterpret_cast<u8*>(&get_current()->thread.fpu.fpr[ft & ~1u]);
  if (single && (ft & 1)) slot += 4;
  if (((addr + size) | addr | size) & current_thread_info()->addr_limit) return -EINVAL;
  bool load = op == LWC1 || op == LDC1;
  for (u32 i = 0; i < size; ++i) {
    int err = load ? __get_user(slot[i], addr + i) : __put_user(slot[i], addr + i);
    if (err) return -EFAULT;
  }
  count_atomically(&unaligned_fp_count);
  return 0;
}

int simulate_llsc(pt_regs* regs, u32 insn) {
  u32 op = op_of(insn);
  if (op != LL && op != SC) return -1;
  u32 vaddr = regs->regs[(insn >> 21) & 31] + static_cast<u32>(static_cast<s16>(insn & 0xffff));
  if (vaddr & 3) return SIGBUS;
  u32 rt = rt_of(insn);
  task_struct* self = get_current();
  if (op == LL) {
    u32 v;
    if (!access_ok(vaddr, 4) || __get_user(v, vaddr)) return SIGSEGV;
    ll_bit = (!ll_task || ll_task == self) ? 1 : 0;
    ll_task = self;
    set_reg(regs, rt, v);
    return 0;
  }
  if (!ll_bit || ll_task != self) {
    set_reg(regs, rt, 0);
    return 0;
  }
  if (!access_ok(vaddr, 4) || __put_user(regs->regs[rt], vaddr)) return SIGSEGV;
  set_reg(regs, rt, 1);
  return 0;
}

int srvt_simulate_opcode(pt_regs* regs, u32 insn) {
  u32 masked = insn & 0xfc00003fu;
  if ((masked == 0x7c00003bu || masked == 0xec00003bu) && rd_of(insn) == 29) {
    set_reg(regs, rt_of(insn), static_cast<u32>(current_thread_info()->tp_value));
    count_atomically(&rdhwr_count);
    return 0;
  }
  if ((insn & 0xfc00ffffu) == 0x40007800u) {
    set_reg(regs, rt_of(insn), read_c0<CP0_PRID>());
    return 0;
  }
  return -1;
}

int simulate_rdhwr(pt_regs* regs, u32 insn) {
  if (!srvt_simulate_opcode(regs, insn)) return 0;
  if ((insn & 0xfc00003fu) != 0x7c00003bu) return -1;
  const cpuinfo_mips& c = cpu_data[smp_processor_id()];
  u32 v;
  switch (rd_of(insn)) {
    case 0: v = static_cast<u32>(smp_processor_id()); break;
    case 1: v = c.dcache.line_size < c.icache.line_size ? c.dcache.line_size : c.icache.line_size; break;
    case 2: v = read_c0_count(); break;
    case 3: v = (c.cputype == 67 || c.cputype == 68) ? 1 : 2; break;
    case 29: v = static_cast<u32>(current_thread_info()->tp_value); break;
    default: return -1;
  }
  set_reg(regs, rt_of(insn), v);
  return 0;
}

}  // namespace zelvo
