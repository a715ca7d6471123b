// The mapping calls' protection and flag values of the MIPS system-call
// interface.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

inline constexpr u32 PROT_NONE = 0x0;
inline constexpr u32 PROT_READ = 0x1;
inline constexpr u32 PROT_WRITE = 0x2;
inline constexpr u32 PROT_EXEC = 0x4;

inline constexpr u32 MAP_SHARED = 0x1;
inline constexpr u32 MAP_PRIVATE = 0x2;
inline constexpr u32 MAP_TYPE = 0xf;
inline constexpr u32 MAP_FIXED = 0x10;
inline constexpr u32 MAP_NORESERVE = 0x400;
inline constexpr u32 MAP_ANONYMOUS = 0x800;
inline constexpr u32 MAP_GROWSDOWN = 0x1000;
inline constexpr u32 MAP_DENYWRITE = 0x2000;
inline constexpr u32 MAP_EXECUTABLE = 0x4000;
inline constexpr u32 MAP_LOCKED = 0x8000;
inline constexpr u32 MAP_POPULATE = 0x10000;
inline constexpr u32 MAP_NONBLOCK = 0x20000;

inline constexpr u32 MREMAP_MAYMOVE = 0x1;
inline constexpr u32 MREMAP_FIXED = 0x2;

inline constexpr u32 MS_ASYNC = 0x1;
inline constexpr u32 MS_INVALIDATE = 0x2;
inline constexpr u32 MS_SYNC = 0x4;
inline constexpr u32 MAP_HUGETLB = 0x80000;

// Commit policies (overcommit_memory).
inline constexpr int OVERCOMMIT_GUESS = 0;
inline constexpr int OVERCOMMIT_ALWAYS = 1;
inline constexpr int OVERCOMMIT_NEVER = 2;

}  // namespace zelvo
