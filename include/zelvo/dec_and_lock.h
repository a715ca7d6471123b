// Dropping a reference that, at zero, must be dropped under a lock.
#pragma once

#include <zelvo/spinlock.h>
#include <asm/atomic.h>

namespace zelvo {

// Decrements count. Returns 1 with lock held when it reached zero; else 0
// without the lock. The lock is taken only when the count may reach zero.
int _atomic_dec_and_lock(atomic_t* count, spinlock* lock);

}  // namespace zelvo
