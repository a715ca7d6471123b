// The kernel stack of a task, with its low-level record at the base.
#pragma once

#include <zelvo/kseg0.h>
#include <asm/linkage.h>
#include <zelvo/restart_block.h>

namespace zelvo {

// 8 KB on the board. The hosted build runs native x86-64 frames, with the
// sanitizers' redzones, on the same stacks, so it needs more room: a user
// access that faults in a page of a flash file system nests a system call,
// the interpreter running the TLB handler, the page fault, UBIFS, UBI, MTD
// and the board's NAND model on one stack, over 64 KB with the sanitizers.
#ifdef ZELVO_HOSTED
inline constexpr u32 THREAD_SIZE = 0x20000;
#else
inline constexpr u32 THREAD_SIZE = 0x2000;
#endif

// The user register frame (176 bytes) sits 32 bytes below the stack's top;
// a task's first kernel stack pointer is just below it.
inline constexpr u32 PT_REGS_SIZE = 176;
inline constexpr u32 INIT_STACK_OFFSET = THREAD_SIZE - 32 - PT_REGS_SIZE;

struct task_struct;
struct exec_domain;

struct pt_regs;

// The low-level record of a task, at the base of its kernel stack.
struct thread_info {
  task_struct* task;
  exec_domain* exec_domain;
  unsigned long flags;  // TIF_* bits
  unsigned long tp_value;
  u32 cpu;  // the CPU the task runs on
  int preempt_count;
  u32 addr_limit;  // highest user address + 1: 0 for kernel threads
  ::zelvo::restart_block restart_block;  // of the last interrupted sleep
  pt_regs* regs;
};

// Bits of thread_info.flags.
inline constexpr int TIF_SIGPENDING = 1;
inline constexpr int TIF_NEED_RESCHED = 2;
inline constexpr int TIF_NOTIFY_RESUME = 5;
inline constexpr int TIF_RESTORE_SIGMASK = 9;
inline constexpr int TIF_USEDFPU = 16;
// Chosen by the out-of-memory killer: may use the memory reserves to exit.
inline constexpr int TIF_MEMDIE = 18;
inline constexpr int TIF_LOAD_WATCH = 25;
inline constexpr int TIF_SYSCALL_TRACE = 31;

inline bool test_ti_thread_flag(const thread_info* ti, int flag) {
  return __atomic_load_n(&ti->flags, __ATOMIC_RELAXED) & (1ul << flag);
}
inline void set_ti_thread_flag(thread_info* ti, int flag) {
  __atomic_fetch_or(&ti->flags, 1ul << flag, __ATOMIC_RELAXED);
}
inline void clear_ti_thread_flag(thread_info* ti, int flag) {
  __atomic_fetch_and(&ti->flags, ~(1ul << flag), __ATOMIC_RELAXED);
}
inline bool test_and_set_ti_thread_flag(thread_info* ti, int flag) {
  return __atomic_fetch_or(&ti->flags, 1ul << flag, __ATOMIC_RELAXED) & (1ul << flag);
}
inline bool test_and_clear_ti_thread_flag(thread_info* ti, int flag) {
  return __atomic_fetch_and(&ti->flags, ~(1ul << flag), __ATOMIC_RELAXED) & (1ul << flag);
}

union thread_union {
  thread_info info;
  u8 stack[THREAD_SIZE];
};

// The running task's record: its kernel stack pointer rounded down to the
// stack's size.
inline thread_info* current_thread_info() {
#ifdef ZELVO_HOSTED
  uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#else
  uintptr_t sp;
  __asm__("move %0, $sp" : "=r"(sp));
#endif
  return reinterpret_cast<thread_info*>(sp & ~uintptr_t{THREAD_SIZE - 1});
}

// The initial task's (PID 0's) stack, on which start_kernel runs.
extern KSEG0_OBJECT_ALIGNED(thread_union, init_thread_union, THREAD_SIZE) ASM_NAME(init_thread_union);

}  // namespace zelvo
