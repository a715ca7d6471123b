// Exception vectors and handlers.
#include <asm/idle.h>
#include <asm/setup.h>

namespace zelvo {

// The wait routine is chosen first, since the interrupt entry depends on it.
// The exception vectors arrive with the exception handlers; until then the
// board reports any exception itself.
void trap_init() { check_wait(); }

}  // namespace zelvo
