// Page faults refused inside a pagefault_disable section: the user access
// takes its fix-up instead of having the page faulted in.
#include "../kernel/futex_test_util.h"

#include <zelvo/ktest.h>
#include <zelvo/pagefault.h>

namespace zelvo {
namespace {

KTEST(pagefault, a_disabled_section_gets_the_fix_up_not_the_page) {
  futex_test::fixture f;
  const u32 untouched = futex_test::AREA + 3 * PAGE_SIZE;
  u32 value = 7;
  pagefault_disable();
  KEXPECT(pagefault_disabled());
  KEXPECT_EQ(get_user(value, untouched), -EFAULT);
  pagefault_enable();
  KEXPECT(!pagefault_disabled());
  KEXPECT_EQ(get_user(value, untouched), 0);  // served now: a fresh zero page
  KEXPECT_EQ(value, 0u);
}

}  // namespace
}  // namespace zelvo
