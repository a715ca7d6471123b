// 64-bit atomics: results, lock choice and the interrupt state they leave.
#include <zelvo/atomic64.h>
#include <zelvo/ktest.h>
#include <asm/irqflags.h>

namespace zelvo {
namespace {

KTEST(atomic64, operations) {
  atomic64_t v{0};
  atomic64_set(&v, 0x7fffffffffffffffll);
  KEXPECT_EQ(atomic64_read(&v), 0x7fffffffffffffffll);
  KEXPECT_EQ(atomic64_add_return(1, &v), static_cast<s64>(0x8000000000000000ull));  // wraps
  KEXPECT_EQ(atomic64_sub_return(1, &v), 0x7fffffffffffffffll);
  atomic64_set(&v, 0xffffffffll);
  atomic64_add(1, &v);  // carries into the high word
  KEXPECT_EQ(atomic64_read(&v), 0x100000000ll);
  atomic64_sub(0x100000001ll, &v);
  KEXPECT_EQ(atomic64_read(&v), -1);

  KEXPECT_EQ(atomic64_cmpxchg(&v, 5, 6), -1);  // mismatch: no store
  KEXPECT_EQ(atomic64_read(&v), -1);
  KEXPECT_EQ(atomic64_cmpxchg(&v, -1, 6), -1);
  KEXPECT_EQ(atomic64_read(&v), 6);
  KEXPECT_EQ(atomic64_xchg(&v, 0x123456789ll), 6);
  KEXPECT_EQ(atomic64_read(&v), 0x123456789ll);
}

KTEST(atomic64, dec_if_positive) {
  atomic64_t v{0};
  KEXPECT_EQ(atomic64_dec_if_positive(&v), -1);
  KEXPECT_EQ(atomic64_read(&v), 0);
  atomic64_set(&v, 1);
  KEXPECT_EQ(atomic64_dec_if_positive(&v), 0);
  KEXPECT_EQ(atomic64_read(&v), 0);
  atomic64_set(&v, 0x100000000ll);
  KEXPECT_EQ(atomic64_dec_if_positive(&v), 0xffffffffll);
  atomic64_set(&v, static_cast<s64>(0x8000000000000000ull));  // the minimum: value - 1 wraps positive
  KEXPECT_EQ(atomic64_dec_if_positive(&v), 0x7fffffffffffffffll);
}

KTEST(atomic64, add_unless) {
  atomic64_t v{0};
  KEXPECT_EQ(atomic64_add_unless(&v, 1, 0), 0);
  KEXPECT_EQ(atomic64_read(&v), 0);
  KEXPECT_EQ(atomic64_add_unless(&v, 1, 5), 1);
  KEXPECT_EQ(atomic64_read(&v), 1);
}

KTEST(atomic64, lock_shared_within_a_line_distinct_between_neighbours) {
  const uintptr_t block = 0x80402000u;  // 8 KB-aligned
  for (uintptr_t line = block; line < block + 0x2000; line += 32) {
    auto* first = reinterpret_cast<const atomic64_t*>(line);
    unsigned index = atomic64_lock_index(first);
    for (uintptr_t off = 8; off < 32; off += 8)
      KEXPECT_EQ(atomic64_lock_index(reinterpret_cast<const atomic64_t*>(line + off)), index);
    if (line + 32 < block + 0x2000)
      KEXPECT(atomic64_lock_index(reinterpret_cast<const atomic64_t*>(line + 32)) != index);
  }
}

KTEST(atomic64, leaves_interrupt_state_alone) {
  u32 saved = arch_local_save_flags();
  atomic64_t v{0};
  arch_local_irq_enable();
  atomic64_add(1, &v);
  KEXPECT(!arch_irqs_disabled());
  arch_local_irq_disable();
  atomic64_add(1, &v);
  KEXPECT(arch_irqs_disabled());
  KEXPECT_EQ(atomic64_read(&v), 2);
  arch_local_irq_restore(saved);
}

}  // namespace
}  // namespace zelvo
