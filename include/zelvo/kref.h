// Embedded reference counts: the last put runs the owner's release.
#pragma once

#include <asm/atomic.h>
#include <zelvo/bug.h>

namespace zelvo {

struct kref {
  atomic_t refcount;
};

inline void kref_init(kref* k) { atomic_set(&k->refcount, 1); }

// Taking a reference on an object whose count already fell to zero is a bug
// in the caller: warned about, and the count goes on.
inline void kref_get(kref* k) { WARN_ON(atomic_add_return(1, &k->refcount) < 2); }

// Drops a reference; at zero runs release and returns 1, else 0.
inline int kref_put(kref* k, void (*release)(kref* k)) {
  if (atomic_dec_return(&k->refcount) != 0) return 0;
  release(k);
  return 1;
}

}  // namespace zelvo
