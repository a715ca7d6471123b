// Sequence counters: a writer makes the count odd while it changes the data
// it guards; a reader that saw the count change (or odd) reads again.
#pragma once

#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct seqcount_t {
  u32 sequence;
};

inline void seqcount_init(seqcount_t* s) { s->sequence = 0; }

// Waits until no write is in progress; the value to pass to the retry check.
inline u32 read_seqcount_begin(const seqcount_t* s) {
  u32 seq;
  while ((seq = __atomic_load_n(&s->sequence, __ATOMIC_RELAXED)) & 1) {
  }
  smp_mb();
  return seq;
}

// Whether the data read since read_seqcount_begin may be inconsistent.
inline bool read_seqcount_retry(const seqcount_t* s, u32 start) {
  smp_mb();
  return __atomic_load_n(&s->sequence, __ATOMIC_RELAXED) != start;
}

inline void write_seqcount_begin(seqcount_t* s) {
  __atomic_store_n(&s->sequence, s->sequence + 1, __ATOMIC_RELAXED);
  smp_mb();
}

inline void write_seqcount_end(seqcount_t* s) {
  smp_mb();
  __atomic_store_n(&s->sequence, s->sequence + 1, __ATOMIC_RELAXED);
}

}  // namespace zelvo
