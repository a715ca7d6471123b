// What the dirty-accounting files share.
#pragma once

#include <zelvo/config.h>
#include <zelvo/writeback.h>

namespace zelvo {

// Pages dirtied on each CPU since its last throttling check, and pages
// dirtied by tasks that exited before they were throttled; each touched
// only by its own CPU.
extern int bdp_ratelimits[NR_CPUS];
extern int dirty_throttle_leaks[NR_CPUS];

// Counts one completed writeout for the device's share of the limit.
void __bdi_writeout_inc(backing_dev_info* bdi);

}  // namespace zelvo
