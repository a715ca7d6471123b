// Integer square root, reciprocals, BCD, gcd/lcm and the moving average.
#include <zelvo/average.h>
#include <zelvo/bcd.h>
#include <zelvo/gcd.h>
#include <zelvo/int_sqrt.h>
#include <zelvo/ktest.h>
#include <zelvo/reciprocal_div.h>

namespace zelvo {
namespace {

KTEST(arith, int_sqrt_values) {
  u32 cases[][2] = {{0, 0},          {1, 1},          {2, 1},          {3, 1},
                    {4, 2},          {15, 3},         {16, 4},         {0x3fffffff, 32767},
                    {0x40000000, 32768}, {0xfffe0001, 65535}, {0xfffe0000, 65534}, {0xffffffff, 65535}};
  for (auto& c : cases) KEXPECT_EQ(int_sqrt(c[0]), c[1]);
  // floor(sqrt) brackets every value on a sweep.
  for (u32 x = 0; x < 0xfff00000u; x += 0x000fff01u) {
    u64 y = int_sqrt(x);
    if (!KEXPECT(y * y <= x && (y + 1) * (y + 1) > x)) break;
  }
}

KTEST(arith, reciprocal_value_and_divide) {
  u32 cases[][2] = {{1, 0}, {2, 0x80000000u}, {3, 0x55555556u}, {10, 0x1999999au}, {0xffffffffu, 2}};
  for (auto& c : cases) KEXPECT_EQ(reciprocal_value(c[0]), c[1]);
  u32 r = reciprocal_value(10);
  KEXPECT_EQ(reciprocal_divide(12345, r), 1234u);
}

KTEST(arith, bcd_conversions) {
  KEXPECT_EQ(_bcd2bin(0x1f), 25u);
  KEXPECT_EQ(_bcd2bin(0x123), 23u);
  KEXPECT_EQ(_bcd2bin(0x59), 59u);
  KEXPECT_EQ(_bin2bcd(99), 0x99);
  KEXPECT_EQ(_bin2bcd(100), 0xa0);
  KEXPECT_EQ(_bin2bcd(255), 0x95);
  KEXPECT_EQ(_bin2bcd(7), 0x07);
}

KTEST(arith, gcd_and_lcm) {
  KEXPECT_EQ(gcd(0, 0), 0u);
  KEXPECT_EQ(gcd(12, 18), 6u);
  KEXPECT_EQ(gcd(18, 12), 6u);
  KEXPECT_EQ(gcd(7, 0), 7u);
  KEXPECT_EQ(gcd(0, 7), 7u);
  KEXPECT_EQ(gcd(0xffffffffu, 0xfffffffeu), 1u);
  KEXPECT_EQ(lcm(4, 6), 12u);
  KEXPECT_EQ(lcm(0, 5), 5u);
  KEXPECT_EQ(lcm(5, 0), 5u);
  KEXPECT_EQ(lcm(0, 0), 0u);
}

KTEST(arith, ewma_first_sample_whole_then_weighted) {
  ewma avg;
  ewma_init(&avg, 1024, 8);
  KEXPECT_EQ(avg.internal, 0u);
  ewma_add(&avg, 100);
  KEXPECT_EQ(avg.internal, 102400u);
  KEXPECT_EQ(ewma_read(&avg), 100u);
  ewma_add(&avg, 200);
  KEXPECT_EQ(avg.internal, 115200u);
  KEXPECT_EQ(ewma_read(&avg), 112u);
}

KTEST(arith, ewma_bad_factor_goes_on_with_floor_log) {
  ewma avg;
  ewma_init(&avg, 1000, 0);  // warns: neither is a non-zero power of two
  KEXPECT_EQ(avg.factor, 9u);
  KEXPECT_EQ(avg.weight, 0u);
  ewma_add(&avg, 3);
  ewma_add(&avg, 5);
  KEXPECT_EQ(ewma_read(&avg), 5u);  // weight 1: the last sample
}

}  // namespace
}  // namespace zelvo
