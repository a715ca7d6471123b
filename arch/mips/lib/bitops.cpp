// Bit operations for processors without ll/sc: the read-modify-write of the
// word runs with local interrupts disabled, which makes it atomic against
// this CPU's interrupt handlers (not against the other CPU).
#include <asm/bitops.h>
#include <asm/irqflags.h>

namespace zelvo {

namespace {

// Applies op to the word holding bit nr; returns the bit's previous value.
template <typename Op> int update_bit(unsigned long nr, volatile u32* addr, Op op) {
  volatile u32* word = bit_word(nr, addr);
  u32 mask = bit_mask(nr);
  u32 flags = arch_local_irq_save();
#ifdef ZELVO_HOSTED
  // The hosted build may run kernel code on both simulated CPUs at once
  // whatever the probed options say: the word changes in one host step.
  u32* w = const_cast<u32*>(word);
  u32 old = __atomic_load_n(w, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(w, &old, op(old, mask), false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
  }
#else
  u32 old = *word;
  *word = op(old, mask);
#endif
  arch_local_irq_restore(flags);
  return (old & mask) != 0;
}

u32 or_mask(u32 w, u32 m) { return w | m; }
u32 and_not_mask(u32 w, u32 m) { return w & ~m; }
u32 xor_mask(u32 w, u32 m) { return w ^ m; }

}  // namespace

void __mips_set_bit(unsigned long nr, volatile u32* addr) { update_bit(nr, addr, or_mask); }
void __mips_clear_bit(unsigned long nr, volatile u32* addr) { update_bit(nr, addr, and_not_mask); }
void __mips_change_bit(unsigned long nr, volatile u32* addr) { update_bit(nr, addr, xor_mask); }
int __mips_test_and_set_bit(unsigned long nr, volatile u32* addr) { return update_bit(nr, addr, or_mask); }
int __mips_test_and_set_bit_lock(unsigned long nr, volatile u32* addr) { return update_bit(nr, addr, or_mask); }
int __mips_test_and_clear_bit(unsigned long nr, volatile u32* addr) { return update_bit(nr, addr, and_not_mask); }
int __mips_test_and_change_bit(unsigned long nr, volatile u32* addr) { return update_bit(nr, addr, xor_mask); }

}  // namespace zelvo
