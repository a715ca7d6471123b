// Virtually contiguous kernel memory.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// Makes the kernel's vmalloc mappings present in every page table.
void vmalloc_sync_all();

struct page;
// Maps count pages contiguously in kernel space with the given protection;
// the kernel address, or null. vunmap removes such a mapping.
void* vmap(page** pages, u32 count, u32 flags, u32 prot);
void vunmap(const void* addr);

}  // namespace zelvo
