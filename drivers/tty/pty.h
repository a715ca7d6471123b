// The pty driver's pieces that its tests and start-up reach.
#pragma once

#include <zelvo/mutex.h>
#include <zelvo/types.h>

namespace zelvo {

struct tty_driver;

// Requests of a master (as this processor encodes them).
inline constexpr u32 TIOCGPTN = 0x40045430, TIOCSPTLCK = 0x80045431, TIOCSIG = 0x80045436, TIOCGPKT = 0x40045438,
                     TIOCGPTLCK = 0x40045439, TIOCPKT = 0x5470;

extern tty_driver* ptm_driver;
extern tty_driver* pts_driver;
// Serialises devpts index and node changes against slave lookups.
extern mutex devpts_mutex;

// Registers both drivers and /dev/ptmx; safe to call again.
int pty_init();

}  // namespace zelvo
