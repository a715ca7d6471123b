// The low-level switch between two tasks.
#pragma once

#include <asm/thread_info.h>

namespace zelvo {

struct task_struct;

// Saves prev's registers in its thread record, loads next's, and returns in
// next's context with the task that ran before it on this CPU. A new task
// starts instead in the code its reg31 names (the kernel-thread trampoline),
// which receives that previous task as the argument of schedule_tail.
// Interrupts are off; prev_used_fpu is prev's old FPU-owner flag.
task_struct* resume(task_struct* prev, task_struct* next, thread_info* next_ti, int prev_used_fpu);

// Where a new kernel thread starts: finishes the switch (schedule_tail),
// then calls the function in reg16 with the argument in reg17.
extern "C" void ret_from_kernel_thread();
// Its body: schedule_tail (prev), then the thread's function. It returns
// only when the function did, after a program execution built the task's
// user frame; the caller then leaves for user mode through that frame.
extern "C" void kernel_thread_first_run(task_struct* prev);

// Where a new user task starts: schedule_tail (prev), then the return to
// user mode through its copied frame, where its call returns 0.
extern "C" void ret_from_fork();
extern "C" void fork_first_run(task_struct* prev);
// The hosted build's way into user mode from a fresh native stack: the
// system-call exit path on the current task's user frame. Never returns.
// (The target's ret_from_fork jumps there itself.)
[[noreturn]] void return_to_user_from_fork();

}  // namespace zelvo
