// The console layer's state that other code reads or adjusts.
#pragma once

namespace zelvo {

// Console log level, default level, minimum level, default console level.
// Messages below the first reach the consoles; 7 at start.
extern int console_printk[4];

inline int& console_loglevel() { return console_printk[0]; }

// Unblanks every console that can be unblanked.
void console_unblank();

// Arranges for waiting log readers to be woken.
void wake_up_klogd();

}  // namespace zelvo
