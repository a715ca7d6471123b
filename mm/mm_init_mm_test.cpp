// The kernel's own address space as the kernel finds it when it starts.
#include <asm/pgtable.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>

#include "mmap_internal.h"

namespace zelvo {
namespace {

// Set up before the kernel's first line runs (the image's start-up code
// runs the set-up of such objects first).
KTEST(init_mm, is_set_up_before_the_kernel_starts) {
  KEXPECT(init_mm.pgd == swapper_pg_dir->entries);
  KEXPECT_EQ(init_mm.task_size, USER_SPACE_LIMIT);
  KEXPECT(atomic_read(&init_mm.mm_count) >= 1);
  KEXPECT(init_mm.swap_mm_link.next != nullptr);
}

}  // namespace
}  // namespace zelvo
