// Starting the other CPU, as the generic bring-up asks of the architecture.
#pragma once

#include <zelvo/cpumask.h>

namespace zelvo {

struct task_struct;

// CPUs that have reached the kernel; a started CPU sets its own bit.
extern cpumask cpu_callin_map;

// Starts the CPU on its idle task and returns 0 once it has called in
// (told the CPU callbacks it is starting, marked itself online); an error
// when the board cannot start CPUs.
int __cpu_up(int cpu, task_struct* idle);
// After the start-up bring-up, with the most CPUs it could bring online.
void smp_cpus_done(u32 max_cpus);
// Called when multiprocessing is switched off at boot; nothing to do here.
void arch_disable_smp_support();

}  // namespace zelvo
