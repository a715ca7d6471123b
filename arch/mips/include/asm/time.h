// The board's clocks.
#pragma once

namespace zelvo {

// Start-up: registers the SoC counter and the CPUs' count/compare timers.
void time_init();

}  // namespace zelvo
