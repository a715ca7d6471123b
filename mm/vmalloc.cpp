// Virtually contiguous kernel memory.
#include <zelvo/mm.h>
#include <zelvo/vmalloc.h>

namespace zelvo {

// Every page table shares the kernel's one page directory for the vmalloc
// area until per-process page tables exist: nothing to copy.
void vmalloc_sync_all() {}

// Until kernel page tables exist, pages that already lie one after the other
// in the direct mapping are handed out there; anything else cannot be mapped.
void* vmap(page** pages, u32 count, u32, u32) {
  if (!count) return nullptr;
  for (u32 i = 1; i < count; ++i)
    if (page_to_pfn(pages[i]) != page_to_pfn(pages[0]) + i) return nullptr;
  return page_address(pages[0]);
}

void vunmap(const void*) {}

}  // namespace zelvo
