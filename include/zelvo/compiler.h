// Compiler helpers shared by every kernel source.
#pragma once

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define __always_inline inline __attribute__((always_inline))
#define __noreturn [[noreturn]]
#define __aligned(n) __attribute__((aligned(n)))

namespace zelvo {

// Stops the compiler from moving memory accesses across this point.
inline void barrier() { __asm__ __volatile__("" ::: "memory"); }

}  // namespace zelvo
