// Address parsers: accepted and refused texts, the stop position, the
// delimiter and length limits, and that a failure leaves the destination
// alone.
#include <zelvo/ktest.h>
#include <zelvo/net/addr_parse.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

constexpr u8 UNTOUCHED = 0xA5;

KTEST(addr_parse, ipv4_texts) {
  struct {
    const char* text;
    int len;
    int delim;
    int ok;
    u8 addr[4];
    int stop;  // offset of the stop position
  } cases[] = {
      {"0.0.0.0", -1, -1, 1, {0, 0, 0, 0}, 7},
      {"255.255.255.255", -1, -1, 1, {255, 255, 255, 255}, 15},
      {"192.168.001.010", -1, -1, 1, {192, 168, 1, 10}, 15},
      {"10.0.0.1:80", -1, ':', 1, {10, 0, 0, 1}, 8},
      {"10.0.0.1/24", -1, '/', 1, {10, 0, 0, 1}, 8},
      {"10.0.0.1 x", -1, -1, 1, {10, 0, 0, 1}, 8},   // any other character ends it without a delimiter
      {"10.0.0.1 x", -1, '/', 0, {}, 8},              // with one it is invalid
      {"10.0.0.12", 8, -1, 1, {10, 0, 0, 1}, 8},      // the length ends the text
      {"256.1.1.1", -1, -1, 0, {}, 2},
      {"1.2.3", -1, -1, 0, {}, 5},
      {"1.2.3.4.5", -1, -1, 0, {}, 7},
      {"1..2.3", -1, -1, 0, {}, 2},
      {".1.2.3", -1, -1, 0, {}, 0},
      {"1.2.3.", -1, -1, 0, {}, 6},
      {"1.2.3.a", -1, -1, 0, {}, 6},
      {"", -1, -1, 0, {}, 0},
  };
  for (auto& t : cases) {
    u8 dst[4];
    memset(dst, UNTOUCHED, sizeof dst);
    const char* end = nullptr;
    if (!KEXPECT_EQ(in4_pton(t.text, t.len, dst, t.delim, &end), t.ok)) ktest::fail(__FILE__, __LINE__, t.text);
    if (!KEXPECT_EQ(end - t.text, t.stop)) ktest::fail(__FILE__, __LINE__, t.text);
    u8 want[4];
    if (t.ok) memcpy(want, t.addr, 4);
    else memset(want, UNTOUCHED, 4);
    if (!KEXPECT(!memcmp(dst, want, 4))) ktest::fail(__FILE__, __LINE__, t.text);
  }
}

KTEST(addr_parse, ipv6_texts) {
  struct {
    const char* text;
    int ok;
    u8 addr[16];
  } cases[] = {
      {"::", 1, {}},
      {"::1", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"fe80::1", 1, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"FE80::a:B", 1, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xa, 0, 0xb}},
      {"1:2:3:4:5:6:7:8", 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {"1::", 1, {0, 1}},
      {"::ffff:1.2.3.4", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
      {"1:2:3:4:5:6:1.2.3.4", 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}},
      {"1:2:3:4:5:6:7", 0, {}},
      {"1::2::3", 0, {}},
      {"12345::", 0, {}},
      {"1:2:3:4:5:6:7:8:9", 0, {}},
      {":1::", 0, {}},
      {"1:::2", 0, {}},
      {"::ffff:1.2.3", 0, {}},
      {"::ffff:1.2.3.256", 0, {}},
      {"1:2:3:4:5:6:7:1.2.3.4", 0, {}},
      {"g::", 0, {}},
      {"", 0, {}},
  };
  for (auto& t : cases) {
    u8 dst[16];
    memset(dst, UNTOUCHED, sizeof dst);
    if (!KEXPECT_EQ(in6_pton(t.text, -1, dst, -1, nullptr), t.ok)) ktest::fail(__FILE__, __LINE__, t.text);
    u8 want[16];
    if (t.ok) memcpy(want, t.addr, 16);
    else memset(want, UNTOUCHED, 16);
    if (!KEXPECT(!memcmp(dst, want, 16))) ktest::fail(__FILE__, __LINE__, t.text);
  }
}

KTEST(addr_parse, ipv6_stop_position_and_delimiter) {
  u8 dst[16];
  const char* end = nullptr;
  const char bracketed[] = "fe80::1]:80";
  KEXPECT_EQ(in6_pton(bracketed, -1, dst, ']', &end), 1);
  KEXPECT_EQ(end - bracketed, 7);
  const char tail[] = "::1.2.3.4,x";
  KEXPECT_EQ(in6_pton(tail, -1, dst, ',', &end), 1);
  KEXPECT_EQ(end - tail, 9);
  KEXPECT_EQ(dst[12], 1);
  KEXPECT_EQ(dst[15], 4);
  // A length that cuts the text short ends it there.
  KEXPECT_EQ(in6_pton("::12345", 4, dst, -1, &end), 1);
  KEXPECT_EQ(dst[14], 0x00);
  KEXPECT_EQ(dst[15], 0x12);
  const char bad[] = "1::2::3";
  KEXPECT_EQ(in6_pton(bad, -1, dst, -1, &end), 0);
  KEXPECT_EQ(end - bad, 5);
}

KTEST(addr_parse, mac_texts) {
  struct {
    const char* text;
    int ok;
    u8 mac[6];
  } cases[] = {
      {"00:11:22:33:44:55", 1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"AA:bb:CC:dd:EE:ff", 1, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
      {"00:11:22:33:44:55 trailing", 1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"00-11-22-33-44-55", 0, {}},
      {"0:11:22:33:44:55", 0, {}},
      {"00:11:22:33:44:5", 0, {}},
      {"00:11:22:33:44:5g", 0, {}},
      {"", 0, {}},
  };
  for (auto& t : cases) {
    u8 dst[6];
    memset(dst, UNTOUCHED, sizeof dst);
    if (!KEXPECT_EQ(mac_pton(t.text, dst), t.ok)) ktest::fail(__FILE__, __LINE__, t.text);
    u8 want[6];
    if (t.ok) memcpy(want, t.mac, 6);
    else memset(want, UNTOUCHED, 6);
    if (!KEXPECT(!memcmp(dst, want, 6))) ktest::fail(__FILE__, __LINE__, t.text);
  }
}

}  // namespace
}  // namespace zelvo
