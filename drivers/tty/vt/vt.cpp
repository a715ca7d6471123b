// Virtual terminals. No screen exists yet, so there is nothing to unblank.
#include <zelvo/vt_kern.h>

namespace zelvo {

void unblank_screen() {}

const consw vga_con = {"VGA+"};
const consw* conswitchp;

}  // namespace zelvo
