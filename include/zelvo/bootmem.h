// The boot-time allocator: memory for start-up before the page allocator.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// Zeroed memory of size bytes aligned to align, trying the physical address
// goal first; NULL (nopanic) or a panic when none is left.
void* __alloc_bootmem_nopanic(size_t size, size_t align, u32 goal);
void* __alloc_bootmem(size_t size, size_t align, u32 goal);

}  // namespace zelvo
