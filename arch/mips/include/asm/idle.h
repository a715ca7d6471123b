// Stopping the processor until the next interrupt.
#pragma once

#include <zelvo/types.h>
#ifdef ZELVO_HOSTED
#include <zelvo/seam.h>
#endif

namespace zelvo {

// The routine the idle loop calls to wait for an interrupt; null when the
// processor is not to be stopped.
extern void (*cpu_wait)();

// The WAIT instruction. In the hosted build the simulated CPU's WAIT is
// also a check point: pending interrupts are taken there.
inline void mips_wait_instruction() {
#ifdef ZELVO_HOSTED
  zs_wait();
#else
  __asm__ __volatile__(".set push\n.set mips3\nwait\n.set pop" ::: "memory");
#endif
}

void r4k_wait();
void r4k_wait_irqoff();
void rm7k_wait_irqoff();
void au1k_wait();
void r39xx_wait();

// Chooses cpu_wait for the boot CPU's type, unless "nowait" was given.
void check_wait();
extern int nowait;

}  // namespace zelvo
