// The kernel stack of a task, with its low-level record at the base.
#pragma once

#include <zelvo/kseg0.h>
#include <asm/linkage.h>

namespace zelvo {

// 8 KB on the board. The hosted build runs native x86-64 frames, with the
// sanitizers' redzones, on the same stacks, so it needs more room.
#ifdef ZELVO_HOSTED
inline constexpr u32 THREAD_SIZE = 0x10000;
#else
inline constexpr u32 THREAD_SIZE = 0x2000;
#endif

// The user register frame (176 bytes) sits 32 bytes below the stack's top;
// a task's first kernel stack pointer is just below it.
inline constexpr u32 PT_REGS_SIZE = 176;
inline constexpr u32 INIT_STACK_OFFSET = THREAD_SIZE - 32 - PT_REGS_SIZE;

union thread_union {
  u8 stack[THREAD_SIZE];
};

// The initial task's (PID 0's) stack, on which start_kernel runs.
extern KSEG0_OBJECT_ALIGNED(thread_union, init_thread_union, THREAD_SIZE) ASM_NAME(init_thread_union);

}  // namespace zelvo
