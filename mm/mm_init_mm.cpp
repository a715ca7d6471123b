// The kernel's own address space and its page directory.
#include <asm/pgtable.h>
#include <zelvo/mm.h>

#include "mmap_internal.h"

namespace zelvo {

KSEG0_OBJECT_ALIGNED(pgd_page, swapper_pg_dir, 4096);

// Two users: the boot task and the idle threads that borrow it; one
// reference for all of them.
mm_struct init_mm;

namespace {

struct init_mm_setup {
  init_mm_setup() {
    init_mm.pgd = swapper_pg_dir->entries;
    atomic_set(&init_mm.mm_users, 2);
    atomic_set(&init_mm.mm_count, 1);
    INIT_LIST_HEAD(&init_mm.swap_mm_link);
    init_mm.task_size = USER_SPACE_LIMIT;
  }
};
init_mm_setup setup;

}  // namespace

void pagetable_init() {
  pgd_init(swapper_pg_dir->entries);
  pgd_init(swapper_pg_dir->entries + USER_PTRS_PER_PGD);
}

}  // namespace zelvo
