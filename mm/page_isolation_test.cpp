// Whether a pageblock could be emptied: pages in use off the LRU lists count
// against the allowance, free blocks do not.
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>

#include "ktest_largest_block.h"

namespace zelvo {
namespace {

KTEST(page_isolation, pages_in_use_off_the_lru_make_a_block_unmovable) {
  ktest::with_largest_block_free([] {
    page* block = alloc_pages(GFP_KERNEL, pageblock_order);
    KASSERT(block != nullptr);
    zone* z = page_zone(block);
    KEXPECT_EQ(get_pageblock_migratetype(block), static_cast<int>(MIGRATE_UNMOVABLE));
    KEXPECT(has_unmovable_pages(z, block, 0, false));   // its head page is in use
    KEXPECT(!has_unmovable_pages(z, block, 1, false));  // one allowed
    KEXPECT(!is_pageblock_removable_nolock(block));
    __free_pages(block, pageblock_order);
    KEXPECT(!has_unmovable_pages(z, block, 0, false));  // all free now
    KEXPECT(is_pageblock_removable_nolock(block));
  });
}

}  // namespace
}  // namespace zelvo
