// Virtually contiguous kernel memory.
#include <zelvo/vmalloc.h>

namespace zelvo {

// Every page table shares the kernel's one page directory for the vmalloc
// area until per-process page tables exist: nothing to copy.
void vmalloc_sync_all() {}

}  // namespace zelvo
