// The SoC's interrupt lines.
#include <asm/irq.h>

namespace zelvo {

// The interrupt controllers are bound to descriptors, which do not exist
// yet; interrupts stay masked at the CPU until then.
void init_IRQ() {}

}  // namespace zelvo
