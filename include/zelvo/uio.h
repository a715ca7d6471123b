// Segments of kernel memory handed to I/O and pinning calls.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// A segment of user memory, as user programs lay it out.
struct iovec {
  u32 iov_base;
  u32 iov_len;
};
static_assert(sizeof(iovec) == 8);

struct kvec {
  void* iov_base;
  size_t iov_len;
};

}  // namespace zelvo
