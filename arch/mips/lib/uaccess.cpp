// Copies, fills and string reads where one side may be user memory. Copies
// and fills go through the build's block moves, strings through the
// single-value accessors; a fault that the page-fault path cannot serve
// comes back as an error and becomes the short count or -EFAULT that the
// callers rely on.
#include <asm/uaccess.h>

namespace zelvo {

namespace {

constexpr u32 SPLIT_2G = 0x80000000u;

// After a failed read the rest of the destination is zeroed, so a partly
// failed read leaves no stale kernel data behind; faults there are not
// reported.
u32 copy_user(u32 dst, u32 src, u32 n, bool zero_after_read_fault) {
  bool store_fault;
  u32 left = __user_block_copy(dst, src, n, &store_fault);
  if (left && !store_fault && zero_after_read_fault) __user_block_fill(dst + (n - left), 0, left);
  return left;
}

}  // namespace

u32 __copy_user(u32 dst, u32 src, u32 n) { return copy_user(dst, src, n, true); }

u32 __copy_user_inatomic(u32 dst, u32 src, u32 n) { return copy_user(dst, src, n, false); }

u32 __bzero(u32 dst, u32 pattern, u32 n) { return __user_block_fill(dst, pattern, n); }

s32 __strncpy_from_user_nocheck_asm(char* dst, u32 src, u32 n) {
  u32 len = 0;
  for (; len < n; ++len) {
    u32 b;
    if (__load_user(src + len, 1, &b)) return -EFAULT;
    dst[len] = static_cast<char>(b);
    if (!b) break;
  }
  // A string that ran from user addresses into the kernel's is refused.
  if ((src ^ (src + len)) & SPLIT_2G) return -EFAULT;
  return static_cast<s32>(len);
}

s32 __strncpy_from_user_asm(char* dst, u32 src, u32 n) {
  if (src & get_fs()) return -EFAULT;
  return __strncpy_from_user_nocheck_asm(dst, src, n);
}

u32 __strnlen_user_nocheck_asm(u32 s, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    u32 b;
    if (__load_user(s + i, 1, &b)) return 0;
    if (!b) return i + 1;
  }
  return n;
}

u32 __strnlen_user_asm(u32 s, u32 n) {
  if (s & get_fs()) return 0;
  return __strnlen_user_nocheck_asm(s, n);
}

u32 __strlen_user_nocheck_asm(u32 s) { return __strnlen_user_nocheck_asm(s, 0xffffffffu); }

u32 __strlen_user_asm(u32 s) {
  if (s & get_fs()) return 0;
  return __strlen_user_nocheck_asm(s);
}

}  // namespace zelvo
