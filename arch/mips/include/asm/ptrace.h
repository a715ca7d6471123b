// The register frame saved on the kernel stack at every exception,
// interrupt and system call. Its layout is seen by the entry code, user
// programs (signal frames, tracing) and generated code: 44 words of 32 bits.
#pragma once

#include <stddef.h>

#include <zelvo/types.h>

namespace zelvo {

struct pt_regs {
  u32 pad0[6];  // argument save area of the o32 calling convention
  u32 regs[32];
  u32 cp0_status;
  u32 hi;
  u32 lo;
  u32 cp0_badvaddr;
  u32 cp0_cause;
  u32 cp0_epc;
};
static_assert(sizeof(pt_regs) == 176);
static_assert(offsetof(pt_regs, regs) == 24);
static_assert(offsetof(pt_regs, cp0_status) == 152);
static_assert(offsetof(pt_regs, cp0_cause) == 168);
static_assert(offsetof(pt_regs, cp0_epc) == 172);

// Whether the frame was saved from user mode (KSU = user; EXL and ERL as
// the exception left them).
inline bool user_mode(const pt_regs* regs) { return (regs->cp0_status & 0x18) == 0x10; }

}  // namespace zelvo
