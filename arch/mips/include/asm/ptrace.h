// The register frame saved on the kernel stack at every exception,
// interrupt and system call. Its layout is seen by the entry code, user
// programs (signal frames, tracing) and generated code: 44 words of 32 bits.
#pragma once

#include <stddef.h>

#include <zelvo/types.h>
#include <asm/linkage.h>

namespace zelvo {

struct pt_regs {
  u32 pad0[6];  // argument save area of the o32 calling convention
  u32 regs[32];
  u32 cp0_status;
  u32 hi;
  u32 lo;
  u32 cp0_badvaddr;
  u32 cp0_cause;
  u32 cp0_epc;
};
static_assert(sizeof(pt_regs) == 176);
static_assert(offsetof(pt_regs, regs) == 24);
static_assert(offsetof(pt_regs, cp0_status) == 152);
static_assert(offsetof(pt_regs, cp0_cause) == 168);
static_assert(offsetof(pt_regs, cp0_epc) == 172);

// Whether the frame was saved from user mode (KSU = user; EXL and ERL as
// the exception left them).
inline bool user_mode(const pt_regs* regs) { return (regs->cp0_status & 0x18) == 0x10; }

}  // namespace zelvo

namespace zelvo {

// Thread-flag masks of the return path: work before returning to user mode
// (signal pending, need reschedule, notify resume), the same on a system
// call's exit (plus audit and trace), and the trace test of system calls.
inline constexpr u32 _TIF_WORK_MASK = 0x26;
inline constexpr u32 _TIF_SYSCALL_EXIT_MASK = 0x8000002eu;
inline constexpr u32 _TIF_SYSCALL_TRACE_MASK = 0x80000008u;

// Work on the way back to user mode (signal delivery, task work) and the
// tracer's system-call stops.
void do_notify_resume(pt_regs* regs, void* unused, u32 thread_info_flags);
int syscall_trace_enter(pt_regs* regs);
void syscall_trace_leave(pt_regs* regs);

// The return path's work loop (reschedule, signals, task work) and the
// system call's exit work (trace stop, then the work loop). Entered and left
// with interrupts off; they return when no work is left.
void work_pending(pt_regs* regs, u32 flags) ASM_NAME(work_pending_c);
void syscall_exit_work(pt_regs* regs, u32 flags) ASM_NAME(syscall_exit_work_c);

// Tracing requests on a stopped child's registers and watchpoints, with
// user buffers: 0, -EIO (buffer out of reach, no watch registers) or
// -EINVAL (a watchpoint outside user space or with bad mask bits).
struct task_struct;
int ptrace_getregs(task_struct* child, u32 buf);
int ptrace_setregs(task_struct* child, u32 buf);
int ptrace_getfpregs(task_struct* child, u32 buf);
int ptrace_setfpregs(task_struct* child, u32 buf);
int ptrace_get_watch_regs(task_struct* child, u32 addr);
int ptrace_set_watch_regs(task_struct* child, u32 addr);

// Kernel-mode Status settings of the exception entries: CU0 set, EXL, ERL
// and KSU clear, interrupts off, on, or as they were.
inline u32 status_kernel_irq_off(u32 status) { return (status | 0x1000001fu) ^ 0x1fu; }
inline u32 status_kernel_irq_on(u32 status) { return (status | 0x1000001fu) ^ 0x1eu; }
inline u32 status_kernel_irq_keep(u32 status) { return (status | 0x1000001eu) ^ 0x1eu; }

}  // namespace zelvo
