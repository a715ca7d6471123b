// A page of text that trace output is printed into, and how much of it is
// filled.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

inline constexpr u32 TRACE_SEQ_SIZE = 4096;

struct trace_seq {
  char buffer[TRACE_SEQ_SIZE];
  u32 len;
};

}  // namespace zelvo
