// The object caches.
#include <zelvo/ktest.h>
#include <zelvo/slab.h>

namespace zelvo {
namespace {

int constructed;

void count_and_mark(void* p) {
  constructed++;
  static_cast<u32*>(p)[1] = 0xabcd;
}

KTEST(slab_cache, constructs_once_and_reuses_freed_objects) {
  kmem_cache* cache = kmem_cache_create("test_objects", 40, 8, 0, count_and_mark);
  KASSERT(cache != nullptr);
  constructed = 0;
  auto* a = static_cast<u32*>(kmem_cache_alloc(cache, GFP_KERNEL));
  KASSERT(a != nullptr);
  int per_page = constructed;
  KEXPECT_EQ(per_page, static_cast<int>(4096 / ((40 + sizeof(void*) + 7) & ~size_t{7})));
  KEXPECT_EQ(a[1], 0xabcdu);  // constructor state kept
  kmem_cache_free(cache, a);
  auto* b = static_cast<u32*>(kmem_cache_alloc(cache, GFP_KERNEL | __GFP_ZERO));
  KEXPECT(b == a);
  KEXPECT_EQ(b[1], 0u);
  KEXPECT_EQ(constructed, per_page);
  kmem_cache_free(cache, b);
  KEXPECT(kmem_cache_create("too_big", 8192, 0, 0, nullptr) == nullptr);
}

}  // namespace
}  // namespace zelvo
