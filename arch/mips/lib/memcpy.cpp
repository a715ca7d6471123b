// Memory copy, move and fill.
#include <zelvo/string.h>

namespace zelvo {

void* memcpy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<u8*>(dst);
  auto* s = static_cast<const u8*>(src);
  while (n--) *d++ = *s++;
  return dst;
}

void* memset(void* dst, int c, size_t n) {
  auto* d = static_cast<u8*>(dst);
  while (n--) *d++ = static_cast<u8>(c);
  return dst;
}

}  // namespace zelvo

namespace zelvo {

void* memmove(void* dst, const void* src, size_t n) {
  auto* d = static_cast<u8*>(dst);
  auto* s = static_cast<const u8*>(src);
  if (d < s) {
    while (n--) *d++ = *s++;
  } else {
    while (n--) d[n] = s[n];
  }
  return dst;
}

}  // namespace zelvo
