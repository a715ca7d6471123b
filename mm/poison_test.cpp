// Freed kernel memory is poisoned: a use after free is reported by the
// sanitizer build. These tests fault on purpose, so they run only when
// named on the command line (the build registers them as checks that expect
// the sanitizer's report).
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>

namespace zelvo {
namespace {

KTEST(crash_use_after_free, kmalloc_object) {
  auto* p = static_cast<volatile u8*>(kmalloc(64, GFP_KERNEL));
  KASSERT(p != nullptr);
  p[0] = 1;
  kfree(const_cast<u8*>(p));
  p[8] = 2;  // reported here
  KEXPECT(false);
}

KTEST(crash_use_after_free, page) {
  auto* p = reinterpret_cast<volatile u8*>(__get_free_page(GFP_KERNEL));
  KASSERT(p != nullptr);
  free_page(reinterpret_cast<unsigned long>(p));
  (void)p[100];  // reported here
  KEXPECT(false);
}

}  // namespace
}  // namespace zelvo
