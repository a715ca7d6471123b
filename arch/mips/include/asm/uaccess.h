// Access to user memory. Kernel code never dereferences a user address:
// every access goes through the calling CPU's translation, so a missing or
// read-only page is served by the TLB handlers and the page-fault path, and
// an access that cannot be served ends in its exception-table fix-up, which
// the routines below turn into -EFAULT or a short count.
//
// User addresses are plain 32-bit values (u32); the single-value accessors
// refuse types wider than 32 bits, long and pointers at compile time, since
// their width differs between the builds (size_t is caught by its width in
// the hosted build; on the board it is the same type as u32).
#pragma once

#include <asm/thread_info.h>
#include <zelvo/errno.h>
#include <zelvo/types.h>
#include <zelvo/utility.h>

namespace zelvo {

// Address limits: user tasks hold USER_DS; kernel contexts hold KERNEL_DS,
// which lets kernel buffers through the same routines.
inline constexpr u32 KERNEL_DS = 0;
inline constexpr u32 USER_DS = 0x80000000u;

inline u32 get_fs() { return current_thread_info()->addr_limit; }
inline void set_fs(u32 limit) { current_thread_info()->addr_limit = limit; }

// Whether [addr, addr + size) may be accessed under the current limit: the
// start and the end must both be clear of the limit's bits, and the range
// may not run over the top of the address space into its bottom. The
// kernel's limit has no bits, so only the second test stops a wrapping
// range of a kernel thread; under the user limit a range from a low address
// with a size of 2 GB or more wraps to an end that is clear of the limit.
inline bool __access_ok(u32 addr, u32 size, u32 limit) {
  return ((addr | (addr + size)) & limit) == 0 && addr + size >= addr;
}
inline bool access_ok(u32 addr, u32 size) { return __access_ok(addr, size, get_fs()); }

// One naturally aligned access of 1, 2 or 4 bytes; 0 or -EFAULT. The value
// is zero-extended on load. No limit check.
int __load_user(u32 addr, u32 width, u32* value);
int __store_user(u32 addr, u32 width, u32 value);

template <typename T> struct user_is_pointer { static constexpr bool value = false; };
template <typename T> struct user_is_pointer<T*> { static constexpr bool value = true; };
template <typename T> constexpr bool user_scalar_v = sizeof(T) <= 4 && !user_is_pointer<T>::value &&
                                                     !is_same_v<T, long> && !is_same_v<T, unsigned long>;

// The value at addr into x (0), or -EFAULT with x zero. An unaligned address
// is read byte by byte.
template <typename T> int __get_user(T& x, u32 addr) {
  static_assert(user_scalar_v<T>, "user values are fixed-width and at most 32 bits");
  u32 v = 0;
  int err;
  if (addr & (sizeof(T) - 1)) {
    err = 0;
    for (u32 i = 0; i < sizeof(T) && !err; ++i) {
      u32 b = 0;
      err = __load_user(addr + i, 1, &b);
      v |= b << (8 * i);
    }
  } else {
    err = __load_user(addr, sizeof(T), &v);
  }
  if (err) v = 0;
  x = static_cast<T>(v);
  return err;
}

template <typename T> int __put_user(T x, u32 addr) {
  static_assert(user_scalar_v<T>, "user values are fixed-width and at most 32 bits");
  u32 v = static_cast<u32>(x);
  if (!(addr & (sizeof(T) - 1))) return __store_user(addr, sizeof(T), v);
  for (u32 i = 0; i < sizeof(T); ++i)
    if (__store_user(addr + i, 1, (v >> (8 * i)) & 0xff)) return -EFAULT;
  return 0;
}

template <typename T> int get_user(T& x, u32 addr) {
  if (!access_ok(addr, sizeof(T))) {
    x = T{};
    return -EFAULT;
  }
  return __get_user(x, addr);
}

template <typename T> int put_user(T x, u32 addr) {
  if (!access_ok(addr, sizeof(T))) return -EFAULT;
  return __put_user(x, addr);
}

// The block moves under the copy routines, one per build: n bytes copied
// or filled with the pattern's byte, either side possibly user memory (no
// limit check). Both stop at the first access that faults and return the
// bytes not moved; the copy tells whether that access was a store.
u32 __user_block_copy(u32 dst, u32 src, u32 n, bool* store_fault);
u32 __user_block_fill(u32 dst, u32 pattern, u32 n);

// Copies n bytes where either side may be user memory (already checked);
// returns the number of bytes not copied. After a failed read from user
// memory the rest of the destination is zeroed; the in-atomic variant leaves
// it as it was.
u32 __copy_user(u32 dst, u32 src, u32 n);
u32 __copy_user_inatomic(u32 dst, u32 src, u32 n);

// Fills n bytes at dst with the pattern's byte; returns the bytes not set.
u32 __bzero(u32 dst, u32 pattern, u32 n);

// Kernel buffers as 32-bit addresses for the copy routines.
u32 __user_copy_kaddr(const void* p);

inline u32 copy_from_user(void* to, u32 from, u32 n) {
  if (!access_ok(from, n)) {
    __bzero(__user_copy_kaddr(to), 0, n);
    return n;
  }
  return __copy_user(__user_copy_kaddr(to), from, n);
}
inline u32 copy_to_user(u32 to, const void* from, u32 n) {
  if (!access_ok(to, n)) return n;
  return __copy_user(to, __user_copy_kaddr(from), n);
}
inline u32 __copy_from_user_inatomic(void* to, u32 from, u32 n) {
  return __copy_user_inatomic(__user_copy_kaddr(to), from, n);
}
inline u32 clear_user(u32 to, u32 n) {
  if (!access_ok(to, n)) return n;
  return __bzero(to, 0, n);
}

// The user string routines: copy up to n bytes of a string (its length, n
// when unterminated, or -EFAULT); the length with the terminator (0 on a
// fault); the same bounded by n.
s32 __strncpy_from_user_asm(char* dst, u32 src, u32 n);
s32 __strncpy_from_user_nocheck_asm(char* dst, u32 src, u32 n);
u32 __strlen_user_asm(u32 s);
u32 __strlen_user_nocheck_asm(u32 s);
u32 __strnlen_user_asm(u32 s, u32 n);
u32 __strnlen_user_nocheck_asm(u32 s, u32 n);

inline s32 strncpy_from_user(char* dst, u32 src, u32 n) { return __strncpy_from_user_asm(dst, src, n); }
inline u32 strnlen_user(u32 s, u32 n) { return __strnlen_user_asm(s, n); }

}  // namespace zelvo
