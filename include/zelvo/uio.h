// Segments of kernel memory handed to I/O and pinning calls.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct kvec {
  void* iov_base;
  size_t iov_len;
};

}  // namespace zelvo
