// CRCs against published check values and against bit-by-bit definitions.
#include <zelvo/bitrev.h>
#include <zelvo/crc16.h>
#include <zelvo/crc32.h>
#include <zelvo/ktest.h>

namespace zelvo {
namespace {

const char digits[] = "123456789";

// The definitions the tables are derived from, one bit at a time.
u32 reflected_bitwise(u32 poly, u32 crc, const u8* p, size_t len) {
  while (len--) {
    crc ^= *p++;
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
  }
  return crc;
}

u32 crc32_be_bitwise(u32 crc, const u8* p, size_t len) {
  while (len--) {
    crc ^= static_cast<u32>(*p++) << 24;
    for (int b = 0; b < 8; ++b) crc = (crc << 1) ^ ((crc & 0x80000000u) ? 0x04C11DB7u : 0);
  }
  return crc;
}

// A buffer of bytes that are not all alike, so that mixing words up shows.
void fill_pattern(u8* p, size_t n) {
  u32 x = 0x12345678;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    p[i] = static_cast<u8>(x >> 16);
  }
}

KTEST(crc, check_values) {
  KEXPECT_EQ(crc32_le(~0u, digits, 9), 0x340BC6D9u);
  KEXPECT_EQ(~crc32_le(~0u, digits, 9), 0xCBF43926u);
  KEXPECT_EQ(__crc32c_le(~0u, digits, 9), 0x1CF96D7Cu);
  KEXPECT_EQ(~__crc32c_le(~0u, digits, 9), 0xE3069283u);
  KEXPECT_EQ(crc32_be(~0u, digits, 9), 0x0376E6E7u);
  KEXPECT_EQ(~crc32_be(~0u, digits, 9), 0xFC891918u);
  KEXPECT_EQ(crc16(0, digits, 9), 0xBB3D);
  KEXPECT_EQ(crc_ccitt(0xffff, digits, 9), 0x6F91);
  KEXPECT_EQ(crc_ccitt(0, digits, 9), 0x2189);
  KEXPECT_EQ(crc_itu_t(0, digits, 9), 0x31C3);
  KEXPECT_EQ(crc_itu_t(0xffff, digits, 9), 0x29B1);
}

KTEST(crc, empty_buffer_returns_register) {
  KEXPECT_EQ(crc32_le(0xdeadbeef, digits, 0), 0xdeadbeefu);
  KEXPECT_EQ(__crc32c_le(0x1234, digits, 0), 0x1234u);
  KEXPECT_EQ(crc32_be(0xdeadbeef, digits, 0), 0xdeadbeefu);
  KEXPECT_EQ(crc16(0xabcd, digits, 0), 0xabcd);
}

// Every head alignment and every tail length, against the bit-by-bit form.
KTEST(crc, unaligned_heads_and_tails_match_bitwise) {
  alignas(8) u8 buf[64 + 4];
  fill_pattern(buf, sizeof(buf));
  for (size_t start = 0; start < 4; ++start) {
    for (size_t len = 0; len <= 64; len = len < 16 ? len + 1 : len + 16) {
      const u8* p = buf + start;
      KEXPECT_EQ(crc32_le(~0u, p, len), reflected_bitwise(0xEDB88320u, ~0u, p, len));
      KEXPECT_EQ(__crc32c_le(0x5a5a5a5a, p, len), reflected_bitwise(0x82F63B78u, 0x5a5a5a5a, p, len));
      KEXPECT_EQ(crc32_be(~0u, p, len), crc32_be_bitwise(~0u, p, len));
      KEXPECT_EQ(crc16(0x1234, p, len), reflected_bitwise(0xA001, 0x1234, p, len));
    }
  }
}

KTEST(crc, split_buffer_chains) {
  u8 buf[40];
  fill_pattern(buf, sizeof(buf));
  u32 le = crc32_le(~0u, buf, sizeof(buf));
  u32 c = __crc32c_le(~0u, buf, sizeof(buf));
  u32 be = crc32_be(~0u, buf, sizeof(buf));
  u16 itu = crc_itu_t(0, buf, sizeof(buf));
  u16 ccitt = crc_ccitt(0xffff, buf, sizeof(buf));
  for (size_t cut = 0; cut <= sizeof(buf); ++cut) {
    size_t rest = sizeof(buf) - cut;
    KEXPECT_EQ(crc32_le(crc32_le(~0u, buf, cut), buf + cut, rest), le);
    KEXPECT_EQ(__crc32c_le(__crc32c_le(~0u, buf, cut), buf + cut, rest), c);
    KEXPECT_EQ(crc32_be(crc32_be(~0u, buf, cut), buf + cut, rest), be);
    KEXPECT_EQ(crc_itu_t(crc_itu_t(0, buf, cut), buf + cut, rest), itu);
    KEXPECT_EQ(crc_ccitt(crc_ccitt(0xffff, buf, cut), buf + cut, rest), ccitt);
  }
}

KTEST(bitrev, values) {
  struct {
    u32 in, out;
  } cases32[] = {{0x00000001, 0x80000000}, {0x12345678, 0x1E6A2C48}, {0xffffffff, 0xffffffff}, {0, 0}};
  for (auto& c : cases32) KEXPECT_EQ(bitrev32(c.in), c.out);
  KEXPECT_EQ(bitrev16(0x0001), 0x8000);
  KEXPECT_EQ(bitrev16(0x1234), 0x2C48);
  KEXPECT_EQ(byte_rev_table[1], 128);
  KEXPECT_EQ(byte_rev_table[2], 64);
  KEXPECT_EQ(byte_rev_table[3], 192);
}

}  // namespace
}  // namespace zelvo
