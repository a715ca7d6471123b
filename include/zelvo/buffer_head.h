// Buffers of the block layer as the page cache meets them: the private
// data of a page that a block-device file system attaches.
#pragma once

#include <zelvo/gfp.h>

namespace zelvo {

struct page;

// Frees the buffers of a clean page; 1 when the page has none left.
int try_to_free_buffers(page* pg);
// Drops the buffers of a page from offset on.
void block_invalidatepage(page* pg, unsigned long offset);
// The set_page_dirty of mappings with buffers.
int __set_page_dirty_buffers(page* pg);

}  // namespace zelvo
