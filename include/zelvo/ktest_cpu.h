// Kernel code on the second CPU, for tests. The kernel does not start the
// second hardware thread itself yet, so a test starts a function there
// through the board and waits for it; the board interleaves the two CPUs at
// check points (busy-waits, interrupt enabling, device accesses).
//
//   thread_union* stack = ...;             // THREAD_SIZE, THREAD_SIZE-aligned
//   KASSERT(ktest::start_on_cpu(1, stack, work, &state));
//   ...                                    // CPU 0 works too
//   KEXPECT(ktest::wait_for_cpu(1, 1000000));
#pragma once

#include <asm/thread_info.h>

namespace zelvo::ktest {

// Runs fn(arg) on cpu, a CPU that does not run yet, on the kernel stack
// `stack` (THREAD_SIZE bytes, THREAD_SIZE-aligned, in simulated RAM): its
// thread information is set up for that CPU, so smp_processor_id() there is
// cpu. The CPU starts with interrupts off, as its start-up leaves it. False,
// with nothing started, for a CPU that runs already or an unusable stack.
bool start_on_cpu(int cpu, thread_union* stack, void (*fn)(void* arg), void* arg);

// Spins through check points until fn on cpu has returned and the CPU is
// back in reset; false when that has not happened after max_checkpoints.
// The stack is free for reuse once this returned true.
bool wait_for_cpu(int cpu, u32 max_checkpoints);

}  // namespace zelvo::ktest
