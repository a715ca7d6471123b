// vhangup: hangs up the caller's controlling terminal as if the line had
// dropped, for programs that start a fresh session on a terminal.
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/open_calls.h>
#include <zelvo/tty.h>

namespace zelvo {

s32 sys_vhangup() {
  if (!capable(CAP_SYS_TTY_CONFIG)) return -EPERM;
  tty_vhangup_self();
  return 0;
}

}  // namespace zelvo
