// Error values carried in pointers: the top 4095 addresses stand for the
// negative error numbers.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

inline constexpr long MAX_ERRNO = 4095;

inline void* ERR_PTR(long error) { return reinterpret_cast<void*>(static_cast<intptr_t>(error)); }
inline long PTR_ERR(const void* p) { return static_cast<long>(reinterpret_cast<intptr_t>(p)); }
inline bool IS_ERR(const void* p) { return reinterpret_cast<uintptr_t>(p) >= static_cast<uintptr_t>(-MAX_ERRNO); }
inline bool IS_ERR_OR_NULL(const void* p) { return !p || IS_ERR(p); }

}  // namespace zelvo
