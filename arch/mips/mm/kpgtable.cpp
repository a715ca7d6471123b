// The kernel page table of mapped kernel space. Tables come from the page
// allocator; an empty directory slot points at the shared empty table.
// Each store of an entry is passed to the board, which maps the frame at
// the kernel address in the hosted build (the TLB refill does it on the
// board itself).
#include <asm/kpgtable.h>
#include <zelvo/kseg0.h>
#include <zelvo/mm.h>
#ifdef ZELVO_HOSTED
#include <zelvo/seam.h>
#endif

namespace zelvo {

namespace {

constexpr u32 PTRS_PER_TABLE = 1024;
constexpr u32 PGDIR_SHIFT = 22;

struct page_table {
  pte_t entries[PTRS_PER_TABLE];
};

// The slots of mapped kernel space (0xC0000000 up); 0 means the empty table.
struct kernel_directory {
  u32 slots[PTRS_PER_TABLE / 4];
};
KSEG0_OBJECT_ALIGNED(kernel_directory, kernel_pg_dir, 4096);

u32 slot_of(u32 addr) { return (addr >> PGDIR_SHIFT) - (0xC0000000u >> PGDIR_SHIFT); }

}  // namespace

pte_t* kernel_pte_lookup(u32 addr, bool allocate) {
  if (addr < 0xC0000000u) return nullptr;
  u32& slot = kernel_pg_dir->slots[slot_of(addr)];
  if (!slot && (!allocate || __pte_alloc_kernel(&slot, addr))) return nullptr;
  return &from_kaddr<page_table>(slot)->entries[(addr >> PAGE_SHIFT) & (PTRS_PER_TABLE - 1)];
}

void set_kernel_pte(u32 addr, pte_t* ptep, pte_t pte) {
  *ptep = pte;
  // A global entry makes its empty partner global too.
  pte_t* buddy = reinterpret_cast<pte_t*>(reinterpret_cast<uintptr_t>(ptep) ^ sizeof(pte_t));
  if ((pte & _PAGE_GLOBAL) && pte_none(*buddy)) *buddy |= _PAGE_GLOBAL;
#ifdef ZELVO_HOSTED
  zs_kernel_pte_store(addr, pte_pfn(pte) << PAGE_SHIFT, (pte & _PAGE_VALID) ? 1 : 0);
#else
  (void)addr;
#endif
}

void clear_kernel_pte(u32 addr, pte_t* ptep) {
  pte_t* buddy = reinterpret_cast<pte_t*>(reinterpret_cast<uintptr_t>(ptep) ^ sizeof(pte_t));
  *ptep = (*buddy & _PAGE_GLOBAL) ? _PAGE_GLOBAL : 0;
#ifdef ZELVO_HOSTED
  zs_kernel_pte_store(addr, 0, 0);
#else
  (void)addr;
#endif
}

}  // namespace zelvo
