// Whole-page operations.
#pragma once

#include <zelvo/mm.h>

namespace zelvo {

// Fills the 4096 bytes at a page-aligned kernel address with zeros.
void clear_page(void* page);

// The cache-attribute bits of kernel page protections, chosen by the cache
// set-up.
extern u32 _page_cachable_default;

}  // namespace zelvo
