// Congestion waits of the backing devices, as page reclaim and the page
// allocator use them.
#pragma once

#include <zelvo/mmzone.h>
#include <zelvo/types.h>

namespace zelvo {

inline constexpr int BLK_RW_ASYNC = 0;
inline constexpr int BLK_RW_SYNC = 1;

// Sleeps up to timeout jiffies for a congested queue of the direction to
// clear; the jiffies left.
long congestion_wait(int sync, long timeout);
// The same, but only while some queue is congested and the zone is marked
// congested by reclaim; otherwise only yields the processor.
long wait_iff_congested(zone* z, int sync, long timeout);

}  // namespace zelvo
