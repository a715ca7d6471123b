// Counters of the instructions the kernel emulates for user programs.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// Unaligned floating-point accesses completed, and RDHWR instructions.
extern s32 unaligned_fp_count;
extern s32 rdhwr_count;

}  // namespace zelvo
