// Conversions between native kernel pointers and 32-bit kernel addresses.
//
// On the board the two are the same thing. In the hosted build kernel memory
// lives in a 4 GiB window of the host process, so a pointer converts to its
// kernel address by dropping the window's base and back by adding it.
#pragma once

#include <zelvo/types.h>
#ifdef ZELVO_HOSTED
#include <zelvo/seam.h>
#endif

namespace zelvo {

#ifdef ZELVO_HOSTED
inline constexpr uintptr_t kwin_base = ZS_KWIN_BASE;
#else
inline constexpr uintptr_t kwin_base = 0;
#endif

// True when p points into the kernel window (always true on the board).
inline bool in_kernel_window(const void* p) {
  uintptr_t v = reinterpret_cast<uintptr_t>(p);
  return v - kwin_base <= 0xffffffffu;
}

// The 32-bit kernel address of a pointer into the window. A pointer outside
// it (host memory in the hosted build) has no kernel address: that is a bug.
inline kaddr_t to_kaddr(const void* p) {
  uintptr_t v = reinterpret_cast<uintptr_t>(p);
  if (!in_kernel_window(p)) __builtin_trap();
  return static_cast<kaddr_t>(v - kwin_base);
}

template <typename T = void> inline T* from_kaddr(kaddr_t a) {
  return reinterpret_cast<T*>(kwin_base + a);
}

}  // namespace zelvo
