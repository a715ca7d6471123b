// Whether lock debugging is on.
#pragma once

namespace zelvo {

// 1 at start; 0 once lock debugging is off.
extern int debug_locks;
// Non-zero: turning debugging off leaves the console alone.
extern int debug_locks_silent;

// Turns lock debugging off. Returns 1 when this call did so and made the
// console verbose, else 0.
int debug_locks_off();

}  // namespace zelvo
