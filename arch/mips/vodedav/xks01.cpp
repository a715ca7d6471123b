// Board hook run first thing at entry. This chip needs no early set-up of
// the core's extended state, so the hook does nothing.
#include <asm/bootinfo.h>

namespace zelvo {

void vodedav_enable_xks01() {}

}  // namespace zelvo
