// Run-time checks that report a kernel warning and let the caller go on.
#pragma once

namespace zelvo {

// Prints the warning report for a failed check at file:line and marks the
// kernel tainted by a warning; returns to the caller.
void warn_slowpath_null(const char* file, int line);

}  // namespace zelvo
