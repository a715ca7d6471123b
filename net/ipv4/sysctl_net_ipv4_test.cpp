// The net.ipv4 rows beyond the plain numbers: their defaults, the writes
// their bounds and handlers refuse or rewrite, and the reserved ports that
// automatic binding skips.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net/udp.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "../../kernel/ktest_sysctl.h"
#include "ktest_inet.h"

namespace zelvo {

int sysctl_ipv4_init();

namespace {

using ktest::file_io;

// The text a row reads back.
const char* read_setting(const char* name, char* buf, size_t len) {
  memset(buf, 0, len);
  file_io(name, buf, len - 1, 0);
  return buf;
}

ssize_t write_setting(const char* name, const char* text) {
  char buf[64];
  strlcpy(buf, text, sizeof buf);
  return file_io(name, buf, strlen(buf), 1);
}

KTEST(ipv4_sysctl, defaults) {
  ktest::inet_up();
  KASSERT_EQ(sysctl_ipv4_init(), 0);
  static const struct {
    const char* name;
    const char* value;
  } rows[] = {
      {"net/ipv4/tcp_timestamps", "1\n"},         {"net/ipv4/tcp_dsack", "1\n"},
      {"net/ipv4/tcp_stdurg", "0\n"},             {"net/ipv4/tcp_retrans_collapse", "1\n"},
      {"net/ipv4/tcp_slow_start_after_idle", "1\n"}, {"net/ipv4/tcp_tso_win_divisor", "3\n"},
      {"net/ipv4/tcp_adv_win_scale", "1\n"},      {"net/ipv4/tcp_app_win", "31\n"},
      {"net/ipv4/tcp_workaround_signed_windows", "0\n"}, {"net/ipv4/tcp_max_ssthresh", "0\n"},
      {"net/ipv4/tcp_cookie_size", "0\n"},        {"net/ipv4/ip_dynaddr", "0\n"},
      {"net/ipv4/ip_early_demux", "1\n"},         {"net/ipv4/inet_peer_threshold", "65664\n"},
      {"net/ipv4/inet_peer_minttl", "120\n"},     {"net/ipv4/inet_peer_maxttl", "600\n"},
      {"net/ipv4/tcp_keepalive_time", "7200\n"},  {"net/ipv4/ip_local_reserved_ports", "\n"},
  };
  char buf[64];
  for (const auto& r : rows)
    if (!KEXPECT_STREQ(read_setting(r.name, buf, sizeof buf), r.value)) printk("row: %s\n", r.name);
  KEXPECT_EQ(sysctl_tcp_keepalive_time, static_cast<int>(7200 * HZ));
}

KTEST(ipv4_sysctl, writes_refused_or_rewritten) {
  ktest::inet_up();
  KASSERT_EQ(sysctl_ipv4_init(), 0);
  const int ports[2] = {sysctl_local_ports[0], sysctl_local_ports[1]};
  const int retries[2] = {sysctl_tcp_retries1, sysctl_tcp_retries2};
  const int scale = sysctl_tcp_adv_win_scale;
  static const struct {
    const char* name;
    const char* text;
    int result;          // of the write
    const char* after;   // what the row then reads
  } rows[] = {
      {"net/ipv4/ip_local_port_range", "40000 30000", -EINVAL, "32768\t61000\n"},
      {"net/ipv4/ip_local_port_range", "0 1000", -EINVAL, "32768\t61000\n"},
      {"net/ipv4/ip_local_port_range", "30000 40000", 11, "30000\t40000\n"},
      {"net/ipv4/ping_group_range", "10 5", 4, "1\t0\n"},
      {"net/ipv4/ping_group_range", "100 200", 7, "100\t200\n"},
      {"net/ipv4/ping_group_range", "-1 5", -EINVAL, "100\t200\n"},
      {"net/ipv4/ping_group_range", "1 0", 3, "1\t0\n"},
      {"net/ipv4/tcp_retries1", "256", -EINVAL, "3\n"},
      {"net/ipv4/tcp_retries2", "1000", 4, "1000\n"},
      {"net/ipv4/tcp_adv_win_scale", "32", -EINVAL, "1\n"},
      {"net/ipv4/tcp_adv_win_scale", "-2", 2, "-2\n"},
      {"net/ipv4/tcp_available_congestion_control", "reno", -EPERM, nullptr},
  };
  char buf[64];
  for (const auto& r : rows) {
    bool ok = KEXPECT_EQ(write_setting(r.name, r.text), r.result);
    if (r.after) ok = KEXPECT_STREQ(read_setting(r.name, buf, sizeof buf), r.after) && ok;
    if (!ok) printk("row: %s <- %s\n", r.name, r.text);
  }
  // A negative scale offers only a fraction of the memory.
  KEXPECT_EQ(tcp_win_from_space(4096), 1024u);
  sysctl_local_ports[0] = ports[0];
  sysctl_local_ports[1] = ports[1];
  sysctl_tcp_retries1 = retries[0];
  sysctl_tcp_retries2 = retries[1];
  sysctl_tcp_adv_win_scale = scale;
  KEXPECT_EQ(tcp_win_from_space(4096), 2048u);
}

KTEST(ipv4_sysctl, reserved_ports_are_skipped_by_automatic_binding) {
  ktest::inet_up();
  KASSERT_EQ(sysctl_ipv4_init(), 0);
  const int ports[2] = {sysctl_local_ports[0], sysctl_local_ports[1]};
  sysctl_local_ports[0] = 41100;
  sysctl_local_ports[1] = 41103;
  KEXPECT_EQ(write_setting("net/ipv4/ip_local_reserved_ports", "41100-41101,41103"), 17);
  char buf[64];
  KEXPECT_STREQ(read_setting("net/ipv4/ip_local_reserved_ports", buf, sizeof buf), "41100-41101,41103\n");
  const int types[] = {SOCK_DGRAM, SOCK_STREAM};
  for (int type : types) {
    socket* s = nullptr;
    KASSERT_EQ(sock_create_kern(AF_INET, type, 0, &s), 0);
    sockaddr_in a{AF_INET, 0, 0, {}};
    KEXPECT_EQ(kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (!KEXPECT_EQ(inet_num(s->sk), 41102)) printk("type %d\n", type);
    sock_release(s);
  }
  KEXPECT_EQ(write_setting("net/ipv4/ip_local_reserved_ports", "\n"), 1);
  KEXPECT_STREQ(read_setting("net/ipv4/ip_local_reserved_ports", buf, sizeof buf), "\n");
  sysctl_local_ports[0] = ports[0];
  sysctl_local_ports[1] = ports[1];
}

}  // namespace
}  // namespace zelvo
