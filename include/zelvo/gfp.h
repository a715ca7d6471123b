// Allocation flags.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

using gfp_t = u32;

inline constexpr gfp_t __GFP_WAIT = 0x10;    // may sleep
inline constexpr gfp_t __GFP_HIGH = 0x20;    // may use the emergency reserve
inline constexpr gfp_t __GFP_IO = 0x40;
inline constexpr gfp_t __GFP_FS = 0x80;
inline constexpr gfp_t __GFP_NOWARN = 0x200;  // no allocation-failure report
inline constexpr gfp_t __GFP_ZERO = 0x8000;   // zero the memory

inline constexpr gfp_t GFP_ATOMIC = __GFP_HIGH;
inline constexpr gfp_t GFP_KERNEL = __GFP_WAIT | __GFP_IO | __GFP_FS;  // 0xd0

}  // namespace zelvo
