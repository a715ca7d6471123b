// String copies in allocated memory.
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

char* kstrdup(const char* s, gfp_t flags) {
  if (!s) return nullptr;
  size_t len = strlen(s) + 1;
  auto* copy = static_cast<char*>(__kmalloc(len, flags));
  if (copy) memcpy(copy, s, len);
  return copy;
}

char* kstrndup(const char* s, size_t max, gfp_t flags) {
  if (!s) return nullptr;
  size_t len = strnlen(s, max);
  auto* copy = static_cast<char*>(__kmalloc(len + 1, flags));
  if (copy) {
    memcpy(copy, s, len);
    copy[len] = 0;
  }
  return copy;
}

}  // namespace zelvo

namespace zelvo {

void* kmemdup(const void* src, size_t len, gfp_t flags) {
  void* p = __kmalloc(len, flags);
  if (p && len) memcpy(p, src, len);
  return p;
}

}  // namespace zelvo
