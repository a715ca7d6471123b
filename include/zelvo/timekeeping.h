// The wall, monotonic and boot-time clocks.
#pragma once

namespace zelvo {

// Start-up: sets the clocks from the persistent clock.
void timekeeping_init();

}  // namespace zelvo
