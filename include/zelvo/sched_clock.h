// The scheduler's clock: nanoseconds since boot on the calling CPU.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

u64 local_clock();

}  // namespace zelvo
