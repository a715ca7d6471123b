// Exceptions, interrupts, ERET and the coprocessor 0 instructions.
#include "interp.h"
#include "tlb_ops.h"

namespace sim {

void Interpreter::raise(Exc code, uint32_t pc, bool in_delay, uint32_t ce) { raise_at(code, pc, in_delay, ce, false); }

// EPC and Cause.BD are kept when EXL is already set (an exception inside a
// handler returns to the first one's EPC); the TLB refill vector is used
// only for a miss with EXL clear.
void Interpreter::raise_at(Exc code, uint32_t pc, bool in_delay, uint32_t ce, bool refill) {
  Cp0& c = cpu_->cp0;
  uint32_t& status = c.at(kCp0Status, 0);
  bool exl = status & kStatusEXL;
  uint32_t clear = kCauseExcMask | (3u << kCauseCEShift), set = (uint32_t(code) << kCauseExcShift) | ((ce & 3) << kCauseCEShift);
  if (!exl) {
    c.at(kCp0Epc, 0) = in_delay ? pc - 4 : pc;
    clear |= kCauseBD;
    if (in_delay) set |= kCauseBD;
  }
  cp0_cause_update(*cpu_, clear, set);
  uint32_t cause = cp0_cause(*cpu_);
  if (code == Exc::kMCheck) status |= kStatusTS;
  status |= kStatusEXL;

  uint32_t vector;
  if (status & kStatusBEV) vector = kBevVector;
  else if (refill && !exl) vector = kEbase;
  else if (code == Exc::kInt && (cause & kCauseIV)) vector = kEbase + 0x200;
  else vector = kEbase + 0x180;

  cpu_->break_link();
  cpu_->jump(vector);
  forget_translations();
}

bool Interpreter::take_interrupt_if_pending() {
  if (!cp0_interrupt_enabled(*cpu_)) return false;
  if (cpu_->state == CpuState::kWaiting) cpu_->state = CpuState::kRunning;
  raise(Exc::kInt, cpu_->pc, cpu_->in_delay_slot);
  return true;
}

void Interpreter::exec_eret() {
  cpu_->eret();
  forget_translations();
  attention_.store(true, std::memory_order_relaxed);  // interrupts may be enabled again
}

// Returns true when the instruction completed and the CPU goes on with the
// next one; false when it continues elsewhere (exception, ERET, WAIT).
bool Interpreter::exec_cop0(const Decoded& d, uint32_t pc, bool in_delay) {
  Cpu& cpu = *cpu_;
  if (cpu.user_mode() && !(cpu.cp0.at(kCp0Status, 0) & kStatusCU0)) {
    raise(Exc::kCpU, pc, in_delay, 0);
    return false;
  }
  switch (d.op) {
    case Op::kCache:  // caches hold no data of their own here
      code_may_have_changed();
      return true;
    case Op::kMfc0: {
      uint32_t v = cp0_read(cpu, *env_.clock, d.rd, d.imm);
      if (d.rt) cpu.gpr[d.rt] = v;
      return true;
    }
    case Op::kMtc0:
      cp0_write(cpu, *env_.clock, d.rd, d.imm, cpu.gpr[d.rt]);
      forget_translations();
      attention_.store(true, std::memory_order_relaxed);
      return true;
    case Op::kTlbr: tlb_read(cpu); return true;
    case Op::kTlbp: tlb_probe(cpu); return true;
    case Op::kTlbwi:
    case Op::kTlbwr: {
      bool ok = d.op == Op::kTlbwi ? tlb_write_indexed(cpu) : tlb_write_random(cpu);
      forget_translations();
      if (ok) return true;
      raise(Exc::kMCheck, pc, in_delay);
      return false;
    }
    case Op::kEret:
      exec_eret();
      return false;
    case Op::kWait:
      cpu.jump(in_delay ? cpu.next_pc : pc + 4);
      if (!cp0_interrupt_enabled(cpu)) cpu.state = CpuState::kWaiting;
      else attention_.store(true, std::memory_order_relaxed);
      return false;
    default: return true;
  }
}

Interpreter::After Interpreter::exec_native(uint32_t pc, bool in_delay) {
  const NativeCode* fn = pc >= 0x80000000u && pc < 0xC0000000u ? env_.natives->find(pc) : nullptr;
  if (!fn) {
    raise(Exc::kRi, pc, in_delay);
    return After::kHere;
  }
  flush_cycles();
  Cpu* entered = cpu_;
  (*fn)(*cpu_);
  code_may_have_changed();
  // The native code may have switched kernel tasks, and this flow may come
  // back on the other CPU: then this interpreter belongs to a CPU that is
  // running something else, and nothing of it may be touched.
  if (env_.running_cpu && env_.running_cpu() != entered) return After::kMoved;
  forget_translations();
  attention_.store(true, std::memory_order_relaxed);
  return After::kHere;
}

}  // namespace sim
