// Exception vectors and handlers.
#include <asm/setup.h>

namespace zelvo {

// The exception vectors arrive with the exception handlers; until then the
// board reports any exception itself.
void trap_init() {}

}  // namespace zelvo
