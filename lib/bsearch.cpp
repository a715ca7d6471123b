#include <zelvo/bsearch.h>

namespace zelvo {

void* bsearch(const void* key, const void* base, size_t num, size_t size,
              int (*cmp)(const void* key, const void* element)) {
  size_t start = 0, end = num;
  while (start < end) {
    size_t mid = start + (end - start) / 2;
    const u8* element = static_cast<const u8*>(base) + mid * size;
    int result = cmp(key, element);
    if (result < 0)
      end = mid;
    else if (result > 0)
      start = mid + 1;
    else
      return const_cast<u8*>(element);
  }
  return nullptr;
}

}  // namespace zelvo
