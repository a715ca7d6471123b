// A first heap: each request takes whole pages from the page pool, and the
// bytes past the requested size are poisoned in the sanitizer build so that
// an overrun is caught. Wasteful for small objects; the size-class
// allocator replaces it.
#include <zelvo/mm.h>
#include <zelvo/slab.h>

#include "page_pool.h"

namespace zelvo {

void* __kmalloc(size_t size, gfp_t flags) {
  if (size > KMALLOC_MAX_SIZE) return nullptr;
  u32 npages = size ? static_cast<u32>((size + PAGE_SIZE - 1) / PAGE_SIZE) : 1;
  u8* p = pool_alloc_run(npages, 1, flags);
  if (p) pool_poison_tail(p, size);
  return p;
}

void kfree(const void* p) {
  if (p) pool_free_run(const_cast<void*>(p));
}

}  // namespace zelvo
