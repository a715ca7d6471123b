// The o32 system-call dispatcher's C side and the calls that exist only on
// this architecture.
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/pipe.h>
#include <zelvo/sched.h>

namespace zelvo {

namespace {

constexpr u32 TIF_FIXADE = 20, TIF_LOGADE = 21;

// Arguments 5 to 8 from the user stack, as many as the entry says; false
// when the stack is out of reach or a load faults.
bool fetch_stack_args(pt_regs* regs, s32 stack_word) {
  u32 u = regs->regs[29];
  if ((u + 32) & current_thread_info()->addr_limit & 0x80000000u) return false;
  u32* slots[4] = {&regs->pad0[4], &regs->pad0[5], &regs->regs[0], &regs->regs[1]};
  for (s32 i = 0; i <= stack_word / 4; ++i) {
    u32 v;
    if (__get_user(v, u + 16 + 4 * static_cast<u32>(i))) return false;
    *slots[i] = v;
  }
  return true;
}

void store_result(pt_regs* regs, u32 r) {
  if (syscall_result_is_error(r)) {
    regs->regs[7] = 1;
    regs->regs[0] = regs->regs[2];  // the call number, for a restart
    r = -r;
  } else {
    regs->regs[7] = 0;
  }
  regs->regs[2] = r;
}

void fail_call(pt_regs* regs, u32 err) {
  regs->regs[2] = err;
  regs->regs[7] = 1;
}

}  // namespace

bool o32_dispatch(pt_regs* regs) {
  u32 n = regs->regs[2] - NR_O32_FIRST;
  if (n >= NR_O32_SYSCALLS || !sys_call_table[n].handler) {
    fail_call(regs, ENOSYS);
    return false;
  }
  const sys_call_entry& e = sys_call_table[n];
  regs->regs[26] = regs->regs[7];  // the fourth argument, for a restart
  if (e.stack_word >= 0 && !fetch_stack_args(regs, e.stack_word)) {
    fail_call(regs, EFAULT);
    return false;
  }
  bool traced = current_thread_info()->flags & _TIF_SYSCALL_TRACE_MASK;
  // A tracer may change the arguments in the frame at the entry stop; the
  // handler chosen above runs with them.
  if (traced) syscall_trace_enter(regs);
  s32 result = e.handler(regs);
  if (e.restores_frame) return true;
  store_result(regs, static_cast<u32>(result));
  return traced;
}

s32 sys_syscall(pt_regs* regs) {
  u32 n = regs->regs[4] - NR_O32_FIRST;
  if (n == 0 || n >= NR_O32_SYSCALLS) return -ENOSYS;
  // Every argument moves down one place; the new fourth also becomes the
  // restart copy, so a restart repeats the target call directly.
  regs->regs[4] = regs->regs[5];
  regs->regs[5] = regs->regs[6];
  regs->regs[6] = regs->regs[7];
  regs->regs[7] = regs->pad0[4];
  regs->pad0[4] = regs->pad0[5];
  regs->pad0[5] = regs->regs[0];
  regs->regs[0] = regs->regs[1];
  regs->regs[26] = regs->regs[7];
  return sys_call_table[n].handler(regs);
}

// The whole frame is saved by the entry for these two (the child gets a
// copy of it).
s32 __sys_fork() { return static_cast<s32>(sys_fork()); }

s32 __sys_clone(u32 clone_flags, u32 newsp, u32 parent_tidptr, u32 tls, u32 child_tidptr) {
  return static_cast<s32>(sys_clone(clone_flags, newsp, parent_tidptr, tls, child_tidptr));
}

s32 sys_set_thread_area(u32 addr) {
  current_thread_info()->tp_value = addr;
  if (cpu_data[0].options & MIPS_CPU_ULRI) write_c0<CP0_CONTEXT, 2>(addr);
  return 0;
}

s32 sys_cachectl(u32, u32, u32) { return -ENOSYS; }

// The read end is the call's result; the write end goes back in the
// second result register.
s32 sysm_pipe(pt_regs* regs) {
  int fd[2];
  int error = do_pipe_flags(fd, 0);
  if (error) return error;
  regs->regs[3] = static_cast<u32>(fd[1]);
  return fd[0];
}

u32 sys_mips_mmap(u32 addr, u32 len, u32 prot, u32 flags, u32 fd, u32 offset) {
  if (offset & ~PAGE_MASK) return static_cast<u32>(-EINVAL);
  return sys_mmap_pgoff(addr, len, prot, flags, fd, static_cast<u32>(static_cast<s32>(offset) >> 12));
}

u32 sys_mips_mmap2(u32 addr, u32 len, u32 prot, u32 flags, u32 fd, u32 pgoff) {
  return sys_mmap_pgoff(addr, len, prot, flags, fd, pgoff);
}

namespace {

s32 sysmips_fixade(u32 flags) {
  if (flags & ~3u) return -EINVAL;
  thread_info* ti = current_thread_info();
  if (flags & 1) set_ti_thread_flag(ti, TIF_FIXADE);
  else clear_ti_thread_flag(ti, TIF_FIXADE);
  if (flags & 2) set_ti_thread_flag(ti, TIF_LOGADE);
  else clear_ti_thread_flag(ti, TIF_LOGADE);
  return 0;
}

// Replaces the word at addr, atomically against this CPU's exceptions and
// switches (the link of the LL/SC emulation breaks on both).
s32 sysmips_atomic_set(u32 addr, u32 value) {
  if ((addr & 3) || !access_ok(addr, 4)) return -EINVAL;
  u32 old;
  do {
    ll_bit = 1;
    ll_task = get_current();
    if (__get_user(old, addr) || __put_user(value, addr)) return -EFAULT;
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
  } while (!ll_bit);
  return static_cast<s32>(old);
}

}  // namespace

s32 sys_sysmips(u32 cmd, u32 arg1, u32 arg2) {
  switch (cmd) {
    case SYSMIPS_FLUSH_CACHE: __flush_cache_all(); return 0;
    case SYSMIPS_FIXADE: return sysmips_fixade(arg1);
    case SYSMIPS_ATOMIC_SET: return sysmips_atomic_set(arg1, arg2);
    default: return -EINVAL;
  }
}

}  // namespace zelvo
