// Each CPU's idle task, kept for the CPU's bring-up.
#pragma once

#include <zelvo/config.h>

namespace zelvo {

struct task_struct;

// Each CPU's idle task; the boot CPU's is the boot task.
extern task_struct* idle_threads[NR_CPUS];

// Records the running task as the boot CPU's idle task.
void idle_thread_set_boot_cpu();
// Creates the idle tasks of the other possible CPUs that have none.
void idle_threads_init();
// The CPU's idle task, reset for a fresh start; -ENOMEM as an error pointer
// when it has none.
task_struct* idle_thread_get(int cpu);

}  // namespace zelvo
