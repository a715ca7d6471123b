// The RAM the kernel tests run the memory manager on.
#pragma once

#include <zelvo/types.h>

namespace zelvo::ktest {

inline constexpr u32 TEST_RAM_END = 64u << 20;

}  // namespace zelvo::ktest
