// The NTP code's own interface beside the public one.
#pragma once

#include <zelvo/timex.h>

namespace zelvo {

// adjtimex without scheduling the persistent-clock copy.
int ntp_adjtimex(timex* txc);
// Whether the clock counts as synchronised.
bool ntp_synced_state();

}  // namespace zelvo
