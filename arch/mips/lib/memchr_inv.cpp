// Search for the first byte that differs from a value: bytes up to an
// 8-byte boundary, then two words at a time against the replicated value.
#include <zelvo/string.h>

#include "word_access.h"

namespace zelvo {

namespace {

using namespace mem;

constexpr size_t group = 8;
constexpr size_t byte_scan_limit = 16;

const u8* first_differing(const u8* p, u8 value, size_t n) {
  for (; n; --n, ++p)
    if (*p != value) return p;
  return nullptr;
}

}  // namespace

void* memchr_inv(const void* s, int c, size_t n) {
  auto* p = static_cast<const u8*>(s);
  u8 value = static_cast<u8>(c);
  if (n <= byte_scan_limit) return const_cast<u8*>(first_differing(p, value, n));

  size_t head = (group - (reinterpret_cast<uintptr_t>(p) & (group - 1))) & (group - 1);
  if (const u8* hit = first_differing(p, value, head)) return const_cast<u8*>(hit);
  p += head;
  n -= head;

  word pattern = value * 0x01010101u;
  for (; n >= group; n -= group, p += group) {
    if (load_word(p) != pattern || load_word(p + 4) != pattern)
      return const_cast<u8*>(first_differing(p, value, group));
  }
  return const_cast<u8*>(first_differing(p, value, n));
}

}  // namespace zelvo
