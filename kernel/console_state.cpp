// The console layer's shared state. No console can be blanked yet and no
// log reader waits, so unblanking and waking have nothing to do.
#include <zelvo/console.h>

namespace zelvo {

int console_printk[4] = {7, 4, 1, 7};

void console_unblank() {}

void wake_up_klogd() {}

}  // namespace zelvo
