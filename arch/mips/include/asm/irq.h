// The SoC's interrupt lines.
#pragma once

namespace zelvo {

// Start-up: sets up the CPU's and the SoC's interrupt controllers.
void init_IRQ();

}  // namespace zelvo
