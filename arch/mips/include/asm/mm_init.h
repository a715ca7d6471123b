// The architecture's memory start-up steps.
#pragma once

namespace zelvo {

// Hands the zone limits to the memory manager (after sparse_init).
void paging_init();
// Hands boot memory to the page allocator.
void mem_init();

}  // namespace zelvo
