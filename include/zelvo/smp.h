// The CPU a piece of kernel code runs on, and multiprocessor start-up.
#pragma once

#include <asm/thread_info.h>

namespace zelvo {

// The calling CPU's number, from the running task's thread information.
// Callers that use per-CPU data keep it from changing under them (the kernel
// is not preempted between the call and the use).
inline int smp_processor_id() { return current_thread_info()->cpu; }
inline int raw_smp_processor_id() { return current_thread_info()->cpu; }

// nr_cpu_ids = the highest possible CPU number + 1.
void setup_nr_cpu_ids();

// Runs func(info) on every online CPU, the calling one last with interrupts
// off; with wait, returns when all are done.
void on_each_cpu(void (*func)(void* info), void* info, int wait);

// Asks cpu to run its scheduler (the reschedule interrupt).
void smp_send_reschedule(int cpu);

// Start-up: prepares the queues of cross-CPU function calls.
void call_function_init();

}  // namespace zelvo
