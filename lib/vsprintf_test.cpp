// The printing engine: conversions, flags, truncation and the %p extensions.
#include <limits.h>

#include <zelvo/ioport.h>
#include <zelvo/kaddr.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

// Formats into a roomy buffer and compares, reporting the format and the
// caller's line on a mismatch; also checks the returned length. Not
// checked as a printf format, so that the cases can pass what the compiler
// would warn about (a byte conversion given an int, flags it calls useless).
void check_format(int line, const char* want, const char* fmt, ...) {
  char buf[256];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  if (!ktest::strings_equal(buf, want)) ktest::fail_strings(__FILE__, line, fmt, "expected", buf, want);
  else if (n != static_cast<int>(strlen(want))) ktest::fail_numbers(__FILE__, line, "result", "length", n, strlen(want), true);
}

#define CHECK_FORMAT(want, ...) check_format(__LINE__, want, __VA_ARGS__)

KTEST(vsprintf, integers_flags_width_precision) {
  CHECK_FORMAT("   -42", "%6d", -42);
  CHECK_FORMAT("-42   |", "%-6d|", -42);
  CHECK_FORMAT("-0042", "%05d", -42);
  CHECK_FORMAT("+0", "%+d", 0);
  CHECK_FORMAT(" 5", "% d", 5);
  CHECK_FORMAT("+5", "%+ d", 5);
  CHECK_FORMAT("100", "%2d", 100);
  CHECK_FORMAT("0", "%.0d", 0);
  CHECK_FORMAT("0", "%.d", 0);
  CHECK_FORMAT("00000005", "%08.3d", 5);
  CHECK_FORMAT("  005", "%5.3d", 5);
  CHECK_FORMAT("-005", "%.3d", -5);
  CHECK_FORMAT("42", "%i", 42);
  CHECK_FORMAT("4294967295", "%u", 0xffffffffu);
  CHECK_FORMAT("-1", "%d", -1);
  CHECK_FORMAT("2147483647 -2147483648", "%d %d", INT_MAX, INT_MIN);
}

KTEST(vsprintf, bases_and_prefixes) {
  CHECK_FORMAT("0x0", "%#x", 0);
  CHECK_FORMAT("0", "%#o", 0);
  CHECK_FORMAT("    0", "%#5o", 0);
  CHECK_FORMAT("010", "%#o", 8);
  CHECK_FORMAT("0x0000001f", "%#010x", 0x1f);
  CHECK_FORMAT("0XFF", "%#X", 255);
  CHECK_FORMAT("deadbeef DEADBEEF", "%x %X", 0xdeadbeefu, 0xdeadbeefu);
  CHECK_FORMAT("0x1f      |", "%-#10x|", 0x1f);
  CHECK_FORMAT("1777777777777777777777", "%llo", ~0ull);
  CHECK_FORMAT("ffffffffffffffff", "%llx", ~0ull);
}

KTEST(vsprintf, qualifiers_cut_and_widen) {
  CHECK_FORMAT("1", "%hhu", 257);
  CHECK_FORMAT("-1", "%hhd", 255);
  CHECK_FORMAT("-1", "%hd", 65535);
  CHECK_FORMAT("65535", "%hu", -1);
  CHECK_FORMAT("-9223372036854775808", "%lld", LLONG_MIN);
  CHECK_FORMAT("18446744073709551615", "%llu", ~0ull);
  CHECK_FORMAT("12345678901234567890", "%llu", 12345678901234567890ull);
  CHECK_FORMAT("100000000", "%llu", 100000000ull);
  CHECK_FORMAT("1000000000000", "%llu", 1000000000000ull);
  CHECK_FORMAT("99999999", "%u", 99999999u);
  CHECK_FORMAT("-12", "%zd", static_cast<ssize_t>(-12));
  CHECK_FORMAT("18446744073709551615", "%tu", static_cast<ptrdiff_t>(-1));
  CHECK_FORMAT("-7", "%ld", -7L);
  // long follows the build: 64 bits here, 32 on the board.
  CHECK_FORMAT(sizeof(long) == 8 ? "18446744073709551615" : "4294967295", "%lu", -1UL);
}

// Decimal text by plain division, to check the reciprocal conversion.
void reference_decimal(u64 v, char* out) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *out++ = tmp[--n];
  *out = 0;
}

bool decimal_matches(u64 v) {
  char got[32], want[32];
  snprintf(got, sizeof(got), "%llu", static_cast<unsigned long long>(v));
  reference_decimal(v, want);
  if (ktest::strings_equal(got, want)) return true;
  ktest::fail_strings(__FILE__, __LINE__, "%llu", "reference", got, want);
  return false;
}

KTEST(vsprintf, decimal_conversion_matches_division) {
  // Powers of ten and their neighbours through the whole 64-bit range, then
  // pseudo-random values of every magnitude.
  u64 p = 1;
  for (int i = 0; i < 20; ++i, p *= 10) {
    const u64 values[] = {p - 1, p, p + 1, p * 3 + 7, p * 9 + 9};
    for (u64 v : values)
      if (!decimal_matches(v)) return;
  }
  u64 x = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 4000; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    if (!decimal_matches(x >> (i % 64))) return;
  }
}

KTEST(vsprintf, characters_strings_and_percent) {
  CHECK_FORMAT("  x|x  |", "%3c|%-3c|", 'x', 'x');
  CHECK_FORMAT("(null)", "%s", static_cast<const char*>(nullptr));
  CHECK_FORMAT("(null)", "%s", reinterpret_cast<const char*>(4095));
  CHECK_FORMAT("abc", "%.3s", "abcdef");
  CHECK_FORMAT("abcdef", "%.s", "abcdef");
  CHECK_FORMAT("   ab|ab   |", "%5s|%-5s|", "ab", "ab");
  CHECK_FORMAT("   ab", "%05s", "ab");
  CHECK_FORMAT("100%", "100%%");
  CHECK_FORMAT("%y", "%y");
  CHECK_FORMAT("%q", "%5q");
  CHECK_FORMAT("end %", "end %");
}

KTEST(vsprintf, star_width_and_precision) {
  CHECK_FORMAT("42    |", "%*d|", -6, 42);
  CHECK_FORMAT("    42", "%*d", 6, 42);
  CHECK_FORMAT("", "%.*s", -1, "abc");
  CHECK_FORMAT("ab", "%.*s", 2, "abc");
  CHECK_FORMAT("  007", "%*.*d", 5, 3, 7);
  // Widths and precisions are cut to 16 bits; a negative result pads nothing.
  CHECK_FORMAT("5|", "%99999999999d|", 5);
  CHECK_FORMAT("5|", "%.99999999999d|", 5);
  CHECK_FORMAT("5|", "%*d|", 65536, 5);
}

KTEST(vsprintf, truncation_and_results) {
  char buf[8];
  memset(buf, 'x', sizeof(buf));
  KEXPECT_EQ(snprintf(buf, 5, "%s", "0123456789"), 10);
  KEXPECT_STREQ(buf, "0123");
  KEXPECT_EQ(buf[5], 'x');
  memset(buf, 'x', sizeof(buf));
  KEXPECT_EQ(snprintf(buf, 0, "%s", "0123456789"), 10);
  KEXPECT_EQ(buf[0], 'x');
  KEXPECT_EQ(snprintf(nullptr, 0, "%d-%s", 12, "ab"), 5);
  KEXPECT_EQ(scnprintf(buf, 5, "%s", "0123456789"), 4);
  KEXPECT_EQ(scnprintf(buf, 0, "%s", "0123456789"), 0);
  KEXPECT_EQ(scnprintf(buf, 8, "%s", "abc"), 3);
  KEXPECT_EQ(snprintf(buf, 1, "abc"), 3);
  KEXPECT_EQ(buf[0], 0);
  KEXPECT_EQ(sprintf(buf, "%d", 1234567), 7);
  KEXPECT_STREQ(buf, "1234567");
}

KTEST(vsprintf, oversized_buffer_size_writes_nothing) {
  char buf[4] = "abc";
  KEXPECT_EQ(snprintf(buf, static_cast<size_t>(INT_MAX) + 1, "zz"), 0);
  KEXPECT_STREQ(buf, "abc");
}

KTEST(vsprintf, written_count_includes_cut_output) {
  char buf[4];
  int n = -1;
  signed char small = -1;
  KEXPECT_EQ(snprintf(buf, sizeof(buf), "abcdef%n%hhn", &n, &small), 6);
  KEXPECT_EQ(n, 6);
  KEXPECT_EQ(small, 6);
  long long wide = -1;
  snprintf(buf, sizeof(buf), "ab%lln", &wide);
  KEXPECT_EQ(wide, 2);
}

KTEST(vsprintf, num_to_str) {
  char buf[24];
  KEXPECT_EQ(num_to_str(buf, sizeof(buf), 0), 1);
  KEXPECT_EQ(buf[0], '0');
  memset(buf, 'x', sizeof(buf));
  KEXPECT_EQ(num_to_str(buf, 4, 12345), 0);
  KEXPECT_EQ(buf[0], 'x');
  KEXPECT_EQ(num_to_str(buf, 5, 12345), 5);
  KEXPECT_EQ(memcmp(buf, "12345", 5), 0);
  KEXPECT_EQ(num_to_str(buf, sizeof(buf), ~0ull), 20);
  KEXPECT_EQ(memcmp(buf, "18446744073709551615", 20), 0);
}

KTEST(vsprintf, plain_pointers_print_kernel_addresses) {
  const void* kernel = from_kaddr(0x80001000);
  CHECK_FORMAT("80001000", "%p", kernel);
  CHECK_FORMAT("0x80001000", "%#p", kernel);
  CHECK_FORMAT("  80001000", "%10p", kernel);
  CHECK_FORMAT("  (null)", "%p", static_cast<void*>(nullptr));
  CHECK_FORMAT("(null)", "%3p", static_cast<void*>(nullptr));
  CHECK_FORMAT("80001000", "%pZ", kernel);  // unknown letters print the pointer
  CHECK_FORMAT("80001000!", "%pZZ9!", kernel);
  CHECK_FORMAT("80001000", "%pI", kernel);
  CHECK_FORMAT("80001000", "%pNX", kernel);
}

KTEST(vsprintf, restricted_pointers) {
  const void* kernel = from_kaddr(0x80002000);
  int saved = kptr_restrict;
  kptr_restrict = 0;
  CHECK_FORMAT("80002000", "%pK", kernel);
  CHECK_FORMAT("00000000", "%pK", static_cast<void*>(nullptr));
  kptr_restrict = 1;  // the kernel itself holds the capability
  CHECK_FORMAT("80002000", "%pK", kernel);
  kptr_restrict = 2;
  CHECK_FORMAT("00000000", "%pK", kernel);
  kptr_restrict = saved;
}

KTEST(vsprintf, network_addresses) {
  const u8 v4[] = {192, 168, 1, 1};
  CHECK_FORMAT("192.168.1.1", "%pI4", v4);
  CHECK_FORMAT("192.168.001.001", "%pi4", v4);
  CHECK_FORMAT("1.1.168.192", "%pI4h", v4);
  CHECK_FORMAT("1.1.168.192", "%pI4l", v4);
  CHECK_FORMAT("192.168.1.1", "%pI4n", v4);
  CHECK_FORMAT("    192.168.1.1|", "%15pI4|", v4);

  const u8 mac[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0xa5};
  CHECK_FORMAT("00:11:22:33:44:a5", "%pM", mac);
  CHECK_FORMAT("00-11-22-33-44-a5", "%pMF", mac);
  CHECK_FORMAT("a5:44:33:22:11:00", "%pMR", mac);
  CHECK_FORMAT("0011223344a5", "%pm", mac);
  CHECK_FORMAT("a54433221100", "%pmR", mac);

  const u8 v6[] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
  CHECK_FORMAT("2001:0db8:0000:0000:0001:0000:0000:0001", "%pI6", v6);
  CHECK_FORMAT("20010db8000000000001000000000001", "%pi6", v6);
  CHECK_FORMAT("2001:db8::1:0:0:1", "%pI6c", v6);
}

KTEST(vsprintf, compressed_ipv6) {
  struct {
    u8 addr[16];
    const char* text;
  } cases[] = {
      {{}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "fe80::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 1}, "::ffff:192.168.1.1"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x5e, 0xfe, 192, 0, 2, 1}, "fe80::5efe:192.0.2.1"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 2, 0, 0x5e, 0xfe, 192, 0, 2, 1}, "fe80::200:5efe:192.0.2.1"},
      {{0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7}, "1:0:2:3:4:5:6:7"},
      {{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 0, 0, 0}, "1:2:3:4:5:6::"},
      {{0x0a, 0xbc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0f, 0, 0}, "abc::f:0"},
  };
  for (auto& t : cases) CHECK_FORMAT(t.text, "%pI6c", t.addr);
}

KTEST(vsprintf, uuids) {
  const u8 u[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
  CHECK_FORMAT("01234567-89ab-cdef-1032-547698badcfe", "%pU", u);
  CHECK_FORMAT("01234567-89ab-cdef-1032-547698badcfe", "%pUb", u);
  CHECK_FORMAT("01234567-89AB-CDEF-1032-547698BADCFE", "%pUB", u);
  CHECK_FORMAT("67452301-ab89-efcd-1032-547698badcfe", "%pUl", u);
  CHECK_FORMAT("67452301-AB89-EFCD-1032-547698BADCFE", "%pUL", u);
}

KTEST(vsprintf, hex_buffers) {
  const u8 bytes[] = {1, 2, 0xab};
  CHECK_FORMAT("01 02 ab", "%*ph", 3, bytes);
  CHECK_FORMAT("01:02:ab", "%*phC", 3, bytes);
  CHECK_FORMAT("01-02-ab", "%*phD", 3, bytes);
  CHECK_FORMAT("0102ab", "%*phN", 3, bytes);
  CHECK_FORMAT("01", "%ph", bytes);
  CHECK_FORMAT("[]", "[%*ph]", 0, bytes);
  CHECK_FORMAT("[]", "[%*ph]", 0, static_cast<void*>(nullptr));
  CHECK_FORMAT("(null)", "%*ph", 3, reinterpret_cast<void*>(16));
  // The dump stops once fewer than two bytes of room are left, and what it
  // did not write is not counted.
  char buf[6];
  KEXPECT_EQ(snprintf(buf, sizeof(buf), "%*ph", 3, bytes), 6);
  KEXPECT_STREQ(buf, "01 02");
  KEXPECT_EQ(snprintf(buf, sizeof(buf), "a%*ph", 3, bytes), 6);
  KEXPECT_STREQ(buf, "a01 0");
  KEXPECT_EQ(snprintf(nullptr, 0, "%*ph", 3, bytes), 0);
}

KTEST(vsprintf, hex_buffer_width_caps_at_64) {
  u8 bytes[80];
  for (int i = 0; i < 80; ++i) bytes[i] = static_cast<u8>(i);
  char buf[256];
  KEXPECT_EQ(snprintf(buf, sizeof(buf), "%*phN", 80, bytes), 128);
}

KTEST(vsprintf, resources) {
  resource mem{0x10000000, 0x1fffffff, "pci", IORESOURCE_MEM | IORESOURCE_PREFETCH, nullptr, nullptr, nullptr};
  CHECK_FORMAT("[mem 0x10000000-0x1fffffff pref]", "%pR", &mem);
  CHECK_FORMAT("[mem 0x10000000-0x1fffffff flags 0x2200]", "%pr", &mem);
  resource io{0x3f8, 0x3f8, "serial", IORESOURCE_IO, nullptr, nullptr, nullptr};
  CHECK_FORMAT("[io  0x03f8]", "%pR", &io);
  resource irq{22, 23, "uart", IORESOURCE_IRQ | IORESOURCE_DISABLED, nullptr, nullptr, nullptr};
  CHECK_FORMAT("[irq 22-23 disabled]", "%pR", &irq);
  resource bus{0, 0xff, "bus", IORESOURCE_BUS | IORESOURCE_WINDOW, nullptr, nullptr, nullptr};
  CHECK_FORMAT("[bus 00-ff window]", "%pR", &bus);
  resource dma{3, 3, "dma", IORESOURCE_DMA, nullptr, nullptr, nullptr};
  CHECK_FORMAT("[dma 3]", "%pR", &dma);
  resource odd{0x1000, 0x1fff, "?", IORESOURCE_PREFETCH, nullptr, nullptr, nullptr};
  CHECK_FORMAT("[??? 0x00001000-0x00001fff flags 0x2000]", "%pR", &odd);
  resource all{0, 0xffffffff, "x", IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH | IORESOURCE_WINDOW |
                                       IORESOURCE_DISABLED, nullptr, nullptr, nullptr};
  CHECK_FORMAT("[mem 0x00000000-0xffffffff 64bit pref window disabled]", "%pR", &all);
  CHECK_FORMAT("[io  0x03f8]      |", "%-18pR|", &io);
}

KTEST(vsprintf, numeric_extensions) {
  u64 features = 0x1234;
  CHECK_FORMAT("0x0000000000001234", "%pNF", &features);
  u32 phys = 0x1f00;
  CHECK_FORMAT("0x00001f00", "%pa", &phys);
  CHECK_FORMAT("0x00001f00", "%4pa", &phys);
}

// Formats outer, whose one conversion is %pV, with the nested format inner
// and the remaining arguments.
int format_nested(char* buf, size_t size, const char* outer, const char* inner, ...) {
  va_list args;
  va_start(args, inner);
  nested_format vf{inner, &args};
  int n = snprintf(buf, size, outer, &vf);
  va_end(args);
  return n;
}

KTEST(vsprintf, nested_formats) {
  char buf[64];
  KEXPECT_EQ(format_nested(buf, sizeof(buf), "<%pV>", "a %d %s", 1, "b"), 7);
  KEXPECT_STREQ(buf, "<a 1 b>");
  KEXPECT_EQ(format_nested(buf, sizeof(buf), "<%8pV>", ""), 2);  // width ignored
  KEXPECT_STREQ(buf, "<>");
  // Cut output still counts in full.
  KEXPECT_EQ(format_nested(buf, 6, "<%pV>", "0123456789"), 12);
  KEXPECT_STREQ(buf, "<0123");
  KEXPECT_EQ(format_nested(buf, 2, "ab%pV-cd", "0123456789"), 15);
  KEXPECT_STREQ(buf, "a");
  // Letters and digits right after %pV belong to the conversion.
  KEXPECT_EQ(format_nested(buf, sizeof(buf), "ab%pVcd", "0123456789"), 12);
}

KTEST(vsprintf, symbols_without_a_table_print_addresses) {
  const void* kernel = from_kaddr(0x80001234);
  CHECK_FORMAT("0x80001234", "%pS", kernel);
  CHECK_FORMAT("0x80001234", "%ps", kernel);
  CHECK_FORMAT("0x80001233", "%pB", kernel);
}

// Both builds name a kernel function as its source does, whatever the
// compiler made of the name.
KTEST(vsprintf, functions_print_by_their_plain_names) {
  CHECK_FORMAT("kasprintf", "%ps", reinterpret_cast<const void*>(&kasprintf));
  CHECK_FORMAT("kasprintf", "%pf", reinterpret_cast<const void*>(&kasprintf));
}

KTEST(vsprintf, kasprintf_allocates_the_exact_length) {
  char* s = kasprintf(GFP_KERNEL, "%s-%d", "eth", 10);
  KASSERT(s != nullptr);
  KEXPECT_STREQ(s, "eth-10");
  kfree(s);
}

}  // namespace
}  // namespace zelvo
