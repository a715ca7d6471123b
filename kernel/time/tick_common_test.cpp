// Which mode a tick interrupted, read from the interrupt's saved frame.
#include <zelvo/ktest.h>
#include <asm/irq_regs.h>
#include <asm/ptrace.h>

#include "tick_internal.h"

namespace zelvo {
namespace {

KTEST(tick, user_mode_comes_from_the_interrupted_frame) {
  static const struct {
    u32 status;
    int user;
  } cases[] = {{0x10, 1}, {0x00, 0}, {0x18, 0}, {0x08, 0}, {0x13, 1}};
  for (const auto& c : cases) {
    pt_regs frame{};
    frame.cp0_status = c.status;
    pt_regs* outer = set_irq_regs(&frame);
    KEXPECT_EQ(tick_user_mode(), c.user);
    set_irq_regs(outer);
  }
  pt_regs* outer = set_irq_regs(nullptr);
  KEXPECT_EQ(tick_user_mode(), 0);  // no interrupt frame: kernel time
  set_irq_regs(outer);
}

}  // namespace
}  // namespace zelvo
