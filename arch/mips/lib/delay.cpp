// Delay loops. On the board a loop turn is two instructions; the hosted
// build asks the board to spend the same time, passing check points as it
// goes, so that the calibration holds and interrupts are taken meanwhile.
#include <asm/cpu-info.h>
#include <asm/delay.h>
#include <asm/thread_info.h>
#ifdef ZELVO_HOSTED
#include <zelvo/seam.h>
#endif

namespace zelvo {

void __delay(unsigned long loops) {
#ifdef ZELVO_HOSTED
  zs_delay(static_cast<u32>(loops));
#else
  __asm__ __volatile__(
      ".set push\n\t.set noreorder\n\t"
      "1: bnez %0, 1b\n\t"
      "subu %0, %0, 1\n\t"
      ".set pop"
      : "+r"(loops));
#endif
}

namespace {

u32 current_udelay_val() { return cpu_data[current_thread_info()->cpu].udelay_val; }

}  // namespace

void __udelay(unsigned long us) { __delay(udelay_loops(us, current_udelay_val())); }

void __ndelay(unsigned long ns) { __delay(ndelay_loops(ns, current_udelay_val())); }

}  // namespace zelvo
