// Saving and restoring the interrupt flag in the simulated Status register.
#include <asm/irqflags.h>
#include <zelvo/ktest.h>

namespace zelvo {
namespace {

// Puts Status back as the test found it.
struct status_guard {
  u32 saved = read_c0_status();
  ~status_guard() { write_c0_status(saved); }
};

KTEST(irqflags, save_returns_status_and_clears_low_bits) {
  status_guard guard;
  write_c0_status(ST0_CU0 | 0xff00 | ST0_KSU | ST0_EXL | ST0_IE);
  u32 flags = arch_local_irq_save();
  KEXPECT_EQ(flags, static_cast<unsigned long>(ST0_CU0 | 0xff00 | ST0_KSU | ST0_EXL | ST0_IE));
  KEXPECT_EQ(read_c0_status(), ST0_CU0 | 0xff00);
  KEXPECT(arch_irqs_disabled());
}

KTEST(irqflags, restore_puts_back_only_the_enable_bit) {
  status_guard guard;
  struct {
    u32 flags, before, after;
  } cases[] = {
      {ST0_CU0, ST0_CU0 | ST0_IE, ST0_CU0},  // saved disabled, enabled since: disabled again
      {ST0_CU0 | ST0_IE, ST0_CU0, ST0_CU0 | ST0_IE},
      {ST0_IE | ST0_ERL | ST0_KSU, ST0_CU0 | ST0_EXL, ST0_CU0 | ST0_IE},  // EXL, ERL, KSU end up 0
      {0xffffffffu, 0x400, 0x401},  // nothing else of the flags comes back
  };
  for (auto& c : cases) {
    write_c0_status(c.before);
    arch_local_irq_restore(c.flags);
    KEXPECT_EQ(read_c0_status(), c.after);
    write_c0_status(c.before);
    __arch_local_irq_restore(c.flags);
    KEXPECT_EQ(read_c0_status(), c.after);
  }
}

KTEST(irqflags, nested_sections) {
  status_guard guard;
  write_c0_status(ST0_CU0);
  arch_local_irq_enable();
  KEXPECT_EQ(read_c0_status(), ST0_CU0 | ST0_IE);
  u32 outer = arch_local_irq_save();
  u32 inner = arch_local_irq_save();
  arch_local_irq_restore(inner);
  KEXPECT(arch_irqs_disabled());
  arch_local_irq_restore(outer);
  KEXPECT(!arch_irqs_disabled());
  arch_local_irq_disable();
  KEXPECT_EQ(read_c0_status(), ST0_CU0);
}

}  // namespace
}  // namespace zelvo
