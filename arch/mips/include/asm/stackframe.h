// Per-CPU kernel stack pointers that exception entry loads.
#pragma once

#include <zelvo/config.h>
#include <zelvo/kseg0.h>
#include <asm/linkage.h>

namespace zelvo {

struct kernelsp_array {
  u32 sp[NR_CPUS];
};

// Indexed by the CPU number in Context bits 31..23 (as Context >> 23 / 4).
extern KSEG0_OBJECT(kernelsp_array, kernelsp) ASM_NAME(kernelsp);

}  // namespace zelvo
