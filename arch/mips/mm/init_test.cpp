// Giving a physical range back at the end of start-up: only the whole
// frames inside it go to the page allocator.
#include <asm/mm_init.h>
#include <zelvo/gfp.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

KTEST(mem_init, free_init_pages_frees_the_whole_frames_inside_the_range) {
  page* pages = alloc_pages(GFP_KERNEL, 2);
  KASSERT(pages != nullptr);
  split_page(pages, 2);
  for (int i = 0; i < 4; ++i) SetPageReserved(pages + i);
  u32 base = page_to_pfn(pages) << PAGE_SHIFT;
  unsigned long ram_before = totalram_pages;

  u64 mark = ktest::log_mark();
  free_init_pages("test memory", base + 0x800, base + 0x3000);
  KEXPECT_STREQ(ktest::log_since(mark), "Freeing test memory: 10k freed\n");
  KEXPECT_EQ(totalram_pages - ram_before, 2ul);
  // The partial frames at both ends stay with their owner.
  KEXPECT(PageReserved(pages) && PageReserved(pages + 3));
  KEXPECT(!PageReserved(pages + 1) && !PageReserved(pages + 2));

  totalram_pages = ram_before;
  page* ends[] = {pages, pages + 3};
  for (page* end : ends) {
    ClearPageReserved(end);
    __free_pages(end, 0);
  }
}

}  // namespace
}  // namespace zelvo
