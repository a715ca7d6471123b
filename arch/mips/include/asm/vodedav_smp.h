// The board's side of the second hardware thread: the hand-off words thread
// 1's reset code reads, and the inter-processor interrupts.
#pragma once

#include <zelvo/irqreturn.h>
#include <zelvo/types.h>

namespace zelvo {

// The stack pointer and thread-information address thread 1 loads before
// it enters the kernel (kernel addresses), written before its release.
extern u32 vodedav_smp_boot_sp, vodedav_smp_boot_gp;
// CPUs released from reset once; a later start wakes them with an IPI.
extern u32 vodedav_booted_mask;
// The board's multiprocessor switch (1: both threads).
extern int vodedav_smp_enabled;

// Sends cpu an IPI carrying the action bits (SMP_RESCHEDULE_YOURSELF,
// SMP_CALL_FUNCTION).
void vodedav_send_ipi_single(int cpu, u32 action);
// The handler of interrupts 97 and 98.
irqreturn_t vodedav_ipi_interrupt(int irq, void* dev_id);

// Thread 1's path from its reset vector into the kernel: onto the stack in
// the hand-off words, at start_secondary.
[[noreturn]] void vodedav_tp1_reentry();

}  // namespace zelvo
