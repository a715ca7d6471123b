// Error codes carried in pointers: the top 4095 addresses stand for -1 to
// -4095, which no object occupies.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

inline constexpr unsigned long MAX_ERRNO = 4095;

inline void* ERR_PTR(long error) { return reinterpret_cast<void*>(error); }
inline long PTR_ERR(const void* ptr) { return reinterpret_cast<long>(ptr); }
inline bool IS_ERR(const void* ptr) { return reinterpret_cast<unsigned long>(ptr) >= -MAX_ERRNO; }

}  // namespace zelvo
