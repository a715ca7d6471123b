// The terminal the board program runs in, as the console's line: raw mode
// (every key, Ctrl-C included, goes to the board) while the board runs, and
// the saved settings put back on every way out: a normal return, exit, a
// crash signal, a termination signal, or the sanitizer's death.
#pragma once

namespace sim {

// Puts fd's terminal into raw mode and arranges the restore. False (and
// nothing changed) when fd is not a terminal.
bool enter_raw_terminal(int fd);
// Puts the saved settings back; safe to call more than once and from a
// signal handler.
void restore_terminal();

}  // namespace sim
