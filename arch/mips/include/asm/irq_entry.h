// The interrupt exception's entry and its installation.
#pragma once

#include <asm/except_vector.h>

namespace zelvo {

// Installs the general exception vector at ebase + 0x180 and the interrupt
// entry as the handler of exception code 0.
void install_interrupt_vector();

}  // namespace zelvo
