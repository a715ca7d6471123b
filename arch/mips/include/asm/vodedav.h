// The board's set-up hooks.
#pragma once

namespace zelvo {

// Installs the board's restart hook.
void vodedav_reset_setup();

// The board's part of the platform set-up: the restart hook, the panic
// time-out and the preferred console.
void plat_mem_setup();

}  // namespace zelvo
