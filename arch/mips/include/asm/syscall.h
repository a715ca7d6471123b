// The o32 system-call table and the dispatcher's C side.
#pragma once

#include <asm/linkage.h>
#include <asm/ptrace.h>
#include <zelvo/types.h>

namespace zelvo {

inline constexpr u32 NR_O32_FIRST = 4000;
inline constexpr u32 NR_O32_SYSCALLS = 349;

// A handler is reached through a thunk that takes its arguments from the
// frame: 1 to 4 from regs[4..7], 5 to 8 from the slots the dispatcher
// filled (pad0[4], pad0[5], regs[0], regs[1]), converted to the handler's
// own 32-bit parameter types.
using syscall_thunk = s32 (*)(pt_regs* regs);

struct sys_call_entry {
  syscall_thunk handler;
  s32 stack_word;  // argument count x 4 - 20: >= 0 when 5 or more arguments
  // The handler rewrites the whole frame (the signal returns): no result is
  // stored, and the full register restore runs.
  bool restores_frame = false;
};
extern const sys_call_entry sys_call_table[NR_O32_SYSCALLS] ASM_NAME(sys_call_table);

// Arguments 1 to 8 of a system call, as the dispatcher left them.
inline u32 syscall_arg(const pt_regs* regs, int n) {
  switch (n) {
    case 0: case 1: case 2: case 3: return regs->regs[4 + n];
    case 4: return regs->pad0[4];
    case 5: return regs->pad0[5];
    case 6: return regs->regs[0];
    default: return regs->regs[1];
  }
}

// The o32 error test of a result: -1133 to -1.
inline bool syscall_result_is_error(u32 r) { return r > 0xfffffb92u; }

// The dispatcher after the frame exists (the target's entry code does the
// same in assembly): number check, stack arguments, the call, and the
// result in regs[2] with the error flag in regs[7]. Returns whether the
// full-frame return is needed: the traced path ran, or the handler
// rewrote the whole frame.
bool o32_dispatch(pt_regs* regs) ASM_NAME(o32_dispatch);

// The architecture's own calls.
s32 sys_syscall(pt_regs* regs);
s32 __sys_fork();
s32 __sys_clone(u32 clone_flags, u32 newsp, u32 parent_tidptr, u32 tls, u32 child_tidptr);
s32 sysm_pipe(pt_regs* regs);
s32 sys_set_thread_area(u32 addr);
s32 sys_sysmips(u32 cmd, u32 arg1, u32 arg2);
s32 sys_cachectl(u32 addr, u32 bytes, u32 cache);
// mmap with the offset in bytes (page aligned) or in pages.
u32 sys_mips_mmap(u32 addr, u32 len, u32 prot, u32 flags, u32 fd, u32 offset);
u32 sys_mips_mmap2(u32 addr, u32 len, u32 prot, u32 flags, u32 fd, u32 pgoff);

inline constexpr u32 SYSMIPS_FLUSH_CACHE = 3;
inline constexpr u32 SYSMIPS_FIXADE = 7;
inline constexpr u32 SYSMIPS_ATOMIC_SET = 2001;

}  // namespace zelvo
