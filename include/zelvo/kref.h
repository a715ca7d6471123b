// Reference counts whose last drop runs a release function.
#pragma once

#include <asm/atomic.h>
#include <zelvo/bug.h>

namespace zelvo {

struct kref {
  atomic_t refcount;
};

inline void kref_init(kref* k) { atomic_set(&k->refcount, 1); }

// Taking a reference on a count of zero revives a dying object: warn, and
// count it all the same.
inline void kref_get(kref* k) {
  WARN_ON(atomic_read(&k->refcount) == 0);
  atomic_inc(&k->refcount);
}

// Takes a reference unless the count already reached zero; false then.
inline bool kref_get_unless_zero(kref* k) {
  int c = atomic_read(&k->refcount);
  while (c != 0) {
    int found = atomic_cmpxchg(&k->refcount, c, c + 1);
    if (found == c) return true;
    c = found;
  }
  return false;
}

// Drops a reference; the last one calls release. Returns 1 when it did.
inline int kref_put(kref* k, void (*release)(kref*)) {
  if (atomic_dec_return(&k->refcount) != 0) return 0;
  release(k);
  return 1;
}

}  // namespace zelvo
