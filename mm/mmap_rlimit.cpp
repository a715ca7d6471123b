// The resource limits the mapping calls test. Tasks carry no resource
// limits yet, so the limits every task starts with apply: address space,
// data and heap unlimited, an 8 MB stack and 64 KB of locked memory. When
// tasks gain their limits, these read the current task's soft values.
#include "mmap_internal.h"

namespace zelvo {

inline constexpr u32 RLIM_INFINITY = RLIM_INFINITY_VALUE;

u32 rlimit_as_pages() { return RLIM_INFINITY >> 12; }
u32 rlimit_stack() { return 8u << 20; }
u32 rlimit_memlock() { return 64u << 10; }
u32 rlimit_data() { return RLIM_INFINITY; }

}  // namespace zelvo
