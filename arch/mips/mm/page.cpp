// Zeroing a page. The routine tuned to the cache-line size is generated with
// the cache set-up; this one serves until then.
#include <asm/page.h>
#include <zelvo/string.h>

namespace zelvo {

void clear_page(void* page) { memset(page, 0, PAGE_SIZE); }

}  // namespace zelvo
