// The Fast Open server key as net.ipv4.tcp_fastopen_key shows and takes
// it, and the cookies it gives client addresses.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "../../crypto/ktest_crypto.h"
#include "../../kernel/ktest_sysctl.h"
#include "ktest_inet.h"

namespace zelvo {

int sysctl_ipv4_init();

namespace {

constexpr const char* KEY_ROW = "net/ipv4/tcp_fastopen_key";

tcp_fastopen_cookie cookie_of(u32 addr) {
  tcp_fastopen_cookie c{};
  tcp_fastopen_cookie_gen(addr, &c);
  return c;
}

bool same(const tcp_fastopen_cookie& a, const tcp_fastopen_cookie& b) {
  return a.len == b.len && !memcmp(a.val, b.val, TCP_FASTOPEN_COOKIE_SIZE);
}

KTEST(tcp_fastopen, key_row_and_cookies) {
  ktest::inet_up();
  sysctl_ipv4_init();
  ktest::crypto_algs_up();
  char written[] = "1-a2-b3c-d4e5f6\n";
  KEXPECT_EQ(ktest::file_io(KEY_ROW, written, strlen(written), 1), static_cast<ssize_t>(strlen(written)));
  char text[64] = {};
  KEXPECT_EQ(ktest::file_io(KEY_ROW, text, sizeof text - 1, 0), 36);
  KEXPECT_STREQ(text, "00000001-000000a2-00000b3c-00d4e5f6\n");

  const u32 a = htonl_c(0x0A000001), b = htonl_c(0x0A000002);
  tcp_fastopen_cookie first = cookie_of(a);
  KEXPECT_EQ(first.len, static_cast<s8>(TCP_FASTOPEN_COOKIE_SIZE));
  KEXPECT(same(first, cookie_of(a)));
  KEXPECT(!same(first, cookie_of(b)));

  // Three groups are refused and the key stays.
  char three[] = "5-6-7\n";
  KEXPECT_EQ(ktest::file_io(KEY_ROW, three, strlen(three), 1), -EINVAL);
  memset(text, 0, sizeof text);
  ktest::file_io(KEY_ROW, text, sizeof text - 1, 0);
  KEXPECT_STREQ(text, "00000001-000000a2-00000b3c-00d4e5f6\n");
  KEXPECT(same(first, cookie_of(a)));

  // A new key changes every cookie.
  char other[] = "deadbeef-0-0-1\n";
  KEXPECT_EQ(ktest::file_io(KEY_ROW, other, strlen(other), 1), static_cast<ssize_t>(strlen(other)));
  KEXPECT(!same(first, cookie_of(a)));
}

// The Fast Open option of a SYN: a request (no cookie), cookies of 4 to 16
// bytes, and what is not taken.
KTEST(tcp_fastopen, option_parsing) {
  const struct {
    const char* name;
    u8 opt[24];
    int len;
    bool syn;
    int want;  // the cookie length parsed; -1: none
  } cases[] = {
      {"request", {TCPOPT_EXP, 4, 0xF9, 0x89}, 4, true, 0},
      {"8-byte cookie", {TCPOPT_EXP, 12, 0xF9, 0x89, 1, 2, 3, 4, 5, 6, 7, 8}, 12, true, 8},
      {"16-byte cookie", {TCPOPT_EXP, 20, 0xF9, 0x89}, 20, true, 16},
      {"2-byte cookie", {TCPOPT_EXP, 6, 0xF9, 0x89, 1, 2}, 6, true, -1},
      {"18-byte cookie", {TCPOPT_EXP, 22, 0xF9, 0x89}, 22, true, -1},
      {"odd length", {TCPOPT_EXP, 5, 0xF9, 0x89, 1, TCPOPT_EOL}, 6, true, -1},
      {"other magic", {TCPOPT_EXP, 12, 0xF9, 0x88}, 12, true, -1},
      {"not a SYN", {TCPOPT_EXP, 12, 0xF9, 0x89}, 12, false, -1},
      {"cut short", {TCPOPT_EXP, 12, 0xF9, 0x89}, 8, true, -1},
  };
  for (const auto& c : cases) {
    tcp_options_received opt{};
    tcp_fastopen_cookie foc;
    foc.len = -1;
    tcp_parse_options_raw(c.opt, c.len, &opt, c.syn, nullptr, &foc);
    if (!KEXPECT_EQ(static_cast<int>(foc.len), c.want)) printk("case: %s\n", c.name);
    if (c.want == 8) KEXPECT(!memcmp(foc.val, c.opt + 4, 8));
  }
}

}  // namespace
}  // namespace zelvo
