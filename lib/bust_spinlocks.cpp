// Brackets the printing of a fatal report so that the consoles print even if
// the crashed context holds their locks.
#include <zelvo/console.h>
#include <zelvo/oops.h>
#include <zelvo/vt_kern.h>

namespace zelvo {

void bust_spinlocks(int yes) {
  if (yes) {
    ++oops_in_progress;
    return;
  }
  unblank_screen();
  console_unblank();
  if (--oops_in_progress == 0) wake_up_klogd();
}

}  // namespace zelvo
