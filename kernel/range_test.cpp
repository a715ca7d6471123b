// Range arrays.
#include <zelvo/ktest.h>
#include <zelvo/range.h>

namespace zelvo {
namespace {

KTEST(range, merge_leaves_a_hole_until_compacted) {
  addr_range r[4] = {};
  int n = add_range(r, 4, 0, 0x2000, 0x3000);
  n = add_range_with_merge(r, 4, n, 0x1000, 0x2000);
  KEXPECT_EQ(n, 2);
  KEXPECT_EQ(r[0].end, 0u);
  KEXPECT_EQ(r[1].start, 0x1000u);
  KEXPECT_EQ(r[1].end, 0x3000u);
  KEXPECT_EQ(clean_sort_range(r, 4), 1);
  KEXPECT_EQ(r[0].start, 0x1000u);
  KEXPECT_EQ(r[0].end, 0x3000u);
  KEXPECT_EQ(add_range_with_merge(r, 4, 1, 0x5000, 0x5000), 1);
}

KTEST(range, subtracting_inside_splits_into_a_free_slot) {
  addr_range r[2] = {{0x1000, 0x2000}, {}};
  subtract_range(r, 2, 0x1800, 0x1900);
  KEXPECT_EQ(r[0].start, 0x1000u);
  KEXPECT_EQ(r[0].end, 0x1800u);
  KEXPECT_EQ(r[1].start, 0x1900u);
  KEXPECT_EQ(r[1].end, 0x2000u);

  subtract_range(r, 2, 0x0, 0x1100);
  KEXPECT_EQ(r[0].start, 0x1100u);
  subtract_range(r, 2, 0x1f00, 0x3000);
  KEXPECT_EQ(r[1].end, 0x1f00u);
  subtract_range(r, 2, 0x1000, 0x1800);
  KEXPECT_EQ(r[0].end, 0u);

  addr_range full[1] = {{0x1000, 0x2000}};
  subtract_range(full, 1, 0x1800, 0x1900);  // no free slot: the back part is dropped
  KEXPECT_EQ(full[0].end, 0x1800u);
}

KTEST(range, sorting_uses_the_full_64_bit_start) {
  addr_range r[3] = {{0x100000000ull, 0x100001000ull}, {0x2000, 0x3000}, {0x200000000ull, 0x200001000ull}};
  sort_range(r, 3);
  KEXPECT_EQ(r[0].start, 0x2000u);
  KEXPECT_EQ(r[1].start, 0x100000000ull);
  KEXPECT_EQ(r[2].start, 0x200000000ull);
}

}  // namespace
}  // namespace zelvo
