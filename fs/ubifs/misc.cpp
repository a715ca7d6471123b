// Messages, assertions and the name hashes of UBIFS.
#include <asm/traps.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>

#include "ubifs.h"

namespace zelvo {

namespace {

void ubifs_vprint(const char* level, const char* kind, const char* func, const char* fmt, va_list args) {
  char text[256];
  vsnprintf(text, sizeof(text), fmt, args);
  if (kind)
    printk("%sUBIFS %s (pid %d): %s: %s\n", level, kind, get_current()->pid, func, text);
  else
    printk("%sUBIFS: %s\n", level, text);
}

}  // namespace

void ubifs_msg(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  ubifs_vprint(KERN_NOTICE, nullptr, nullptr, fmt, args);
  va_end(args);
}

void __ubifs_err(const char* func, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  ubifs_vprint(KERN_ERR, "error", func, fmt, args);
  va_end(args);
}

void __ubifs_warn(const char* func, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  ubifs_vprint(KERN_WARNING, "warning", func, fmt, args);
  va_end(args);
}

int ubifs_assert_failures;

void __ubifs_assert_failed(const char* func, int line) {
  ubifs_assert_failures++;
  printk(KERN_CRIT "UBIFS assert failed in %s at %u (pid %d)\n", func, line, get_current()->pid);
  dump_stack();
}

// R5: each byte as a signed value; the length is not used, the name ends
// at its NUL byte.
u32 key_r5_hash(const char* name, int) {
  u32 a = 0;
  for (const signed char* str = reinterpret_cast<const signed char*>(name); *str; str++) {
    s32 c = *str;
    a += static_cast<u32>(c << 4) + static_cast<u32>(c >> 4);
    a *= 11;
  }
  a &= UBIFS_S_KEY_HASH_MASK;
  return a < UBIFS_DENT_HASH_MIN ? a + UBIFS_DENT_HASH_MIN : a;
}

u32 key_test_hash(const char* name, int len) {
  u8 word[4] = {};
  int n = len < 4 ? len : 4;
  memcpy(word, name, static_cast<size_t>(n));
  u32 a = get_le32(word, 0) & UBIFS_S_KEY_HASH_MASK;
  return a < UBIFS_DENT_HASH_MIN ? a + UBIFS_DENT_HASH_MIN : a;
}

}  // namespace zelvo
