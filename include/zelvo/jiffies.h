// The tick counter.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// The low 32 bits of the tick count, advanced 1000 times a second. Read it
// without a lock and compare values wrap-safe (by signed difference).
extern volatile u32 jiffies;

}  // namespace zelvo
