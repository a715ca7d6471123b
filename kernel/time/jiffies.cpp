// The tick counter. It stands still until the periodic tick drives it.
#include <zelvo/jiffies.h>

namespace zelvo {

volatile u32 jiffies;

}  // namespace zelvo
