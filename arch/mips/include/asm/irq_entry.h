// The interrupt exception's entry: the handler table of the general
// exception vector and its installation.
#pragma once

#include <asm/linkage.h>
#include <zelvo/kseg0.h>
#include <zelvo/types.h>

namespace zelvo {

// The first-level handler of each exception code (Cause bits 6..2), read by
// the general exception vector.
struct exception_handler_table {
  u32 handler[32];
};
extern KSEG0_OBJECT(exception_handler_table, exception_handlers) ASM_NAME(exception_handlers);

// The exception base of this board.
inline constexpr u32 EBASE = 0x80000400;

// Installs the general exception vector at ebase + 0x180 and the interrupt
// entry as the handler of exception code 0.
void install_interrupt_vector();

}  // namespace zelvo
