// Virtual terminals. No screen exists yet, so there is nothing to unblank.
#include <zelvo/vt_kern.h>

namespace zelvo {

void unblank_screen() {}

int fg_console;

// No virtual console exists yet: /dev/tty0 and the console driver come with
// the virtual terminals, and until then (4,0) finds no driver.
void vty_init(const file_operations*) {}

const consw vga_con = {"VGA+"};
const consw* conswitchp;

}  // namespace zelvo
