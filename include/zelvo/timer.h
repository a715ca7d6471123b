// The timer wheel.
#pragma once

namespace zelvo {

// Start-up: prepares the boot CPU's timer wheel.
void init_timers();

}  // namespace zelvo
