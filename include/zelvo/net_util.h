// Small helpers the network code shares: bottom-half locks, barriers, a
// scoped spinlock, byte order and module requests by name.
#pragma once

#include <asm/bitops.h>
#include <zelvo/kmod.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>

namespace zelvo {

inline void spin_lock_bh(spinlock* lock) { _raw_spin_lock_bh(lock); }
inline void spin_unlock_bh(spinlock* lock) { _raw_spin_unlock_bh(lock); }
inline void smp_wmb() { smp_mb(); }

// Holds a spinlock for the guard's scope.
class spin_guard {
 public:
  explicit spin_guard(spinlock* lock) : lock_(lock) { spin_lock(lock); }
  ~spin_guard() { spin_unlock(lock_); }
  spin_guard(const spin_guard&) = delete;
  spin_guard& operator=(const spin_guard&) = delete;

 private:
  spinlock* lock_;
};

// Holds a spinlock with bottom halves off for the guard's scope: for locks
// that the receive softirq also takes.
class spin_guard_bh {
 public:
  explicit spin_guard_bh(spinlock* lock) : lock_(lock) { spin_lock_bh(lock); }
  ~spin_guard_bh() { spin_unlock_bh(lock_); }
  spin_guard_bh(const spin_guard_bh&) = delete;
  spin_guard_bh& operator=(const spin_guard_bh&) = delete;

 private:
  spinlock* lock_;
};

// Byte order: both builds are little-endian, the wire is big-endian.
inline constexpr u16 cpu_to_be16(u16 v) { return static_cast<u16>((v >> 8) | (v << 8)); }
inline constexpr u16 be16_to_cpu(u16 v) { return cpu_to_be16(v); }
inline constexpr u32 cpu_to_be32(u32 v) { return __builtin_bswap32(v); }
inline constexpr u32 be32_to_cpu(u32 v) { return __builtin_bswap32(v); }

#define request_module(...) ::zelvo::__request_module(true, __VA_ARGS__)

// Non-zero when a network warning may be printed now: at most
// net_ratelimit_state's burst in each of its intervals, all network
// warnings together.
struct ratelimit_state;
extern ratelimit_state net_ratelimit_state;
int net_ratelimit();
// net.core.warnings: non-zero lets the network code print its warnings.
extern int net_msg_warn;

}  // namespace zelvo
