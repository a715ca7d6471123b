// Exceptions taken by native kernel code. Native code cannot be stopped
// between two of its instructions, so interrupts reach it at check points
// (the seam's operations that pass one): there the board looks at the
// current CPU as the hardware would before its next instruction and, when
// Status lets an interrupt in (IE set, EXL and ERL clear) and one of the
// lines that Status.IM unmasks is pending, performs the exception entry
// (EXL set, EPC, Cause.ExcCode 0, Cause.BD clear) and calls the kernel's
// general exception vector on the interrupted code's stack. The kernel
// returns with ERET (zs_eret); a further pending interrupt is taken at once,
// as the hardware would take it at the next instruction.
#pragma once

#include <cstdint>

namespace sim {

class Board;

// The kernel's general exception vector for native code. By default the
// hosted kernel's kernel_general_exception when it is linked in; none in a
// board without a kernel, so that no interrupt reaches native code there.
using NativeVector = void (*)();
void set_native_exception_vector(NativeVector vector);
NativeVector native_exception_vector();

// Takes the interrupts that the current CPU lets in now, one after another.
void take_native_interrupts(Board& board);

// A check point of native code: the scheduler's turn, then interrupts.
// waiting_masked: the check point of a WAIT with interrupts masked.
void native_checkpoint(Board& board, bool waiting_masked = false);

}  // namespace sim
