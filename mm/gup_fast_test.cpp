// Fast pinning of user pages: what the page-table walk pins by itself, and
// what only the fall-back through the fault path can.
#include "../kernel/futex_test_util.h"

#include <zelvo/ktest.h>
#include <zelvo/mm.h>

namespace zelvo {
namespace {

using futex_test::AREA;
using futex_test::READ_ONLY;

void put_all(page** pages, int n) {
  for (int i = 0; i < n; ++i) put_page(pages[i]);
}

KTEST(gup_fast, the_walk_pins_present_pages_and_the_fall_back_faults_in_the_rest) {
  futex_test::fixture f;
  page* pages[4] = {};
  // Nothing faulted in yet: the walk alone pins nothing, the full call
  // faults the pages in.
  KEXPECT_EQ(__get_user_pages_fast(AREA, 2, 1, pages), 0);
  KEXPECT_EQ(get_user_pages_fast(AREA, 2, 1, pages), 2);
  page* first = pages[0];
  put_all(pages, 2);

  // Present and writable now: the walk pins them, with a reference and the
  // referenced mark, from an unaligned start.
  s32 count = page_count_raw(first);
  first->flags &= ~(1u << PG_referenced);
  KEXPECT_EQ(__get_user_pages_fast(AREA + 12, 2, 1, pages), 2);
  KEXPECT(pages[0] == first);
  KEXPECT_EQ(page_count_raw(first), count + 1);
  KEXPECT(first->flags & (1u << PG_referenced));
  put_all(pages, 2);

  // The walk stops at the first page it cannot pin and keeps what it has.
  KEXPECT_EQ(__get_user_pages_fast(AREA + PAGE_SIZE, 3, 0, pages), 1);
  put_all(pages, 1);
  KEXPECT_EQ(get_user_pages_fast(AREA + PAGE_SIZE, 3, 0, pages), 3);
  put_all(pages, 3);

  // A read-only page refuses a write pin on both paths; kernel addresses
  // are not walked at all.
  KEXPECT_EQ(get_user_pages_fast(READ_ONLY, 1, 0, pages), 1);
  put_all(pages, 1);
  KEXPECT_EQ(__get_user_pages_fast(READ_ONLY, 1, 1, pages), 0);
  KEXPECT_EQ(get_user_pages_fast(READ_ONLY, 1, 1, pages), -EFAULT);
  KEXPECT_EQ(__get_user_pages_fast(0x80000000u, 1, 0, pages), 0);
}

}  // namespace
}  // namespace zelvo
