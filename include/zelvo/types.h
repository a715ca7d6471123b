// Fixed-width and native integer types of the kernel world.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zelvo {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;
using s64 = int64_t;

// Native sizes: 32-bit on the board, 64-bit in the hosted build. Layouts that
// user programs, media or generated code see never use these.
using size_t = ::size_t;
using ssize_t = ::ptrdiff_t;
using uintptr_t = ::uintptr_t;

// A 32-bit kernel address (virtual or physical), as the board sees it.
using kaddr_t = u32;

}  // namespace zelvo
