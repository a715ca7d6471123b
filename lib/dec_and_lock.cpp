#include <zelvo/dec_and_lock.h>

namespace zelvo {

int _atomic_dec_and_lock(atomic_t* count, spinlock* lock) {
  // Fast path: a count above 1 drops without the lock, so the count never
  // reaches zero outside it.
  int c = atomic_read(count);
  while (c != 1) {
    int found = atomic_cmpxchg(count, c, c - 1);
    if (found == c) return 0;
    c = found;
  }

  _raw_spin_lock(lock);
  if (atomic_dec_return(count) == 0) return 1;
  spin_unlock(lock);
  return 0;
}

}  // namespace zelvo
