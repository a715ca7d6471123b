// The number of set bits in a byte range.
#include <zelvo/bitmap.h>
#include <zelvo/bug.h>

namespace zelvo {

size_t memweight(const void* ptr, size_t bytes) {
  const u8* p = static_cast<const u8*>(ptr);
  size_t ret = 0;
  for (; bytes > 0 && (reinterpret_cast<uintptr_t>(p) & 3); --bytes) ret += __sw_hweight8(*p++);
  size_t words = bytes / 4;
  if (words) {
    // The bit count of the words must fit the bitmap weight's int.
    BUG_ON(words >= 0x3ffffff);
    ret += static_cast<size_t>(__bitmap_weight(reinterpret_cast<const u32*>(p), static_cast<int>(words * 32)));
    p += words * 4;
    bytes -= words * 4;
  }
  for (; bytes > 0; --bytes) ret += __sw_hweight8(*p++);
  return ret;
}

}  // namespace zelvo
