// A panic restarts the board through the chip's restart registers. The run
// ends there, so this suite runs only when named (the build checks that the
// board reports the restart).
#include <asm/vodedav.h>
#include <zelvo/ktest.h>
#include <zelvo/panic.h>

namespace zelvo {
namespace {

KTEST(crash_panic, restarts_through_the_board) {
  vodedav_reset_setup();
  panic_timeout = 1;
  panic("deliberate panic of a test");
}

}  // namespace
}  // namespace zelvo
