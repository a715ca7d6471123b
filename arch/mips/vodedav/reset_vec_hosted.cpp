// The hosted build's reset entry is native code that the board calls
// (kernel_reset_vector): there is nothing to copy into low memory.
#include <asm/traps.h>

namespace zelvo {

void srvt_nmi_handler_setup() {}

}  // namespace zelvo
