// The CACHE instruction and the loops over whole caches, pages and ranges
// built on it. Every loop steps by 64 bytes.
#pragma once

#include <asm/cacheops.h>
#include <zelvo/types.h>

namespace zelvo {

// One cache operation on the line of addr. On the simulated board memory
// is coherent and the caches hold no data of their own, so the hosted
// build has nothing to do.
template <u32 Op> inline void cache_op(u32 addr) {
#ifdef ZELVO_HOSTED
  (void)addr;
#else
  __asm__ __volatile__(".set push\n\t.set noreorder\n\tcache %0, 0(%1)\n\t.set pop" : : "i"(Op), "r"(addr) : "memory");
#endif
}

inline constexpr u32 CACHE_LINE = 64;

// The lines of [start, end], end inclusive, rounded to whole lines.
template <u32 Op> inline void cache_range(u32 start, u32 end) {
  for (u32 a = start & ~(CACHE_LINE - 1), last = end & ~(CACHE_LINE - 1);; a += CACHE_LINE) {
    cache_op<Op>(a);
    if (a == last) break;
  }
}

}  // namespace zelvo
