// Whole-page operations.
#pragma once

#include <zelvo/mm.h>

namespace zelvo {

// Fills the 4096 bytes at a page-aligned kernel address with zeros.
void clear_page(void* page);
// Copies 4096 bytes between page-aligned kernel addresses.
void copy_page(void* to, const void* from);

// Generate the two routines for the processor found (cache set-up).
void build_clear_page();
void build_copy_page();
// The kernel addresses of the generated routines.
u32 clear_page_address();
u32 copy_page_address();

// The cache-attribute bits of kernel page protections, chosen by the cache
// set-up.
extern u32 _page_cachable_default;

}  // namespace zelvo
