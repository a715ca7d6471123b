// The architecture's multiprocessor layer: starting the other CPU, the
// inter-processor interrupts and stopping CPUs. The board's side is the
// plat_smp_ops table (asm/smp-ops.h).
#pragma once

#include <zelvo/cpumask.h>

namespace zelvo {

struct task_struct;

// CPUs that have reached the kernel; a started CPU sets its own bit.
extern cpumask cpu_callin_map;
// CPUs whose sibling maps are built, and each CPU's siblings (the CPUs of
// its processor package).
extern cpumask cpu_sibling_setup_map;
extern cpumask cpu_sibling_map[NR_CPUS];

// Marks the boot CPU possible, online and called in.
void smp_prepare_boot_cpu();
// Prepares the other CPUs before they are brought up (the board installs its
// IPI handlers); max_cpus is the most CPUs start-up will bring online.
void smp_prepare_cpus(u32 max_cpus);
// Starts the CPU on its idle task and returns 0 once it has called in
// (told the CPU callbacks it is starting, marked itself online).
int __cpu_up(int cpu, task_struct* idle);
// After the start-up bring-up, with the most CPUs it could bring online.
void smp_cpus_done(u32 max_cpus);
// Called when multiprocessing is switched off at boot; nothing to do here.
void arch_disable_smp_support();

// The new CPU's kernel entry, on its idle task's stack; never returns.
[[noreturn]] void start_secondary();
// The call-function interrupt's work, between interrupt entry and exit.
void smp_call_function_interrupt();
// Stops the calling CPU for good (offline, waiting for ever).
[[noreturn]] void stop_this_cpu(void* unused);
int setup_profiling_timer(u32 multiplier);

}  // namespace zelvo
