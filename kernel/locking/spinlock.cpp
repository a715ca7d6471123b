// The lock-taking entry points of spinlocks and reader-writer locks.
//
// All of them live in the lock text, so that the scheduler's wait-channel
// lookup can skip them; the waiting loops sit after the entry points, out of
// the uncontended path.
#include <zelvo/bottom_half.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/spinlock.h>

#define __lockfunc __attribute__((section("lock_text"), noinline))
#define __lockwait __attribute__((section("lock_text"), noinline, cold))

extern "C" char __start_lock_text[] __attribute__((weak));
extern "C" char __stop_lock_text[] __attribute__((weak));

namespace zelvo {

namespace {

// Busy count-down of about 32 steps per CPU ahead of the caller. Passes one
// check point per period, so that the holder can run on the other CPU.
inline void ticket_delay(u32 distance) {
  for (u32 n = (distance & 0x1fff) * 32; n; --n) barrier();
  checkpoint();
}

// Waits until the served half reaches ticket, reading it once per period.
__lockwait void ticket_wait(spinlock* lock, u16 ticket, u16 served) {
  u16 distance = static_cast<u16>(ticket - served);
  for (;;) {
    ticket_delay(distance);
    served = __atomic_load_n(&lock->h.serving_now, __ATOMIC_ACQUIRE);
    if (served == ticket) return;
    distance = static_cast<u16>(ticket - served - 1);
  }
}

__lockwait void read_wait(rwlock* lock) {
  while (static_cast<s32>(__atomic_load_n(&lock->lock, __ATOMIC_RELAXED)) < 0) checkpoint();
}

__lockwait void write_wait(rwlock* lock) {
  while (__atomic_load_n(&lock->lock, __ATOMIC_RELAXED) != 0) checkpoint();
}

inline void ticket_acquire(spinlock* lock) {
  u32 old = __atomic_fetch_add(&lock->slock, 0x10000u, __ATOMIC_ACQUIRE);
  u16 ticket = static_cast<u16>(old >> 16);
  u16 served = static_cast<u16>(old);
  if (likely(served == ticket)) return;
  ticket_wait(lock, ticket, served);
}

inline int ticket_attempt(spinlock* lock) {
  u32 v = __atomic_load_n(&lock->slock, __ATOMIC_RELAXED);
  do {
    if ((v >> 16) != (v & 0xffff)) return 0;
  } while (!__atomic_compare_exchange_n(&lock->slock, &v, v + 0x10000u, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
  return 1;
}

inline void read_acquire(rwlock* lock) {
  u32 v = __atomic_load_n(&lock->lock, __ATOMIC_RELAXED);
  for (;;) {
    if (static_cast<s32>(v) < 0) {
      read_wait(lock);
      v = __atomic_load_n(&lock->lock, __ATOMIC_RELAXED);
      continue;
    }
    if (__atomic_compare_exchange_n(&lock->lock, &v, v + 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
  }
}

inline int read_attempt(rwlock* lock) {
  u32 v = __atomic_load_n(&lock->lock, __ATOMIC_RELAXED);
  do {
    if (static_cast<s32>(v) < 0) return 0;
  } while (!__atomic_compare_exchange_n(&lock->lock, &v, v + 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
  return 1;
}

inline void write_acquire(rwlock* lock) {
  u32 v = 0;
  while (!__atomic_compare_exchange_n(&lock->lock, &v, RW_WRITER, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    if (v != 0) write_wait(lock);
    v = 0;
  }
}

inline int write_attempt(rwlock* lock) {
  u32 v = __atomic_load_n(&lock->lock, __ATOMIC_RELAXED);
  do {
    if (v != 0) return 0;
  } while (!__atomic_compare_exchange_n(&lock->lock, &v, RW_WRITER, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
  return 1;
}

// The ticket release of the out-of-line unlocks. On an x86-64 host one
// locked exchange gives it both of its barriers: the store already comes
// after every earlier access there (stores are not passed), and the
// exchange is a full barrier for the later ones, at the price of one fence
// instead of two.
inline void ticket_release(spinlock* lock) {
#if !defined(ZELVO_TARGET) && defined(__x86_64__)
  u16 next = static_cast<u16>(__atomic_load_n(&lock->h.serving_now, __ATOMIC_RELAXED) + 1);
  __atomic_exchange_n(&lock->h.serving_now, next, __ATOMIC_SEQ_CST);
#else
  arch_spin_unlock(lock);
#endif
}

}  // namespace

namespace {

// The forms that also turn softirqs or interrupts off, the same for each kind
// of lock: Acquire takes it, Release lets it go. caller is the entry point's
// return address, for the softirq bookkeeping.
template <typename Lock, void (*Acquire)(Lock*)> inline void acquire_bh(Lock* lock) {
  local_bh_disable();
  Acquire(lock);
}

template <typename Lock, void (*Release)(Lock*)> inline void release_bh(Lock* lock, uintptr_t caller) {
  Release(lock);
  local_bh_enable_ip(caller);
}

template <typename Lock, void (*Acquire)(Lock*)> inline u32 acquire_irqsave(Lock* lock) {
  u32 flags = arch_local_irq_save();
  Acquire(lock);
  return flags;
}

template <typename Lock, void (*Acquire)(Lock*)> inline void acquire_irq(Lock* lock) {
  arch_local_irq_disable();
  Acquire(lock);
}

template <typename Lock, void (*Release)(Lock*)> inline void release_irqrestore(Lock* lock, u32 flags) {
  Release(lock);
  arch_local_irq_restore(flags);
}

}  // namespace

#define CALLER_ADDR reinterpret_cast<uintptr_t>(__builtin_return_address(0))

__lockfunc void _raw_spin_lock(spinlock* lock) { ticket_acquire(lock); }
__lockfunc int _raw_spin_trylock(spinlock* lock) { return ticket_attempt(lock); }
__lockfunc void _raw_spin_lock_bh(spinlock* lock) { acquire_bh<spinlock, ticket_acquire>(lock); }
__lockfunc void _raw_spin_unlock_bh(spinlock* lock) { release_bh<spinlock, ticket_release>(lock, CALLER_ADDR); }
__lockfunc u32 _raw_spin_lock_irqsave(spinlock* lock) { return acquire_irqsave<spinlock, ticket_acquire>(lock); }
__lockfunc void _raw_spin_lock_irq(spinlock* lock) { acquire_irq<spinlock, ticket_acquire>(lock); }
__lockfunc void _raw_spin_unlock_irqrestore(spinlock* lock, u32 flags) {
  release_irqrestore<spinlock, ticket_release>(lock, flags);
}

__lockfunc int _raw_spin_trylock_bh(spinlock* lock) {
  local_bh_disable();
  if (ticket_attempt(lock)) return 1;
  local_bh_enable_ip(CALLER_ADDR);
  return 0;
}

__lockfunc void _raw_read_lock(rwlock* lock) { read_acquire(lock); }
__lockfunc int _raw_read_trylock(rwlock* lock) { return read_attempt(lock); }
__lockfunc void _raw_read_lock_bh(rwlock* lock) { acquire_bh<rwlock, read_acquire>(lock); }
__lockfunc void _raw_read_unlock_bh(rwlock* lock) { release_bh<rwlock, arch_read_unlock>(lock, CALLER_ADDR); }
__lockfunc u32 _raw_read_lock_irqsave(rwlock* lock) { return acquire_irqsave<rwlock, read_acquire>(lock); }
__lockfunc void _raw_read_lock_irq(rwlock* lock) { acquire_irq<rwlock, read_acquire>(lock); }
__lockfunc void _raw_read_unlock_irqrestore(rwlock* lock, u32 flags) {
  release_irqrestore<rwlock, arch_read_unlock>(lock, flags);
}

__lockfunc void _raw_write_lock(rwlock* lock) { write_acquire(lock); }
__lockfunc int _raw_write_trylock(rwlock* lock) { return write_attempt(lock); }
__lockfunc void _raw_write_lock_bh(rwlock* lock) { acquire_bh<rwlock, write_acquire>(lock); }
__lockfunc void _raw_write_unlock_bh(rwlock* lock) { release_bh<rwlock, arch_write_unlock>(lock, CALLER_ADDR); }
__lockfunc u32 _raw_write_lock_irqsave(rwlock* lock) { return acquire_irqsave<rwlock, write_acquire>(lock); }
__lockfunc void _raw_write_lock_irq(rwlock* lock) { acquire_irq<rwlock, write_acquire>(lock); }
__lockfunc void _raw_write_unlock_irqrestore(rwlock* lock, u32 flags) {
  release_irqrestore<rwlock, arch_write_unlock>(lock, flags);
}

bool in_lock_functions(uintptr_t address) {
  return address >= reinterpret_cast<uintptr_t>(__start_lock_text) &&
         address < reinterpret_cast<uintptr_t>(__stop_lock_text);
}

}  // namespace zelvo
