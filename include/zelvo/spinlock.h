// Ticket spinlocks: the lock word holds the next ticket in its high half and
// the ticket being served in its low half. A locker takes a ticket by adding
// 0x10000 and waits until the served half reaches it; unlocking serves the
// next ticket. Grants follow ticket order.
//
// This is the plain form of the lock, without the proportional back-off of
// the full lock code: taking, releasing, and the forms that also save and
// restore the local interrupt state.
#pragma once

#include <zelvo/compiler.h>
#include <zelvo/types.h>
#include <asm/irqflags.h>
#ifdef ZELVO_HOSTED
#include <zelvo/seam.h>
#endif

namespace zelvo {

struct spinlock_t {
  u32 lock;  // bits 31-16 next ticket, bits 15-0 ticket now served
};

// The served half is the word's low half: its first two bytes (little-endian).
typedef u16 __attribute__((may_alias)) spin_half;

inline u16 spin_served(const spinlock_t* l) {
  return __atomic_load_n(reinterpret_cast<const volatile spin_half*>(&l->lock), __ATOMIC_ACQUIRE);
}

inline void _raw_spin_lock(spinlock_t* l) {
  u32 old = __atomic_fetch_add(&l->lock, 0x10000u, __ATOMIC_ACQUIRE);
  u16 ticket = static_cast<u16>(old >> 16);
  if (static_cast<u16>(old) == ticket) return;
  while (spin_served(l) != ticket) {
#ifdef ZELVO_HOSTED
    zs_checkpoint();  // the holder may be the other CPU: let it run
#endif
  }
}

inline void _raw_spin_unlock(spinlock_t* l) {
  auto* served = reinterpret_cast<volatile spin_half*>(&l->lock);
  u16 next = static_cast<u16>(*served + 1);
  __atomic_store_n(served, next, __ATOMIC_SEQ_CST);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

inline bool spin_is_locked(const spinlock_t* l) {
  u32 v = __atomic_load_n(&l->lock, __ATOMIC_RELAXED);
  return (v >> 16) != (v & 0xffff);
}

inline unsigned long _raw_spin_lock_irqsave(spinlock_t* l) {
  unsigned long flags = arch_local_irq_save();
  _raw_spin_lock(l);
  return flags;
}

inline void _raw_spin_unlock_irqrestore(spinlock_t* l, unsigned long flags) {
  _raw_spin_unlock(l);
  arch_local_irq_restore(flags);
}

}  // namespace zelvo
