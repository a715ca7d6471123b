// Error pointers: a function that returns a pointer reports an error as one
// of the last 4095 addresses of the 32-bit kernel address space, 0xfffff001
// and up, holding the negative error number. The test is done on the 32-bit
// kernel address in both builds.
#pragma once

#include <zelvo/kaddr.h>
#include <zelvo/types.h>

namespace zelvo {

inline constexpr u32 MAX_ERRNO = 4095;

inline void* ERR_PTR(long error) { return from_kaddr(static_cast<u32>(error)); }

inline bool IS_ERR_VALUE(u32 kaddr) { return kaddr >= static_cast<u32>(-static_cast<s32>(MAX_ERRNO)); }

inline bool IS_ERR(const void* p) {
  return IS_ERR_VALUE(static_cast<u32>(reinterpret_cast<uintptr_t>(p) - kwin_base));
}
inline bool IS_ERR_OR_NULL(const void* p) { return !p || IS_ERR(p); }

inline long PTR_ERR(const void* p) {
  return static_cast<s32>(static_cast<u32>(reinterpret_cast<uintptr_t>(p) - kwin_base));
}

}  // namespace zelvo
