// The free-area report of the memory summary ends with the page cache and
// the swap cache.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>
#include <zelvo/kernel.h>
#include <zelvo/swap.h>
#include <zelvo/vmstat.h>

namespace zelvo {
namespace {

KTEST(vmstat, free_area_report_ends_with_the_swap_cache) {
  u64 mark = ktest::log_mark();
  show_free_areas(0);
  const char* log = ktest::log_since(mark);
  const char* tail = strstr(log, "total pagecache pages\n");
  KASSERT(tail != nullptr);
  // The swap cache's counters keep what earlier swap users did.
  char expected[256];
  snprintf(expected, sizeof expected,
           "total pagecache pages\n0 pages in swap cache\nSwap cache stats: add %lu, delete %lu, find %lu/%lu\n"
           "Free swap  = 0kB\nTotal swap = 0kB\n",
           swap_cache_info.add_total, swap_cache_info.del_total, swap_cache_info.find_success,
           swap_cache_info.find_total);
  KEXPECT_STREQ(tail, expected);
}

}  // namespace
}  // namespace zelvo
