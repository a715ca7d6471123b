// Atomic bit operations, with and without ll/sc.
#include <asm/bitops.h>
#include <asm/irqflags.h>
#include <zelvo/ktest.h>
#include <asm/ktest_llsc.h>

namespace zelvo {
namespace {

KTEST(bitops, set_clear_change) {
  ktest::with_both_atomic_paths([] {
    u32 words[3] = {0, 0, 0xffffffffu};
    set_bit(33, words);
    KEXPECT_EQ(words[1], 2u);
    set_bit(31, words);
    KEXPECT_EQ(words[0], 0x80000000u);
    clear_bit(64, words);
    KEXPECT_EQ(words[2], 0xfffffffeu);
    change_bit(64, words);
    change_bit(65, words);
    KEXPECT_EQ(words[2], 0xfffffffdu);
  });
}

KTEST(bitops, test_and_forms_return_the_old_bit) {
  ktest::with_both_atomic_paths([] {
    u32 words[2] = {0, 0};
    KEXPECT_EQ(test_and_set_bit(33, words), 0);
    KEXPECT_EQ(words[1], 2u);
    KEXPECT_EQ(test_and_set_bit(33, words), 1);
    KEXPECT_EQ(test_and_set_bit_lock(0, words), 0);
    KEXPECT_EQ(test_and_set_bit_lock(0, words), 1);
    KEXPECT_EQ(test_and_clear_bit(33, words), 1);
    KEXPECT_EQ(test_and_clear_bit(33, words), 0);
    KEXPECT_EQ(test_and_change_bit(5, words), 0);
    KEXPECT_EQ(test_and_change_bit(5, words), 1);
    KEXPECT_EQ(words[0], 1u);
    KEXPECT_EQ(words[1], 0u);
  });
}

KTEST(bitops, fallback_keeps_interrupt_state) {
  u32 saved_status = read_c0_status();
  u32 word = 0;
  arch_local_irq_enable();
  KEXPECT_EQ(__mips_test_and_set_bit(3, &word), 0);
  KEXPECT(!arch_irqs_disabled());
  arch_local_irq_disable();
  __mips_change_bit(3, &word);
  KEXPECT(arch_irqs_disabled());
  KEXPECT_EQ(word, 0u);
  write_c0_status(saved_status);
}

}  // namespace
}  // namespace zelvo
