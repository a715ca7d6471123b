// Copies, fills and string reads where one side may be user memory. Each
// access goes through the single-value accessors, so a fault that the
// page-fault path cannot serve comes back as an error here and becomes the
// short count or -EFAULT that the callers rely on.
#include <asm/uaccess.h>

namespace zelvo {

namespace {

constexpr u32 SPLIT_2G = 0x80000000u;

// Zeroes the rest of a destination after a failed read, so a partly failed
// read leaves no stale kernel data behind. Faults here are not reported.
void zero_tail(u32 dst, u32 n) {
  for (u32 i = 0; i < n; ++i) __store_user(dst + i, 1, 0);
}

enum class copy_step { done, read_fault, write_fault };

// Copies one byte.
copy_step copy_byte(u32 dst, u32 src) {
  u32 b;
  if (__load_user(src, 1, &b)) return copy_step::read_fault;
  if (__store_user(dst, 1, b)) return copy_step::write_fault;
  return copy_step::done;
}

// The copy proper: whole words while source and destination are both word
// aligned, single bytes elsewhere. A word whose read fails is copied byte
// by byte up to the faulting byte, so the count ends exactly there.
u32 copy_user(u32 dst, u32 src, u32 n, bool zero_after_read_fault) {
  u32 done = 0;
  while (done < n) {
    u32 left = n - done;
    if (left >= 4 && !((dst + done) & 3) && !((src + done) & 3)) {
      u32 w;
      if (!__load_user(src + done, 4, &w)) {
        if (__store_user(dst + done, 4, w)) return left;
        done += 4;
        continue;
      }
      for (u32 end = done + 4; done < end; ++done) {
        copy_step s = copy_byte(dst + done, src + done);
        if (s == copy_step::write_fault) return n - done;
        if (s == copy_step::read_fault) break;
      }
      if (zero_after_read_fault) zero_tail(dst + done, n - done);
      return n - done;
    }
    copy_step s = copy_byte(dst + done, src + done);
    if (s == copy_step::write_fault) return left;
    if (s == copy_step::read_fault) {
      if (zero_after_read_fault) zero_tail(dst + done, left);
      return left;
    }
    ++done;
  }
  return 0;
}

}  // namespace

u32 __copy_user(u32 dst, u32 src, u32 n) { return copy_user(dst, src, n, true); }

u32 __copy_user_inatomic(u32 dst, u32 src, u32 n) { return copy_user(dst, src, n, false); }

u32 __bzero(u32 dst, u32 pattern, u32 n) {
  u32 done = 0;
  while (done < n) {
    u32 left = n - done;
    bool word = left >= 4 && !((dst + done) & 3);
    if (word ? __store_user(dst + done, 4, pattern) : __store_user(dst + done, 1, pattern & 0xff)) return left;
    done += word ? 4 : 1;
  }
  return 0;
}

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
