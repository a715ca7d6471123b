// 32-bit atomic integers and word exchanges.
//
// With ll/sc on CPU 0 each operation is a load-linked/store-conditional loop,
// atomic across CPUs; without it, a read-modify-write with local interrupts
// disabled. Only the operations in use so far are here.
#pragma once

#include <zelvo/types.h>
#include <asm/cpu-info.h>
#include <asm/irqflags.h>

namespace zelvo {

struct atomic_t {
  int counter;
};

// The read-modify-write of the forms without ll/sc, run with interrupts
// off. On the board that makes it atomic (a processor without ll/sc has no
// second CPU); the hosted build may run kernel code on both simulated CPUs
// at once whatever the probed options say, so there the word changes in
// one host atomic step.
inline u32 irqoff_exchange(volatile u32* m, u32 v) {
#ifdef ZELVO_HOSTED
  return __atomic_exchange_n(const_cast<u32*>(m), v, __ATOMIC_SEQ_CST);
#else
  u32 old = *m;
  *m = v;
  return old;
#endif
}

inline u32 irqoff_cmpxchg(volatile u32* m, u32 o, u32 n) {
#ifdef ZELVO_HOSTED
  __atomic_compare_exchange_n(const_cast<u32*>(m), &o, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return o;
#else
  u32 old = *m;
  if (old == o) *m = n;
  return old;
#endif
}

inline u32 irqoff_add(volatile u32* m, u32 i) {
#ifdef ZELVO_HOSTED
  return __atomic_add_fetch(const_cast<u32*>(m), i, __ATOMIC_SEQ_CST);
#else
  u32 v = *m + i;
  *m = v;
  return v;
#endif
}

// Stores v and returns the previous value of the word.
inline u32 __xchg_u32(volatile u32* m, u32 v) {
  if (!cpu_has_llsc()) {
    u32 flags = arch_local_irq_save();
    u32 old = irqoff_exchange(m, v);
    arch_local_irq_restore(flags);
    return old;
  }
#ifdef ZELVO_HOSTED
  return __atomic_exchange_n(const_cast<u32*>(m), v, __ATOMIC_SEQ_CST);
#else
  u32 old, tmp;
  __asm__ __volatile__("1: ll %0, %2\n\tmove %1, %3\n\tsc %1, %2\n\tbeqz %1, 1b\n\tsync"
                       : "=&r"(old), "=&r"(tmp), "+m"(*m) : "r"(v) : "memory");
  return old;
#endif
}

// Stores n when the word holds o; returns the value found.
inline u32 __cmpxchg_u32(volatile u32* m, u32 o, u32 n) {
  if (!cpu_has_llsc()) {
    u32 flags = arch_local_irq_save();
    u32 old = irqoff_cmpxchg(m, o, n);
    arch_local_irq_restore(flags);
    return old;
  }
#ifdef ZELVO_HOSTED
  __atomic_compare_exchange_n(const_cast<u32*>(m), &o, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return o;
#else
  u32 old, tmp;
  __asm__ __volatile__(
      "1: ll %0, %2\n\tbne %0, %3, 2f\n\tmove %1, %4\n\tsc %1, %2\n\tbeqz %1, 1b\n2:\tsync"
      : "=&r"(old), "=&r"(tmp), "+m"(*m) : "r"(o), "r"(n) : "memory");
  return old;
#endif
}

// Adds i and returns the new value.
inline int __add_return_u32(volatile u32* m, u32 i) {
  if (!cpu_has_llsc()) {
    u32 flags = arch_local_irq_save();
    u32 v = irqoff_add(m, i);
    arch_local_irq_restore(flags);
    return static_cast<int>(v);
  }
#ifdef ZELVO_HOSTED
  return static_cast<int>(__atomic_add_fetch(const_cast<u32*>(m), i, __ATOMIC_SEQ_CST));
#else
  u32 v, tmp;
  __asm__ __volatile__("1: ll %1, %2\n\taddu %0, %1, %3\n\tmove %1, %0\n\tsc %1, %2\n\tbeqz %1, 1b\n\tsync"
                       : "=&r"(v), "=&r"(tmp), "+m"(*m) : "r"(i) : "memory");
  return static_cast<int>(v);
#endif
}

inline volatile u32* atomic_word(atomic_t* v) { return reinterpret_cast<volatile u32*>(&v->counter); }

inline int atomic_read(const atomic_t* v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); }
inline void atomic_set(atomic_t* v, int i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); }

inline int atomic_cmpxchg(atomic_t* v, int o, int n) {
  return static_cast<int>(__cmpxchg_u32(atomic_word(v), static_cast<u32>(o), static_cast<u32>(n)));
}

inline int atomic_xchg(atomic_t* v, int n) { return static_cast<int>(__xchg_u32(atomic_word(v), static_cast<u32>(n))); }

inline int atomic_add_return(int i, atomic_t* v) { return __add_return_u32(atomic_word(v), static_cast<u32>(i)); }
inline int atomic_dec_return(atomic_t* v) { return atomic_add_return(-1, v); }
inline void atomic_inc(atomic_t* v) { atomic_add_return(1, v); }
inline void atomic_add(int i, atomic_t* v) { atomic_add_return(i, v); }
inline void atomic_sub(int i, atomic_t* v) { atomic_add_return(-i, v); }

}  // namespace zelvo
