// The FCSR image that the IEEE 754 library works on.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// The floating-point control/status word of the current context. Every
// library operation takes it from here, once per operation; it is the one
// place to re-point when the image moves.
u32& current_fcsr();

}  // namespace zelvo
