// Making a CPU's idle task: the copy of the boot task that the process
// code creates, and the scheduler's reset of it.
#pragma once

namespace zelvo {

struct task_struct;

// Creates the CPU's idle task; the task or an error pointer.
task_struct* fork_idle(int cpu);
// Turns a task into the CPU's idle task.
void init_idle(task_struct* idle, int cpu);

}  // namespace zelvo
