// State of a fatal-error report in progress.
#pragma once

namespace zelvo {

// Above 0 while a fatal report is being printed: the printing and console
// code then avoid locks that the crashed context may hold.
extern int oops_in_progress;

// Brackets the printing of a fatal report (non-zero: enter, 0: leave).
void bust_spinlocks(int yes);

}  // namespace zelvo
