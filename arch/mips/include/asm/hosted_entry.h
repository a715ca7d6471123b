// The hosted build's entry steps, shared by the kernel's entry and the test
// runner's.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// Saves the firmware's hand-off registers, runs the board hook and puts the
// CPU in kernel mode with interrupts off.
void mips_entry_prologue(u32 a0, u32 a1, u32 a2, u32 a3);

// Moves onto the initial task's stack and calls fn there.
[[noreturn]] void mips_enter_init_stack(void (*fn)());

}  // namespace zelvo
