// The processor side of process tracing: single registers by index, the
// general and FP register sets, the thread pointer, and the tracer's
// system-call stops, and the watch registers. The CPU has no FPU and no DSP
// extension: FP registers live in the task's record only, and the DSP
// indexes fail.
#include <asm/cpu-info.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/ptrace.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr u32 TASK_F_USEDMATH = 0x2000;
constexpr u32 FPR_BASE = 32, PC = 64, CAUSE = 65, BADVADDR = 66, MMHI = 67, MMLO = 68, FPC_CSR = 69, FPC_EIR = 70;
constexpr u32 GETREGS_SIZE = 38 * 8;
constexpr u32 FPREGS_SIZE = 264;

bool used_math(const task_struct* t) { return t->flags & TASK_F_USEDMATH; }

// The 32-bit view of FP register k: even k the low word of fpr[k], odd k
// the high word of fpr[k - 1].
u32 fp_view(const fpu_state& fpu, u32 k) {
  u64 image = fpu.fpr[k & ~1u];
  return (k & 1) ? static_cast<u32>(image >> 32) : static_cast<u32>(image);
}

void set_fp_view(fpu_state& fpu, u32 k, u32 value) {
  u64& image = fpu.fpr[k & ~1u];
  image = (k & 1) ? (image & 0xffffffffu) | (u64{value} << 32) : (image & ~u64{0xffffffffu}) | value;
}

int peek_user(task_struct* child, u32 index, u32 data) {
  const pt_regs* regs = task_pt_regs(child);
  u32 value;
  if (index < 32) {
    value = regs->regs[index];
  } else if (index < FPR_BASE + 32) {
    value = used_math(child) ? fp_view(child->thread.fpu, index - FPR_BASE) : 0xffffffffu;
  } else {
    switch (index) {
      case PC: value = regs->cp0_epc; break;
      case CAUSE: value = regs->cp0_cause; break;
      case BADVADDR: value = regs->cp0_badvaddr; break;
      case MMHI: value = regs->hi; break;
      case MMLO: value = regs->lo; break;
      case FPC_CSR: value = child->thread.fpu.fcr31; break;
      case FPC_EIR: value = 0; break;  // no FPU to identify
      default: return -EIO;
    }
  }
  return put_user(value, data);
}

int poke_user(task_struct* child, u32 index, u32 value) {
  pt_regs* regs = task_pt_regs(child);
  if (index < 32) {
    regs->regs[index] = value;
  } else if (index < FPR_BASE + 32) {
    // A task that never used FP gets all-ones registers; the flag stays
    // clear, so reading back still shows none.
    if (!used_math(child)) {
      memset(&child->thread.fpu, 0xff, sizeof child->thread.fpu);
      child->thread.fpu.fcr31 = 0;
    }
    set_fp_view(child->thread.fpu, index - FPR_BASE, value);
  } else {
    switch (index) {
      case PC: regs->cp0_epc = value; break;
      case MMHI: regs->hi = value; break;
      case MMLO: regs->lo = value; break;
      case FPC_CSR: child->thread.fpu.fcr31 = value; break;
      default: return -EIO;
    }
  }
  return 0;
}

// Slots of 64 bits, the 32-bit value sign-extended.
void put_slot(u32 value, u32 at) {
  (void)__put_user(value, at);
  (void)__put_user(static_cast<u32>(static_cast<s32>(value) >> 31), at + 4);
}

}  // namespace

int ptrace_getregs(task_struct* child, u32 buf) {
  if (!access_ok(buf, GETREGS_SIZE)) return -EIO;
  const pt_regs* regs = task_pt_regs(child);
  for (u32 i = 0; i < 32; ++i) put_slot(regs->regs[i], buf + 8 * i);
  const u32 rest[] = {regs->lo, regs->hi, regs->cp0_epc, regs->cp0_badvaddr, regs->cp0_status, regs->cp0_cause};
  for (u32 i = 0; i < 6; ++i) put_slot(rest[i], buf + 8 * (32 + i));
  return 0;
}

int ptrace_setregs(task_struct* child, u32 buf) {
  if (!access_ok(buf, GETREGS_SIZE)) return -EIO;
  pt_regs* regs = task_pt_regs(child);
  auto slot = [&](u32 i) {
    u32 v;
    (void)__get_user(v, buf + 8 * i);  // a fault reads as 0
    return v;
  };
  for (u32 i = 0; i < 32; ++i) regs->regs[i] = slot(i);
  regs->lo = slot(32);
  regs->hi = slot(33);
  regs->cp0_epc = slot(34);
  return 0;
}

int ptrace_getfpregs(task_struct* child, u32 buf) {
  if (!access_ok(buf, FPREGS_SIZE)) return -EIO;
  const fpu_state& fpu = child->thread.fpu;
  for (u32 i = 0; i < 32; ++i) {
    u64 image = used_math(child) ? fpu.fpr[i] : ~u64{0};
    (void)__put_user(static_cast<u32>(image), buf + 8 * i);
    (void)__put_user(static_cast<u32>(image >> 32), buf + 8 * i + 4);
  }
  (void)__put_user(fpu.fcr31, buf + 256);
  (void)__put_user(0u, buf + 260);  // no FPU implementation register
  return 0;
}

int ptrace_setfpregs(task_struct* child, u32 buf) {
  if (!access_ok(buf, FPREGS_SIZE)) return -EIO;
  fpu_state& fpu = child->thread.fpu;
  for (u32 i = 0; i < 32; ++i) {
    u32 lo, hi;
    (void)__get_user(lo, buf + 8 * i);
    (void)__get_user(hi, buf + 8 * i + 4);
    fpu.fpr[i] = (u64{hi} << 32) | lo;
  }
  (void)__get_user(fpu.fcr31, buf + 256);
  return 0;
}

namespace {

// The user record of the watch requests (112 bytes).
constexpr u32 WATCH_RECORD_SIZE = 112;
constexpr u32 WR_WATCHLO = 8, WR_WATCHHI = 40, WR_MASKS = 56, WR_NUM_VALID = 72;
constexpr u32 WATCH_SLOTS = 8;

// Usable pairs of this CPU, or 0 when the requests must fail.
u32 usable_watch_pairs() {
  const cpuinfo_mips& c = cpu_data[smp_processor_id()];
  return (c.options & MIPS_CPU_WATCH) ? c.watch_reg_use_count : 0;
}

}  // namespace

int ptrace_get_watch_regs(task_struct* child, u32 addr) {
  u32 n = usable_watch_pairs();
  if (!n || !access_ok(addr, WATCH_RECORD_SIZE)) return -EIO;
  const mips3264_watch_reg_state& w = child->thread.watch;
  const cpuinfo_mips& c = cpu_data[smp_processor_id()];
  (void)__put_user(0u, addr);  // 32-bit style
  (void)__put_user(n, addr + WR_NUM_VALID);
  for (u32 i = 0; i < WATCH_SLOTS; ++i) {
    bool used = i < n;
    (void)__put_user(used ? w.watchlo[i] : 0u, addr + WR_WATCHLO + 4 * i);
    (void)__put_user(static_cast<u16>(used ? w.watchhi[i] & 0xfff : 0), addr + WR_WATCHHI + 2 * i);
    (void)__put_user(static_cast<u16>(used ? c.watch_reg_masks[i] : 0), addr + WR_MASKS + 2 * i);
  }
  return 0;
}

int ptrace_set_watch_regs(task_struct* child, u32 addr) {
  u32 n = usable_watch_pairs();
  if (!n || !access_ok(addr, WATCH_RECORD_SIZE)) return -EIO;
  // Everything is checked before anything changes; a word whose read
  // faults counts as 0 (a disabled pair).
  u32 lo[4] = {};
  u16 hi[4] = {};
  for (u32 i = 0; i < n; ++i) {
    (void)__get_user(lo[i], addr + WR_WATCHLO + 4 * i);
    (void)__get_user(hi[i], addr + WR_WATCHHI + 2 * i);
    if ((lo[i] & 0x80000000u) || (hi[i] & 0xf007)) return -EINVAL;
  }
  mips3264_watch_reg_state& w = child->thread.watch;
  bool enabled = false;
  for (u32 i = 0; i < n; ++i) {
    w.watchlo[i] = lo[i];
    w.watchhi[i] = hi[i];
    enabled |= (lo[i] & 7) != 0;
  }
  thread_info* ti = task_thread_info(child);
  if (enabled) set_ti_thread_flag(ti, TIF_LOAD_WATCH);
  else clear_ti_thread_flag(ti, TIF_LOAD_WATCH);
  return 0;
}

int arch_ptrace(task_struct* child, s32 request, u32 addr, u32 data) {
  switch (request) {
    case PTRACE_PEEKUSR: return peek_user(child, addr, data);
    case PTRACE_POKEUSR: return poke_user(child, addr, data);
    case PTRACE_GETREGS: return ptrace_getregs(child, data);
    case PTRACE_SETREGS: return ptrace_setregs(child, data);
    case PTRACE_GETFPREGS: return ptrace_getfpregs(child, data);
    case PTRACE_SETFPREGS: return ptrace_setfpregs(child, data);
    case PTRACE_GET_THREAD_AREA: return put_user(static_cast<u32>(task_thread_info(child)->tp_value), data);
    case PTRACE_GET_WATCH_REGS: return ptrace_get_watch_regs(child, addr);
    case PTRACE_SET_WATCH_REGS: return ptrace_set_watch_regs(child, addr);
    default: return ptrace_request(child, request, addr, data);
  }
}

void ptrace_disable(task_struct* child) { clear_ti_thread_flag(task_thread_info(child), TIF_LOAD_WATCH); }

namespace {

void syscall_trace_stop() {
  task_struct* cur = get_current();
  if (!(cur->ptrace & PT_F_PTRACED) || !test_ti_thread_flag(current_thread_info(), TIF_SYSCALL_TRACE)) return;
  ptrace_notify(SIGTRAP | ((cur->ptrace & PT_F_TRACESYSGOOD) ? 0x80 : 0));
  // The tracer may have left a signal to deliver.
  if (cur->exit_code) {
    send_sig(cur->exit_code, cur, 1);
    cur->exit_code = 0;
  }
}

}  // namespace

int syscall_trace_enter(pt_regs*) {
  syscall_trace_stop();
  return 0;
}

void syscall_trace_leave(pt_regs*) { syscall_trace_stop(); }

}  // namespace zelvo
