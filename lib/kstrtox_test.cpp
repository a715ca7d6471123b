// Number parsing: the strict parsers' accepted and rejected texts, the
// lenient parsers' stopping points, and sscanf.
#include <limits.h>

#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

constexpr unsigned untouched = 0xdeadbeef;

KTEST(kstrtox, unsigned_int_accepts_whole_strings_only) {
  struct {
    const char* s;
    unsigned base;
    int ret;
    unsigned value;
  } cases[] = {
      {"42\n", 10, 0, 42},          {"42 ", 10, -EINVAL, untouched}, {" 42", 10, -EINVAL, untouched},
      {"", 10, -EINVAL, untouched}, {"\n", 10, -EINVAL, untouched},  {"+7", 10, 0, 7},
      {"++7", 10, -EINVAL, untouched}, {"-7", 10, -EINVAL, untouched}, {"42\n\n", 10, -EINVAL, untouched},
      {"4294967295", 10, 0, 4294967295u}, {"4294967296", 10, -ERANGE, untouched},
      {"0x1f", 0, 0, 31},           {"017", 0, 0, 15},               {"08", 0, -EINVAL, untouched},
      {"0x", 0, -EINVAL, untouched}, {"0", 0, 0, 0},                 {"0X1F", 0, 0, 31},
      {"0x1F", 16, 0, 31},          {"1f", 16, 0, 31},               {"0x", 16, -EINVAL, untouched},
      {"0x10", 10, -EINVAL, untouched}, {"777", 8, 0, 511},          {"8", 8, -EINVAL, untouched},
  };
  for (auto& t : cases) {
    unsigned v = untouched;
    if (!KEXPECT_EQ(kstrtouint(t.s, t.base, &v), t.ret)) ktest::fail(__FILE__, __LINE__, t.s);
    KEXPECT_EQ(v, t.value);
  }
}

KTEST(kstrtox, signed_ranges) {
  struct {
    const char* s;
    int ret;
    int value;
  } cases[] = {
      {"-2147483648", 0, INT_MIN}, {"2147483647", 0, INT_MAX}, {"2147483648", -ERANGE, 7},
      {"-2147483649", -ERANGE, 7}, {"-0", 0, 0},                {"+5", 0, 5},
      {"-+5", -EINVAL, 7},         {"--5", -EINVAL, 7},         {"-", -EINVAL, 7},
  };
  for (auto& t : cases) {
    int v = 7;
    if (!KEXPECT_EQ(kstrtoint(t.s, 10, &v), t.ret)) ktest::fail(__FILE__, __LINE__, t.s);
    KEXPECT_EQ(v, t.value);
  }
}

KTEST(kstrtox, narrow_types) {
  u8 u8v = 9;
  KEXPECT_EQ(kstrtou8("255", 10, &u8v), 0);
  KEXPECT_EQ(u8v, 255);
  KEXPECT_EQ(kstrtou8("256", 10, &u8v), -ERANGE);
  KEXPECT_EQ(u8v, 255);
  s8 s8v = 9;
  KEXPECT_EQ(kstrtos8("-128", 10, &s8v), 0);
  KEXPECT_EQ(s8v, -128);
  KEXPECT_EQ(kstrtos8("-129", 10, &s8v), -ERANGE);
  KEXPECT_EQ(kstrtos8("128", 10, &s8v), -ERANGE);
  u16 u16v = 0;
  KEXPECT_EQ(kstrtou16("0xffff", 0, &u16v), 0);
  KEXPECT_EQ(u16v, 0xffff);
  KEXPECT_EQ(kstrtou16("65536", 10, &u16v), -ERANGE);
  s16 s16v = 0;
  KEXPECT_EQ(kstrtos16("-32768", 10, &s16v), 0);
  KEXPECT_EQ(s16v, -32768);
  KEXPECT_EQ(kstrtos16("32768", 10, &s16v), -ERANGE);
  unsigned long ul = 0;
  KEXPECT_EQ(kstrtoul("4294967295", 10, &ul), 0);
  KEXPECT_EQ(ul, 4294967295ul);
  long l = 0;
  KEXPECT_EQ(kstrtol("-2147483648", 10, &l), 0);
  KEXPECT_EQ(l, -2147483648l);
}

KTEST(kstrtox, sixty_four_bits) {
  unsigned long long u = 1;
  KEXPECT_EQ(kstrtoull("18446744073709551615", 10, &u), 0);
  KEXPECT_EQ(u, ~0ull);
  KEXPECT_EQ(kstrtoull("18446744073709551616", 10, &u), -ERANGE);
  KEXPECT_EQ(kstrtoull("0xffffffffffffffff", 0, &u), 0);
  KEXPECT_EQ(kstrtoull("0x10000000000000000", 0, &u), -ERANGE);
  // Overflow is reported before the junk after the digits.
  KEXPECT_EQ(kstrtoull("99999999999999999999999x", 10, &u), -ERANGE);
  long long s = 1;
  KEXPECT_EQ(kstrtoll("-9223372036854775808", 10, &s), 0);
  KEXPECT_EQ(s, LLONG_MIN);
  KEXPECT_EQ(kstrtoll("9223372036854775808", 10, &s), -ERANGE);
  KEXPECT_EQ(kstrtoll("-9223372036854775809", 10, &s), -ERANGE);
  KEXPECT_EQ(kstrtoll("-18446744073709551615", 10, &s), -ERANGE);
  KEXPECT_EQ(s, LLONG_MIN);
}

KTEST(kstrtox, lenient_parsers_stop_at_the_first_non_digit) {
  const char* s = "12abc";
  char* end = nullptr;
  KEXPECT_EQ(simple_strtoul(s, &end, 10), 12ul);
  KEXPECT_EQ(end, s + 2);
  const char* x = "xyz";
  KEXPECT_EQ(simple_strtoul(x, &end, 0), 0ul);
  KEXPECT_EQ(end, x);
  const char* hex = "0xzz";
  KEXPECT_EQ(simple_strtoul(hex, &end, 16), 0ul);
  KEXPECT_EQ(end, hex + 2);
  KEXPECT_EQ(simple_strtol("-0x10", &end, 0), -16l);
  KEXPECT_EQ(simple_strtoll("-077", nullptr, 0), -63ll);
  KEXPECT_EQ(simple_strtoull("18446744073709551617", nullptr, 10), 1ull);  // wraps silently
  KEXPECT_EQ(simple_strtoul("Ff", nullptr, 16), 255ul);
}

KTEST(sscanf, conversions_and_stops) {
  unsigned a = 0, b = 0;
  KEXPECT_EQ(sscanf("8:3", "%u:%u", &a, &b), 2);
  KEXPECT_EQ(a, 8u);
  KEXPECT_EQ(b, 3u);
  int d = 0;
  KEXPECT_EQ(sscanf("12345", "%3d", &d), 1);
  KEXPECT_EQ(d, 123);
  char word[8];
  KEXPECT_EQ(sscanf("  abc def", "%s", word), 1);
  KEXPECT_STREQ(word, "abc");
  KEXPECT_EQ(sscanf("abc", "%d", &d), 0);
  KEXPECT_EQ(sscanf("8-3", "%u:%u", &a, &b), 1);
  int i = 0;
  KEXPECT_EQ(sscanf("0x1f -010", "%i %i", &i, &d), 2);
  KEXPECT_EQ(i, 31);
  KEXPECT_EQ(d, -8);
  unsigned x = 0;
  KEXPECT_EQ(sscanf("fF", "%x", &x), 1);
  KEXPECT_EQ(x, 255u);
  KEXPECT_EQ(sscanf("9", "%o", &x), 0);
  KEXPECT_EQ(sscanf("-5", "%u", &x), 0);
  KEXPECT_EQ(sscanf("0x123", "%3i", &i), 1);  // the prefix counts in the width
  KEXPECT_EQ(i, 1);
  KEXPECT_EQ(sscanf("-123", "%3d", &d), 1);
  KEXPECT_EQ(d, -12);
}

KTEST(sscanf, qualifiers_store_their_own_sizes) {
  unsigned char hh[2] = {0xaa, 0xaa};
  short h = 0;
  long long ll = 0;
  unsigned long long ull = 0;
  KEXPECT_EQ(sscanf("300 -2 -9000000000 18446744073709551615", "%hhu %hd %lld %llu", &hh[0], &h, &ll, &ull), 4);
  KEXPECT_EQ(hh[0], 44);
  KEXPECT_EQ(hh[1], 0xaa);
  KEXPECT_EQ(h, -2);
  KEXPECT_EQ(ll, -9000000000ll);
  KEXPECT_EQ(ull, ~0ull);
  size_t z = 0;
  KEXPECT_EQ(sscanf("77", "%zu", &z), 1);
  KEXPECT_EQ(z, 77u);
}

KTEST(sscanf, characters_skips_and_counts) {
  char c[4] = {'x', 'x', 'x', 'x'};
  KEXPECT_EQ(sscanf("abc", "%2c", c), 1);
  KEXPECT_EQ(c[0], 'a');
  KEXPECT_EQ(c[1], 'b');
  KEXPECT_EQ(c[2], 'x');  // no terminator
  KEXPECT_EQ(sscanf("a", "%3c", c), 1);  // stops at the end of the input
  KEXPECT_EQ(c[1], 'b');
  int d = 0, n = -1;
  KEXPECT_EQ(sscanf("skip 42 rest", "%*s %d%n", &d, &n), 1);
  KEXPECT_EQ(d, 42);
  KEXPECT_EQ(n, 7);
  KEXPECT_EQ(sscanf("", "%n", &n), 0);
  KEXPECT_EQ(n, 0);
  KEXPECT_EQ(sscanf("5%", "%d%%", &d), 1);
  KEXPECT_EQ(sscanf("5x", "%d%%", &d), 1);
  const char* unknown = "%q";  // formats the compiler would refuse
  const char* zero_width = "%0d";
  const char* cut_width = "%65536d";  // 0 after the cut to 16 bits
  KEXPECT_EQ(sscanf("5", cut_width, &d), 0);
  KEXPECT_EQ(sscanf("5", unknown, &d), 0);
  KEXPECT_EQ(sscanf("5", zero_width, &d), 0);
  char s3[4];
  KEXPECT_EQ(sscanf("abcdef", "%3s", s3), 1);
  KEXPECT_STREQ(s3, "abc");
  KEXPECT_EQ(sscanf("a  b", "a b%n", &n), 0);
  KEXPECT_EQ(n, 4);
}

}  // namespace
}  // namespace zelvo
