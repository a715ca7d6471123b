// Interrupt descriptors.
#include <zelvo/irq.h>

namespace zelvo {

// The descriptors come with the flow handlers; until then no interrupt
// line has one to allocate.
int early_irq_init() { return 0; }

}  // namespace zelvo
