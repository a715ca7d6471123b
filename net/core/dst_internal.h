// The destination-cache collector's timing, and hooks for its tests.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// Collection delays in jiffies: the first run after an entry is queued,
// the back-off step and the longest wait.
inline constexpr u32 DST_GC_MIN = 100, DST_GC_INC = 500, DST_GC_MAX = 120000;

// Runs the collector at once (the scheduled run is cancelled first).
void dst_gc_run_now();
// The delay the collector scheduled itself with; 0 while it idles.
u32 dst_gc_delay();

}  // namespace zelvo
