// Allocation flags: what an allocation may do to find memory, where the
// memory may come from, and how it is handed back.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

using gfp_t = u32;

inline constexpr gfp_t __GFP_DMA = 0x1;             // no effect: there is no DMA zone
inline constexpr gfp_t __GFP_HIGHMEM = 0x2;         // with __GFP_MOVABLE: the Movable zone
inline constexpr gfp_t __GFP_DMA32 = 0x4;           // no effect
inline constexpr gfp_t __GFP_MOVABLE = 0x8;         // migrate type Movable
inline constexpr gfp_t __GFP_WAIT = 0x10;           // may sleep
inline constexpr gfp_t __GFP_HIGH = 0x20;           // may dig into the reserve (watermark halved)
inline constexpr gfp_t __GFP_IO = 0x40;             // reclaim may start I/O
inline constexpr gfp_t __GFP_FS = 0x80;             // reclaim may enter file systems
inline constexpr gfp_t __GFP_COLD = 0x100;          // a cache-cold page will do
inline constexpr gfp_t __GFP_NOWARN = 0x200;        // no allocation-failure report
inline constexpr gfp_t __GFP_REPEAT = 0x400;        // large orders keep retrying
inline constexpr gfp_t __GFP_NOFAIL = 0x800;        // retry for ever
inline constexpr gfp_t __GFP_NORETRY = 0x1000;      // fail after one reclaim pass
inline constexpr gfp_t __GFP_MEMALLOC = 0x2000;     // may ignore the watermarks
inline constexpr gfp_t __GFP_COMP = 0x4000;         // build a compound page
inline constexpr gfp_t __GFP_ZERO = 0x8000;         // zero the memory
inline constexpr gfp_t __GFP_NOMEMALLOC = 0x10000;  // never ignore the watermarks
inline constexpr gfp_t __GFP_HARDWALL = 0x20000;
inline constexpr gfp_t __GFP_THISNODE = 0x40000;
inline constexpr gfp_t __GFP_RECLAIMABLE = 0x80000;  // migrate type Reclaimable
inline constexpr gfp_t __GFP_KMEMCG = 0x100000;
inline constexpr gfp_t __GFP_NOTRACK = 0x200000;
inline constexpr gfp_t __GFP_NO_KSWAPD = 0x400000;
inline constexpr gfp_t __GFP_OTHER_NODE = 0x800000;
inline constexpr gfp_t __GFP_WRITE = 0x1000000;  // the page will be dirtied
inline constexpr gfp_t __GFP_BITS_MASK = 0x1FFFFFF;

inline constexpr gfp_t GFP_ATOMIC = __GFP_HIGH;
inline constexpr gfp_t GFP_NOWAIT = GFP_ATOMIC & ~__GFP_HIGH;
inline constexpr gfp_t GFP_NOIO = __GFP_WAIT;
inline constexpr gfp_t GFP_NOFS = __GFP_WAIT | __GFP_IO;
inline constexpr gfp_t GFP_KERNEL = __GFP_WAIT | __GFP_IO | __GFP_FS;  // 0xd0
inline constexpr gfp_t GFP_USER = GFP_KERNEL | __GFP_HARDWALL;
inline constexpr gfp_t GFP_HIGHUSER_MOVABLE = GFP_USER | __GFP_HIGHMEM | __GFP_MOVABLE;

// And-ed into every page allocation. Sleeping allocations are refused until
// start-up widens it to every bit.
extern gfp_t gfp_allowed_mask;

// The highest zone an allocation may use: Movable (1) only when both
// __GFP_MOVABLE and __GFP_HIGHMEM are given.
inline int gfp_zone(gfp_t flags) {
  return (flags & (__GFP_MOVABLE | __GFP_HIGHMEM)) == (__GFP_MOVABLE | __GFP_HIGHMEM) ? 1 : 0;
}

// The migrate type the flags ask for (see mmzone.h).
int allocflags_to_migratetype(gfp_t flags);

}  // namespace zelvo
