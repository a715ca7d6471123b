// Atomic operations on single bits of arrays of 32-bit words: bit nr lives
// in word nr >> 5 at position nr & 31.
//
// When CPU 0 has ll/sc, each operation is a load-linked, modify,
// store-conditional loop that retries until the store succeeds, which is
// atomic across CPUs. Otherwise it falls back to the __mips_ forms, which run
// the read-modify-write with local interrupts disabled and are atomic only
// against this CPU's interrupts.
#pragma once

#include <zelvo/types.h>
#include <asm/cpu-info.h>

namespace zelvo {

void __mips_set_bit(unsigned long nr, volatile u32* addr);
void __mips_clear_bit(unsigned long nr, volatile u32* addr);
void __mips_change_bit(unsigned long nr, volatile u32* addr);
int __mips_test_and_set_bit(unsigned long nr, volatile u32* addr);
int __mips_test_and_set_bit_lock(unsigned long nr, volatile u32* addr);
int __mips_test_and_clear_bit(unsigned long nr, volatile u32* addr);
int __mips_test_and_change_bit(unsigned long nr, volatile u32* addr);

inline volatile u32* bit_word(unsigned long nr, volatile u32* addr) { return addr + (nr >> 5); }
inline u32 bit_mask(unsigned long nr) { return 1u << (nr & 31); }

enum class bit_op { set, clear, change };

// One ll/sc read-modify-write of the word holding the bit; returns the
// word's previous value.
template <bit_op Op> inline u32 llsc_bit_update(volatile u32* word, u32 mask) {
#ifdef ZELVO_HOSTED
  u32* w = const_cast<u32*>(word);
  if constexpr (Op == bit_op::set) return __atomic_fetch_or(w, mask, __ATOMIC_SEQ_CST);
  else if constexpr (Op == bit_op::clear) return __atomic_fetch_and(w, ~mask, __ATOMIC_SEQ_CST);
  else return __atomic_fetch_xor(w, mask, __ATOMIC_SEQ_CST);
#else
  u32 old, tmp;
  if constexpr (Op == bit_op::set)
    __asm__ __volatile__("1: ll %0, %2\n\tor %1, %0, %3\n\tsc %1, %2\n\tbeqz %1, 1b"
                         : "=&r"(old), "=&r"(tmp), "+m"(*word) : "r"(mask) : "memory");
  else if constexpr (Op == bit_op::clear)
    __asm__ __volatile__("1: ll %0, %2\n\tand %1, %0, %3\n\tsc %1, %2\n\tbeqz %1, 1b"
                         : "=&r"(old), "=&r"(tmp), "+m"(*word) : "r"(~mask) : "memory");
  else
    __asm__ __volatile__("1: ll %0, %2\n\txor %1, %0, %3\n\tsc %1, %2\n\tbeqz %1, 1b"
                         : "=&r"(old), "=&r"(tmp), "+m"(*word) : "r"(mask) : "memory");
  return old;
#endif
}

inline void set_bit(unsigned long nr, volatile u32* addr) {
  if (cpu_has_llsc()) llsc_bit_update<bit_op::set>(bit_word(nr, addr), bit_mask(nr));
  else __mips_set_bit(nr, addr);
}

inline void clear_bit(unsigned long nr, volatile u32* addr) {
  if (cpu_has_llsc()) llsc_bit_update<bit_op::clear>(bit_word(nr, addr), bit_mask(nr));
  else __mips_clear_bit(nr, addr);
}

inline void change_bit(unsigned long nr, volatile u32* addr) {
  if (cpu_has_llsc()) llsc_bit_update<bit_op::change>(bit_word(nr, addr), bit_mask(nr));
  else __mips_change_bit(nr, addr);
}

inline int test_and_set_bit(unsigned long nr, volatile u32* addr) {
  if (!cpu_has_llsc()) return __mips_test_and_set_bit(nr, addr);
  return (llsc_bit_update<bit_op::set>(bit_word(nr, addr), bit_mask(nr)) & bit_mask(nr)) != 0;
}

inline int test_and_set_bit_lock(unsigned long nr, volatile u32* addr) {
  if (!cpu_has_llsc()) return __mips_test_and_set_bit_lock(nr, addr);
  return (llsc_bit_update<bit_op::set>(bit_word(nr, addr), bit_mask(nr)) & bit_mask(nr)) != 0;
}

inline int test_and_clear_bit(unsigned long nr, volatile u32* addr) {
  if (!cpu_has_llsc()) return __mips_test_and_clear_bit(nr, addr);
  return (llsc_bit_update<bit_op::clear>(bit_word(nr, addr), bit_mask(nr)) & bit_mask(nr)) != 0;
}

inline int test_and_change_bit(unsigned long nr, volatile u32* addr) {
  if (!cpu_has_llsc()) return __mips_test_and_change_bit(nr, addr);
  return (llsc_bit_update<bit_op::change>(bit_word(nr, addr), bit_mask(nr)) & bit_mask(nr)) != 0;
}

}  // namespace zelvo
