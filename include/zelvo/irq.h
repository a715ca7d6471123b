// Interrupt descriptors.
#pragma once

namespace zelvo {

// Start-up: allocates the interrupt descriptors; 0 or an error.
int early_irq_init();

}  // namespace zelvo
