// The user I/O vector: one segment of a vectored transfer, as user space
// lays it out.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct iovec {
  u32 iov_base;  // user address of the segment
  u32 iov_len;
};
static_assert(sizeof(iovec) == 8);

inline constexpr u32 UIO_FASTIOV = 8;
inline constexpr u32 UIO_MAXIOV = 1024;

}  // namespace zelvo
