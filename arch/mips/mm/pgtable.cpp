// The shared empty page table, the per-CPU directory words of the TLB
// refill, and the set-up of a new directory's user half.
#include <asm/pgtable.h>

namespace zelvo {

KSEG0_OBJECT_ALIGNED(pte_table, invalid_pte_table, 4096);
KSEG0_OBJECT(pgd_current_array, pgd_current);

void pgd_init(pgd_t* page) {
  pgd_t entry = invalid_pte_table.kaddr();
  for (u32 i = 0; i < USER_PTRS_PER_PGD; i += 8)
    for (u32 k = 0; k < 8; ++k) page[i + k] = entry;
}

}  // namespace zelvo
