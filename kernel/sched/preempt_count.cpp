// The nesting count of the running thread. No interrupt handling and no
// preemption exist yet, so nothing is ever nested.
#include <zelvo/preempt.h>

namespace zelvo {

u32 preempt_count() { return 0; }

}  // namespace zelvo
