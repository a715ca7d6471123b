// 64-bit atomics under hashed spinlocks.
#include <zelvo/atomic64.h>
#include <zelvo/compiler.h>
#include <zelvo/spinlock.h>

namespace zelvo {

namespace {

// One lock per 32-byte cache line, so that unrelated counters hashed to
// different locks never contend on one line.
union atomic64_lock_slot {
  spinlock lock;
  u8 line[32];
};

constexpr unsigned kLocks = 16;
__aligned(32) atomic64_lock_slot atomic64_lock[kLocks];

spinlock* lock_for(const atomic64_t* v) { return &atomic64_lock[atomic64_lock_index(v)].lock; }

// Runs op on the counter's value under its lock; op returns the new value.
template <typename Op> s64 locked_update(atomic64_t* v, Op op) {
  spinlock* lock = lock_for(v);
  u32 flags = _raw_spin_lock_irqsave(lock);
  s64 result = op(v->counter);
  _raw_spin_unlock_irqrestore(lock, flags);
  return result;
}

s64 wrapping_add(s64 a, s64 b) { return static_cast<s64>(static_cast<u64>(a) + static_cast<u64>(b)); }
s64 wrapping_sub(s64 a, s64 b) { return static_cast<s64>(static_cast<u64>(a) - static_cast<u64>(b)); }

}  // namespace

unsigned atomic64_lock_index(const atomic64_t* v) {
  u32 a = static_cast<u32>(reinterpret_cast<uintptr_t>(v));
  return ((a >> 5) ^ (a >> 13) ^ (a >> 21)) & (kLocks - 1);
}

s64 atomic64_read(const atomic64_t* v) {
  return locked_update(const_cast<atomic64_t*>(v), [](s64& c) { return c; });
}

void atomic64_set(atomic64_t* v, s64 i) {
  locked_update(v, [i](s64& c) { return c = i; });
}

s64 atomic64_add_return(s64 a, atomic64_t* v) {
  return locked_update(v, [a](s64& c) { return c = wrapping_add(c, a); });
}

s64 atomic64_sub_return(s64 a, atomic64_t* v) {
  return locked_update(v, [a](s64& c) { return c = wrapping_sub(c, a); });
}

void atomic64_add(s64 a, atomic64_t* v) { atomic64_add_return(a, v); }
void atomic64_sub(s64 a, atomic64_t* v) { atomic64_sub_return(a, v); }

s64 atomic64_dec_if_positive(atomic64_t* v) {
  return locked_update(v, [](s64& c) {
    s64 dec = wrapping_sub(c, 1);
    if (dec >= 0) c = dec;
    return dec;
  });
}

s64 atomic64_cmpxchg(atomic64_t* v, s64 o, s64 n) {
  return locked_update(v, [o, n](s64& c) {
    s64 found = c;
    if (found == o) c = n;
    return found;
  });
}

s64 atomic64_xchg(atomic64_t* v, s64 n) {
  return locked_update(v, [n](s64& c) {
    s64 found = c;
    c = n;
    return found;
  });
}

int atomic64_add_unless(atomic64_t* v, s64 a, s64 u) {
  return static_cast<int>(locked_update(v, [a, u](s64& c) -> s64 {
    if (c == u) return 0;
    c = wrapping_add(c, a);
    return 1;
  }));
}

}  // namespace zelvo
