// The register context a signal frame carries (o32 ABI), as user programs
// see it. 64-bit slots hold a 32-bit register in their low word and 0 in
// their high word; only the low word is read back.
#pragma once

#include <stddef.h>

#include <zelvo/types.h>

namespace zelvo {

struct sigcontext {
  u32 regmask;
  u32 status;
  u64 pc;
  u64 regs[32];
  u64 fpregs[32];  // the task's `fpu_state` register images
  u32 acx;
  u32 fp_csr;     // the FCSR
  u32 fp_eir;
  u32 used_math;
  u32 dsp;
  u32 pad;
  u64 hi;
  u64 lo;
  u32 hi1;
  u32 lo1;
  u32 hi2;
  u32 lo2;
  u32 hi3;
  u32 lo3;
};
static_assert(sizeof(sigcontext) == 592);
static_assert(offsetof(sigcontext, pc) == 0x08);
static_assert(offsetof(sigcontext, regs) == 0x10);
static_assert(offsetof(sigcontext, fpregs) == 0x110);
static_assert(offsetof(sigcontext, fp_csr) == 0x214);
static_assert(offsetof(sigcontext, used_math) == 0x21c);
static_assert(offsetof(sigcontext, hi) == 0x228);
static_assert(offsetof(sigcontext, lo) == 0x230);

}  // namespace zelvo
