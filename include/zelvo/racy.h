// Reads that race with writers by design.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// A read that races with writers on purpose (a statistic, or a hint that is
// checked again under the lock): one access of the whole word, which the
// hosted build's thread sanitizer leaves out of its race detection.
template <typename T>
__attribute__((no_sanitize("thread"))) inline T racy_read(const T& v) {
  return *static_cast<const volatile T*>(&v);
}

// A copy of size bytes that others may be changing meanwhile, for a reader
// that finds out afterwards whether they did (a sequence count's retry) or
// sets the changing parts afresh: word by word, each word read as racy_read
// reads it.
__attribute__((no_sanitize("thread"))) inline void racy_copy(void* to, const void* from, size_t size) {
  auto* dst = static_cast<unsigned char*>(to);
  const auto* src = static_cast<const volatile unsigned char*>(from);
  size_t words = size / sizeof(u32);
  for (size_t i = 0; i < words; ++i) {
    u32 w = *reinterpret_cast<const volatile u32*>(src + i * sizeof(u32));
    __builtin_memcpy(dst + i * sizeof(u32), &w, sizeof(u32));
  }
  for (size_t i = words * sizeof(u32); i < size; ++i) dst[i] = src[i];
}

// The same for a record of plain data, returned.
template <typename T>
inline T racy_copy(const T& v) {
  T out;
  racy_copy(&out, &v, sizeof(T));
  return out;
}

}  // namespace zelvo
