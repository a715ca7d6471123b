// The first-level exception dispatch table and the exception base.
#pragma once

#include <zelvo/kseg0.h>
#include <zelvo/types.h>
#include <asm/linkage.h>

namespace zelvo {

// One kernel address per exception code: where the general exception
// vector jumps for that code.
struct exception_handler_table {
  u32 handler[32];
};
extern KSEG0_OBJECT(exception_handler_table, exception_handlers) ASM_NAME(exception_handlers);

// The exception base; the TLB refill vector is at offset 0, the general
// exception vector at 0x180.
extern u32 ebase;

// Stores handler (a kernel address) for exception code n; returns the
// previous one.
u32 set_except_vector(int n, u32 handler);

}  // namespace zelvo
