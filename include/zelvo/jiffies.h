// The tick counter and the conversions between jiffies and other units.
// One jiffy is one millisecond.
#pragma once

#include <zelvo/seqlock.h>
#include <zelvo/types.h>

namespace zelvo {

inline constexpr u32 HZ = 1000;
inline constexpr u32 USER_HZ = 100;
// The counter starts 300 seconds before its 32-bit wrap, so that code
// which compares jiffies without wrap-safe arithmetic fails early.
inline constexpr u32 INITIAL_JIFFIES = 0xfffb6c20;
// The largest relative value the conversions produce.
inline constexpr u32 MAX_JIFFY_OFFSET = 0x3ffffffe;

// The 64-bit tick count, advanced by the tick under jiffies_lock. The board
// has no 64-bit store, so the count is kept as two words, each stored and
// loaded whole: a lockless reader of the low word never sees half a store,
// and get_jiffies_64 pairs the words under the lock's sequence count.
struct alignas(8) jiffies_64_t {
  u32 word[2];  // low word first: the board is little-endian in both builds

  constexpr explicit jiffies_64_t(u64 v) : word{static_cast<u32>(v), static_cast<u32>(v >> 32)} {}
  jiffies_64_t(const jiffies_64_t&) = delete;
  // Both words as they are now: for the tick itself (holding jiffies_lock)
  // and for tests that set the count; everyone else calls get_jiffies_64.
  operator u64() const {
    return u64{__atomic_load_n(&word[1], __ATOMIC_RELAXED)} << 32 | __atomic_load_n(&word[0], __ATOMIC_RELAXED);
  }
  jiffies_64_t& operator=(u64 v) {
    __atomic_store_n(&word[0], static_cast<u32>(v), __ATOMIC_RELAXED);
    __atomic_store_n(&word[1], static_cast<u32>(v >> 32), __ATOMIC_RELAXED);
    return *this;
  }
};
extern jiffies_64_t jiffies_64;

// Its low word, read (and, by tests, set) in one access without a lock.
// Compare values wrap-safe. Not copyable: `auto t = jiffies` would keep
// reading the live count instead of taking a value.
struct jiffies_t {
  jiffies_t() = default;
  jiffies_t(const jiffies_t&) = delete;
  operator u32() const { return __atomic_load_n(&jiffies_64.word[0], __ATOMIC_RELAXED); }
  const jiffies_t& operator=(u32 v) const {
    __atomic_store_n(&jiffies_64.word[0], v, __ATOMIC_RELAXED);
    return *this;
  }
};
inline constexpr jiffies_t jiffies{};

// Guards jiffies_64 (and the tick's next-period time) for writers.
extern seqlock_t jiffies_lock;

// The 64-bit count read consistently; not for the writer itself.
u64 get_jiffies_64();

// a is after b when the signed difference b - a is negative.
inline bool time_after(u32 a, u32 b) { return static_cast<s32>(b - a) < 0; }
inline bool time_before(u32 a, u32 b) { return time_after(b, a); }
inline bool time_after_eq(u32 a, u32 b) { return static_cast<s32>(a - b) >= 0; }
inline bool time_before_eq(u32 a, u32 b) { return time_after_eq(b, a); }

inline u32 jiffies_to_msecs(u32 j) { return j; }
inline u32 jiffies_to_usecs(u32 j) { return j * 1000; }
// MAX_JIFFY_OFFSET for counts that are negative as signed numbers.
inline u32 msecs_to_jiffies(u32 m) { return static_cast<s32>(m) < 0 ? MAX_JIFFY_OFFSET : m; }
inline u32 usecs_to_jiffies(u32 u) { return u > 0xfffff830u ? MAX_JIFFY_OFFSET : (u + 999) / 1000; }

// jiffies to clock_t (USER_HZ ticks) and back.
u32 jiffies_to_clock_t(u32 j);
u64 jiffies_64_to_clock_t(u64 j);
u32 clock_t_to_jiffies(u32 x);
u64 nsec_to_clock_t(u64 ns);
u64 nsecs_to_jiffies64(u64 ns);
u32 nsecs_to_jiffies(u64 ns);

}  // namespace zelvo
