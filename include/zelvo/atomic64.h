// 64-bit counters that are atomic although the processor has no 64-bit
// atomic instructions: every operation runs under one of 16 hashed spinlocks
// with local interrupts disabled. Safe against both CPUs and interrupt
// handlers; not lock-free, and not to be called with the counter's lock held.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct atomic64_t {
  s64 counter;  // low word first
};

s64 atomic64_read(const atomic64_t* v);
void atomic64_set(atomic64_t* v, s64 i);
void atomic64_add(s64 a, atomic64_t* v);
void atomic64_sub(s64 a, atomic64_t* v);
s64 atomic64_add_return(s64 a, atomic64_t* v);
s64 atomic64_sub_return(s64 a, atomic64_t* v);
// value - 1; the counter is decremented only when that is not negative.
s64 atomic64_dec_if_positive(atomic64_t* v);
// The value found; n is stored only when it equals o.
s64 atomic64_cmpxchg(atomic64_t* v, s64 o, s64 n);
s64 atomic64_xchg(atomic64_t* v, s64 n);
// Adds a unless the value is u: 1 when it added, 0 when not.
int atomic64_add_unless(atomic64_t* v, s64 a, s64 u);

// Which of the 16 locks guards the counter at v: counters in one 32-byte
// line share one.
unsigned atomic64_lock_index(const atomic64_t* v);

}  // namespace zelvo
