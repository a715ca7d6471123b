// I/O vectors: the user layout of one segment of a vectored transfer, and
// segments of kernel memory handed to I/O and pinning calls.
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

// The direction of a check of user vectors: the kernel reads the buffers
// (a write, a send) or writes them (a read, a receive).
inline constexpr int VERIFY_READ = 0;
inline constexpr int VERIFY_WRITE = 1;

struct kvec {
  void* iov_base;
  size_t iov_len;
};

}  // namespace zelvo
