// The board's part of the platform set-up.
#include <asm/vodedav.h>
#include <zelvo/console.h>
#include <zelvo/panic.h>

namespace zelvo {

namespace {
char serial_options[] = "115200";
}

void plat_mem_setup() {
  vodedav_reset_setup();
  panic_timeout = 180;
  add_preferred_console("ttyS", 0, serial_options);
}

}  // namespace zelvo
