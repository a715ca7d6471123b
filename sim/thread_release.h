// Thread 1's reset line. Thread 1 stays in reset until software sets bit 0
// of the thread-control register (CP0 22 select 2); on that edge it starts
// at the reset vector as the hardware does. Clearing the bit holds the
// thread in reset again: wherever it is, it stops and loses its context.
//
// The reset vector of the hosted kernel is native code (kernel_reset_vector
// of the seam). The board enters it on a small stack of its own, as the
// hardware enters the vector with no stack at all: the kernel's reset code
// finds the stack it prepared for the thread and moves there itself.
#pragma once

#include <cstdint>

namespace sim {

// The kernel's reset vector for a released thread. By default the hosted
// kernel's kernel_reset_vector when it is linked in; none in a board without
// a kernel, where a release is only recorded.
using ResetVector = void (*)();
void set_reset_vector(ResetVector vector);
ResetVector reset_vector();

}  // namespace sim
