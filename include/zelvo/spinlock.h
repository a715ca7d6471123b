// Busy-waiting locks: the ticket spinlock, the reader-writer lock and the
// local-global lock. Taking a lock is an out-of-line entry point (kept in
// the lock text); releasing one is a few inline instructions.
#pragma once

#include <asm/irqflags.h>
#include <zelvo/compiler.h>
#include <zelvo/types.h>

namespace zelvo {

// One 32-bit word: the low half is the ticket now served, the high half the
// next ticket to hand out. Free when both halves are equal; 0 when fresh.
union spinlock {
  u32 slock;
  struct {
    u16 serving_now;
    u16 ticket;
  } h;
};
static_assert(sizeof(spinlock) == 4);

// One 32-bit word: bit 31 alone while a writer holds it, else the number of
// readers. 0 when free.
struct rwlock {
  u32 lock;
};
static_assert(sizeof(rwlock) == 4);

inline constexpr u32 RW_WRITER = 0x80000000u;

// Full memory barrier: SYNC on the board.
inline void smp_mb() {
#ifdef ZELVO_TARGET
  __asm__ __volatile__("sync" ::: "memory");
#else
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

// Full barrier right after an atomic read-modify-write, so that the store
// it made is seen before any later load (an unlock that then looks for
// waiters). On x86-64 a locked instruction is a full barrier already and a
// fence after it only stalls; the board needs its SYNC.
inline void smp_mb__after_atomic() {
#if defined(ZELVO_TARGET)
  __asm__ __volatile__("sync" ::: "memory");
#elif defined(__x86_64__)
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
#else
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

void _raw_spin_lock(spinlock* lock);
int _raw_spin_trylock(spinlock* lock);
void _raw_spin_lock_bh(spinlock* lock);
int _raw_spin_trylock_bh(spinlock* lock);
void _raw_spin_unlock_bh(spinlock* lock);
u32 _raw_spin_lock_irqsave(spinlock* lock);
void _raw_spin_lock_irq(spinlock* lock);
void _raw_spin_unlock_irqrestore(spinlock* lock, u32 flags);

void _raw_read_lock(rwlock* lock);
int _raw_read_trylock(rwlock* lock);
void _raw_read_lock_bh(rwlock* lock);
void _raw_read_unlock_bh(rwlock* lock);
u32 _raw_read_lock_irqsave(rwlock* lock);
void _raw_read_lock_irq(rwlock* lock);
void _raw_read_unlock_irqrestore(rwlock* lock, u32 flags);

void _raw_write_lock(rwlock* lock);
int _raw_write_trylock(rwlock* lock);
void _raw_write_lock_bh(rwlock* lock);
void _raw_write_unlock_bh(rwlock* lock);
u32 _raw_write_lock_irqsave(rwlock* lock);
void _raw_write_lock_irq(rwlock* lock);
void _raw_write_unlock_irqrestore(rwlock* lock, u32 flags);

// Whether an address lies in the lock text (the entry points and their
// waiting loops).
bool in_lock_functions(uintptr_t address);

// ---- Inline releases -------------------------------------------------------

// Ticket release: only the holder writes the served half. Takings are
// acquires and releases are releases as well as passing the barriers, so
// that the ordering they give is stated in the accesses themselves (which
// is what the thread sanitizer follows; it does not follow lone fences).
inline void arch_spin_unlock(spinlock* lock) {
  u16 next = static_cast<u16>(__atomic_load_n(&lock->h.serving_now, __ATOMIC_RELAXED) + 1);
  smp_mb();
  __atomic_store_n(&lock->h.serving_now, next, __ATOMIC_RELEASE);
  smp_mb();
}

inline void arch_read_unlock(rwlock* lock) { __atomic_fetch_sub(&lock->lock, 1u, __ATOMIC_RELEASE); }

inline void arch_write_unlock(rwlock* lock) {
  smp_mb();
  __atomic_store_n(&lock->lock, 0u, __ATOMIC_RELEASE);
}

inline bool spin_is_locked(spinlock* lock) {
  u32 v = __atomic_load_n(&lock->slock, __ATOMIC_RELAXED);
  return (v & 0xffff) != (v >> 16);
}

inline void spin_lock_init(spinlock* lock) { lock->slock = 0; }
inline void rwlock_init(rwlock* lock) { lock->lock = 0; }

inline void spin_lock(spinlock* lock) { _raw_spin_lock(lock); }
inline int spin_trylock(spinlock* lock) { return _raw_spin_trylock(lock); }
inline void spin_unlock(spinlock* lock) { arch_spin_unlock(lock); }
inline u32 spin_lock_irqsave(spinlock* lock) { return _raw_spin_lock_irqsave(lock); }
inline void spin_unlock_irqrestore(spinlock* lock, u32 flags) { _raw_spin_unlock_irqrestore(lock, flags); }
inline void spin_lock_irq(spinlock* lock) { _raw_spin_lock_irq(lock); }
inline void spin_unlock_irq(spinlock* lock) {
  arch_spin_unlock(lock);
  arch_local_irq_enable();
}

inline void read_lock(rwlock* lock) { _raw_read_lock(lock); }
inline void read_unlock(rwlock* lock) { arch_read_unlock(lock); }
inline void read_unlock_irq(rwlock* lock) {
  arch_read_unlock(lock);
  arch_local_irq_enable();
}
inline void write_lock(rwlock* lock) { _raw_write_lock(lock); }
inline void write_unlock(rwlock* lock) { arch_write_unlock(lock); }
inline void write_unlock_irq(rwlock* lock) {
  arch_write_unlock(lock);
  arch_local_irq_enable();
}

// Holds a spinlock with interrupts disabled for the guard's scope.
class spin_irqsave_guard {
 public:
  explicit spin_irqsave_guard(spinlock* lock) : lock_(lock), flags_(_raw_spin_lock_irqsave(lock)) {}
  ~spin_irqsave_guard() { _raw_spin_unlock_irqrestore(lock_, flags_); }
  spin_irqsave_guard(const spin_irqsave_guard&) = delete;
  spin_irqsave_guard& operator=(const spin_irqsave_guard&) = delete;

 private:
  spinlock* lock_;
  u32 flags_;
};

}  // namespace zelvo
