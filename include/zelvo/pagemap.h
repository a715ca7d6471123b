// The page lock: a bit of the page flags that serialises a page's state
// changes (entering or leaving a cache, list or mapping) between tasks.
// Waiters sleep on the page's hashed wait queue in its zone.
#pragma once

#include <zelvo/mm.h>

namespace zelvo {

struct waitqueue_head;

inline bool PageLocked(const page* pg) { return test_page_flag(pg, PG_locked); }

// Takes the lock without waiting: true when it was free.
inline bool trylock_page(page* pg) {
  return !(__atomic_fetch_or(&pg->flags, 1u << PG_locked, __ATOMIC_ACQUIRE) & (1u << PG_locked));
}

// The wait queue of a page's bits.
waitqueue_head* page_waitqueue(page* pg);
// Waits (uninterruptibly) until the lock is free and takes it.
void __lock_page(page* pg);
// The same in the killable state: 0, or -EINTR when a fatal signal ended
// the wait.
int __lock_page_killable(page* pg);
inline void lock_page(page* pg) {
  if (!trylock_page(pg)) __lock_page(pg);
}
inline int lock_page_killable(page* pg) { return trylock_page(pg) ? 0 : __lock_page_killable(pg); }
// Releases the lock and wakes a waiter.
void unlock_page(page* pg);

// Waits until bit of the page's flags is clear.
void wait_on_page_bit(page* pg, int bit);
int wait_on_page_bit_killable(page* pg, int bit);
inline void wait_on_page_locked(page* pg) {
  if (PageLocked(pg)) wait_on_page_bit(pg, PG_locked);
}

}  // namespace zelvo
