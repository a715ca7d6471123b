// Page directories and page tables of address spaces: whole pages from the
// page allocator, in the direct window so that the refill handler can walk
// them with kernel addresses.
#include <asm/pgalloc.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>

namespace zelvo {

pgd_t kernel_pgd_entry(u32 addr) {
  // Only mapped kernel space (0xC0000000 up) has kernel page tables.
  pte_t* pte = kernel_pte_lookup(addr & ~(PGDIR_SIZE - 1), false);
  if (!pte) return invalid_pte_table.kaddr();
  return to_kaddr(pte) & PAGE_MASK;
}

u32* pgd_alloc(mm_struct*) {
  auto* pgd = reinterpret_cast<u32*>(__get_free_page(GFP_KERNEL));
  if (!pgd) return nullptr;
  pgd_init(pgd);
  for (u32 i = USER_PTRS_PER_PGD; i < PTRS_PER_PGD; ++i) pgd[i] = kernel_pgd_entry(i << PGDIR_SHIFT);
  return pgd;
}

void pgd_free(mm_struct*, u32* pgd) { free_page(reinterpret_cast<unsigned long>(pgd)); }

page* pte_alloc_one(mm_struct*, u32) {
  page* table = alloc_page(GFP_KERNEL | __GFP_REPEAT | __GFP_ZERO);
  return table;
}

void pte_free(mm_struct*, page* table) { __free_page(table); }

void pmd_populate(mm_struct*, pgd_t* entry, page* table) { *entry = to_kaddr(page_address(table)); }

}  // namespace zelvo
