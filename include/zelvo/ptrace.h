// Process tracing: the tracee's tracing word, the requests of the ptrace
// call, the access rule shared with /proc, attaching and detaching, and
// the generic requests the architecture hands back.
#pragma once

#include <zelvo/signal_stop.h>
#include <zelvo/types.h>

namespace zelvo {

struct task_struct;

// task_struct.ptrace: traced, the tracer's CAP_SYS_PTRACE at attach time,
// the options shifted left by 3, and PT_F_SEIZED (signal_stop.h).
inline constexpr u32 PT_F_PTRACED = 0x1;
inline constexpr u32 PT_F_PTRACE_CAP = 0x4;
inline constexpr u32 PT_OPT_FLAG_SHIFT = 3;

// Options of SETOPTIONS and SEIZE.
inline constexpr u32 PTRACE_O_TRACESYSGOOD = 0x1;
inline constexpr u32 PTRACE_O_TRACEFORK = 0x2;
inline constexpr u32 PTRACE_O_TRACEVFORK = 0x4;
inline constexpr u32 PTRACE_O_TRACECLONE = 0x8;
inline constexpr u32 PTRACE_O_TRACEEXEC = 0x10;
inline constexpr u32 PTRACE_O_TRACEVFORKDONE = 0x20;
inline constexpr u32 PTRACE_O_TRACEEXIT = 0x40;
inline constexpr u32 PTRACE_O_EXITKILL = 0x100000;
inline constexpr u32 PTRACE_O_MASK = 0x1000ff;
inline constexpr u32 PT_F_TRACESYSGOOD = PTRACE_O_TRACESYSGOOD << PT_OPT_FLAG_SHIFT;
inline constexpr u32 PT_F_EXITKILL = PTRACE_O_EXITKILL << PT_OPT_FLAG_SHIFT;

// Requests.
enum : s32 {
  PTRACE_TRACEME = 0,
  PTRACE_PEEKTEXT = 1,
  PTRACE_PEEKDATA = 2,
  PTRACE_PEEKUSR = 3,
  PTRACE_POKETEXT = 4,
  PTRACE_POKEDATA = 5,
  PTRACE_POKEUSR = 6,
  PTRACE_CONT = 7,
  PTRACE_KILL = 8,
  PTRACE_SINGLESTEP = 9,
  PTRACE_GETREGS = 12,
  PTRACE_SETREGS = 13,
  PTRACE_GETFPREGS = 14,
  PTRACE_SETFPREGS = 15,
  PTRACE_ATTACH = 16,
  PTRACE_DETACH = 17,
  PTRACE_OLDSETOPTIONS = 21,
  PTRACE_SYSCALL = 24,
  PTRACE_GET_THREAD_AREA = 25,
  PTRACE_GET_WATCH_REGS = 208,
  PTRACE_SET_WATCH_REGS = 209,
  PTRACE_SETOPTIONS = 0x4200,
  PTRACE_GETEVENTMSG = 0x4201,
  PTRACE_GETSIGINFO = 0x4202,
  PTRACE_SETSIGINFO = 0x4203,
  PTRACE_SEIZE = 0x4206,
  PTRACE_INTERRUPT = 0x4207,
  PTRACE_LISTEN = 0x4208,
};

// Access modes of ptrace_may_access.
inline constexpr u32 PTRACE_MODE_READ = 0x1;
inline constexpr u32 PTRACE_MODE_ATTACH = 0x2;
inline constexpr u32 PTRACE_MODE_NOAUDIT = 0x4;

s32 sys_ptrace(s32 request, s32 pid, u32 addr, u32 data);

// The architecture's dispatcher: its own requests, the rest through
// ptrace_request. Called with the child frozen in its trace stop.
int arch_ptrace(task_struct* child, s32 request, u32 addr, u32 data);
int ptrace_request(task_struct* child, s32 request, u32 addr, u32 data);
// Architecture clean-up when tracing of child ends.
void ptrace_disable(task_struct* child);

// Whether the current task may look at (READ) or attach to (ATTACH) task;
// the first takes the task lock, the second needs it held (0 or -EPERM).
bool ptrace_may_access(task_struct* task, u32 mode);
int __ptrace_may_access(task_struct* task, u32 mode);

// tasklist_lock held for writing.
void __ptrace_link(task_struct* child, task_struct* new_parent);

// Events a tracer asks for with the options of the same bit.
inline constexpr int PTRACE_EVENT_FORK = 1;
inline constexpr int PTRACE_EVENT_VFORK = 2;
inline constexpr int PTRACE_EVENT_CLONE = 3;
inline constexpr int PTRACE_EVENT_VFORK_DONE = 5;
inline constexpr int PTRACE_EVENT_EXIT = 6;
bool ptrace_event_enabled(const task_struct* task, int event);
// Reports event to the current task's tracer, with message for its
// event-message request, when the tracer asked for it.
void ptrace_event(int event, unsigned long message);
void __ptrace_unlink(task_struct* child);
// From do_exit with tasklist_lock held for writing; drops and retakes it.
void exit_ptrace(task_struct* tracer);

// Bulk copies between the child's memory and the tracer's user memory:
// the bytes moved, -EIO when nothing could be, or -EFAULT.
int ptrace_readdata(task_struct* task, u32 src, u32 dst, int len);
int ptrace_writedata(task_struct* task, u32 src, u32 dst, int len);
int generic_ptrace_peekdata(task_struct* task, u32 addr, u32 data);
int generic_ptrace_pokedata(task_struct* task, u32 addr, u32 data);
int ptrace_resume(task_struct* child, s32 request, u32 data);

}  // namespace zelvo
