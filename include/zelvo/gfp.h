// Allocation flags.
#pragma once

namespace zelvo {

using gfp_t = unsigned;

inline constexpr gfp_t __GFP_WAIT = 0x10;    // may sleep
inline constexpr gfp_t __GFP_NOWARN = 0x200; // no allocation-failure warning
inline constexpr gfp_t __GFP_ZERO = 0x8000;  // zero the memory
inline constexpr gfp_t GFP_KERNEL = 0xd0;    // the ordinary kernel allocation, may sleep

}  // namespace zelvo
