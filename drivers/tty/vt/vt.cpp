// Virtual terminals. No screen exists yet, so there is nothing to unblank.
#include <zelvo/vt_kern.h>

namespace zelvo {

void unblank_screen() {}

}  // namespace zelvo
