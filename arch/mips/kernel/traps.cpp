// Exception vectors and handlers.
#include <asm/idle.h>
#include <asm/irq_entry.h>
#include <asm/setup.h>

namespace zelvo {

// The wait routine is chosen first, since the interrupt entry depends on it.
// The general vector and the interrupt entry come next; the other
// exceptions' handlers arrive with their own code, and until then the board
// reports any such exception itself.
void trap_init() {
  check_wait();
  install_interrupt_vector();
}

}  // namespace zelvo
