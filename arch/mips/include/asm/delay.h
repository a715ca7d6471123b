// Busy-wait delays, calibrated per CPU in delay-loop turns per jiffy
// (udelay_val of the CPU's record; one jiffy is 1 ms).
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// Spins for the given number of loop turns.
void __delay(unsigned long loops);
void __udelay(unsigned long us);
void __ndelay(unsigned long ns);

inline void udelay(unsigned long us) { __udelay(us); }
inline void ndelay(unsigned long ns) { __ndelay(ns); }

// Loop turns for us microseconds: us * udelay_val / 1000 by one 64-bit
// multiply, 0x418958 being 2^32 / 10^6 rounded up, times the tick rate.
inline u32 udelay_loops(unsigned long us, u32 udelay_val) {
  return static_cast<u32>((u64{us} * (u64{udelay_val} * 0x418958)) >> 32);
}

// Loop turns for ns nanoseconds: 5000 is 2^32 / 10^9 rounded up to 5, times
// the tick rate, so these delays run about 16% long rather than short.
inline u32 ndelay_loops(unsigned long ns, u32 udelay_val) {
  return static_cast<u32>((u64{ns} * (u64{udelay_val} * 5000)) >> 32);
}

}  // namespace zelvo
