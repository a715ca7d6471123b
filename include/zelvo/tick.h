// The periodic tick.
#pragma once

namespace zelvo {

// Prepares the tick's notification of clock-event devices.
void tick_init();

}  // namespace zelvo
