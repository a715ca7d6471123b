// The board's NMI test hook. A raised NMI is taken by its CPU at that CPU's
// next check point of native code, as the hardware takes one before its
// next instruction: Status.NMI and ERL set, ErrorEPC the native-resume
// word, and the reset and NMI vector (the kernel's kernel_reset_vector)
// entered on the interrupted code's stack; the kernel returns through ERET.
#pragma once

namespace sim {

class Board;

// Marks an NMI pending for cpu (any thread may) and wakes that CPU.
void raise_nmi(Board& board, int cpu);

// Takes the current CPU's pending NMI, if any.
void take_pending_nmi(Board& board);

}  // namespace sim
