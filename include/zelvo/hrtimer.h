// High-resolution timers.
#pragma once

namespace zelvo {

// Start-up: prepares the boot CPU's clock bases.
void hrtimers_init();

}  // namespace zelvo
