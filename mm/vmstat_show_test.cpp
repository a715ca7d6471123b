// The free-area report of the memory summary ends with the page cache and
// the swap cache.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>
#include <zelvo/vmstat.h>

namespace zelvo {
namespace {

KTEST(vmstat, free_area_report_ends_with_the_swap_cache) {
  u64 mark = ktest::log_mark();
  show_free_areas(0);
  const char* log = ktest::log_since(mark);
  const char* tail = strstr(log, "total pagecache pages\n");
  KASSERT(tail != nullptr);
  KEXPECT_STREQ(tail,
                "total pagecache pages\n0 pages in swap cache\nSwap cache stats: add 0, delete 0, find 0/0\n"
                "Free swap  = 0kB\nTotal swap = 0kB\n");
}

}  // namespace
}  // namespace zelvo
