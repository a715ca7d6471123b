// The first page allocator and heap.
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>

#include "page_pool.h"

namespace zelvo {
namespace {

KTEST(page_alloc, runs_are_aligned_zeroed_and_reused) {
  unsigned long one = __get_free_page(GFP_KERNEL);
  unsigned long four = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 2);
  KASSERT(one && four);
  KEXPECT_EQ(four % (4 * PAGE_SIZE), 0ul);
  const u8* z = reinterpret_cast<const u8*>(four);
  bool zero = true;
  for (u32 i = 0; i < 4 * PAGE_SIZE; ++i) zero &= z[i] == 0;
  KEXPECT(zero);
  // The conversions agree with the allocator's addresses.
  page* pg = virt_to_page(reinterpret_cast<void*>(four));
  KEXPECT_EQ(reinterpret_cast<unsigned long>(page_address(pg)), four);
  KEXPECT_EQ(page_address(nth_page(pg, 1)), reinterpret_cast<void*>(four + PAGE_SIZE));
  free_pages(four, 2);
  KEXPECT_EQ(__get_free_pages(GFP_KERNEL, 2), four);
  free_pages(four, 2);
  free_page(one);
  KEXPECT_EQ(__get_free_pages(GFP_KERNEL, 9), 0ul);  // larger than any run
}

KTEST(page_alloc, heap_limits) {
  KEXPECT(kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL) == nullptr);
  void* p = kzalloc(10, GFP_KERNEL);
  KASSERT(p != nullptr);
  KEXPECT_EQ(static_cast<u8*>(p)[9], 0);
  kfree(p);
  kfree(nullptr);
  // Exhaustion gives null, and freeing makes room again.
  constexpr int max_runs = POOL_PAGES * PAGE_SIZE / KMALLOC_MAX_SIZE + 1;
  static void* runs[max_runs];
  int n = 0;
  while (n < max_runs && (runs[n] = kmalloc(KMALLOC_MAX_SIZE, GFP_KERNEL)) != nullptr) ++n;
  KEXPECT(n < max_runs);
  for (int i = 0; i < n; ++i) kfree(runs[i]);
  p = kmalloc(KMALLOC_MAX_SIZE, GFP_KERNEL);
  KEXPECT(p != nullptr);
  kfree(p);
}

}  // namespace
}  // namespace zelvo
