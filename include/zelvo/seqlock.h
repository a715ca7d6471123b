// Sequence counters: a writer makes the count odd while it changes the data
// it guards; a reader that saw the count change (or odd) reads again.
#pragma once

#include <zelvo/seam_checkpoint.h>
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
  // The writer may be the other CPU, which runs only at check points.
  while ((seq = __atomic_load_n(&s->sequence, __ATOMIC_RELAXED)) & 1) checkpoint();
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

namespace zelvo {

// A sequence count with a spinlock that serialises its writers. Readers use
// the count alone and never block a writer.
struct seqlock_t {
  seqcount_t seqcount;
  spinlock lock;
};

inline void seqlock_init(seqlock_t* sl) {
  seqcount_init(&sl->seqcount);
  spin_lock_init(&sl->lock);
}
inline u32 read_seqbegin(const seqlock_t* sl) { return read_seqcount_begin(&sl->seqcount); }
inline bool read_seqretry(const seqlock_t* sl, u32 start) { return read_seqcount_retry(&sl->seqcount, start); }

inline void write_seqlock(seqlock_t* sl) {
  spin_lock(&sl->lock);
  write_seqcount_begin(&sl->seqcount);
}
inline void write_sequnlock(seqlock_t* sl) {
  write_seqcount_end(&sl->seqcount);
  spin_unlock(&sl->lock);
}
inline u32 write_seqlock_irqsave(seqlock_t* sl) {
  u32 flags = spin_lock_irqsave(&sl->lock);
  write_seqcount_begin(&sl->seqcount);
  return flags;
}
inline void write_sequnlock_irqrestore(seqlock_t* sl, u32 flags) {
  write_seqcount_end(&sl->seqcount);
  spin_unlock_irqrestore(&sl->lock, flags);
}

}  // namespace zelvo
