// The start-up sequence.
#pragma once

#include <zelvo/types.h>
#include <asm/linkage.h>

namespace zelvo {

// Runs once on the boot CPU with interrupts off; never returns.
[[noreturn]] void start_kernel() ASM_NAME(start_kernel);

// 1 from the start of start_kernel until interrupts are first enabled.
extern u8 early_boot_irqs_disabled;

// "Zelvo version ..." with the builder and the build date.
extern const char zelvo_banner[];

}  // namespace zelvo
