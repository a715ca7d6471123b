// The signal-return page shared read-only by every process.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct page;
extern page* vdso_page;

// Where the trampolines lie in the page: sigreturn for plain frames,
// rt_sigreturn for frames with signal information.
inline constexpr u32 VDSO_SIGRETURN_OFFSET = 0;
inline constexpr u32 VDSO_RT_SIGRETURN_OFFSET = 8;

// Builds the page at start-up; 0.
int init_vdso();

}  // namespace zelvo
