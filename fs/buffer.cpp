// Buffers of pages. Buffer heads are not built: block devices move their
// pages by whole-page bios and no file system attaches buffers to its
// pages, so what follows is what these calls do for pages without buffers.
#include <zelvo/buffer_head.h>
#include <zelvo/pagemap.h>
#include <zelvo/writeback.h>

namespace zelvo {

// A page with private data belongs to a file system that frees it through
// its own releasepage; without buffers there is nothing here to free.
int try_to_free_buffers(page* pg) { return !page_has_private(pg); }

void block_invalidatepage(page*, unsigned long) {}

// Without buffers to mark, dirtying the page is all there is.
int __set_page_dirty_buffers(page* pg) { return __set_page_dirty_nobuffers(pg); }

}  // namespace zelvo
