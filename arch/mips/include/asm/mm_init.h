// The architecture's memory start-up steps.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// Hands the zone limits to the memory manager (after sparse_init).
void paging_init();
// Hands boot memory to the page allocator, sets the zero pages aside and
// reports the memory.
void mem_init();

// Gives a physical range back to the page allocator and reports it.
void free_init_pages(const char* what, u32 begin, u32 end);
// Frees the start-up sections at the end of start-up.
void free_initmem();

// 1 when the frame lies wholly inside a RAM entry of the boot memory map.
int page_is_ram(u32 pfn);

// The page records end, and the shared zero pages.
extern u32 max_mapnr;
extern void* high_memory;
extern u32 num_physpages;
extern unsigned long empty_zero_page;
extern u32 zero_page_mask;

}  // namespace zelvo
