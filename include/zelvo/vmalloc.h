// Virtually contiguous kernel memory.
#pragma once

namespace zelvo {

// Makes the kernel's vmalloc mappings present in every page table.
void vmalloc_sync_all();

}  // namespace zelvo
