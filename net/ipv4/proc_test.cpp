// IPv4's files under /proc/net and its net.ipv4 settings as start-up
// leaves them.
#include <zelvo/cpumask.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/route.h>
#include <zelvo/net/udp.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../kernel/ktest_sysctl.h"
#include "ktest_inet.h"

namespace zelvo {

int sysctl_ipv4_init();
int ip_rt_sysctl_init();

namespace {

using ktest::file_io;

// The first line of a /proc/net file that starts with prefix, or null.
const char* line_starting(const char* text, const char* prefix) {
  size_t n = strlen(prefix);
  for (const char* p = text; p && *p; p = strchr(p, '\n') ? strchr(p, '\n') + 1 : nullptr)
    if (!strncmp(p, prefix, n)) return p;
  return nullptr;
}

KTEST(inet_proc, statistics_files) {
  ktest::inet_up();
  constexpr size_t size = 8192;
  auto* text = static_cast<char*>(kmalloc(size, GFP_KERNEL));
  KASSERT(ktest::proc_net_text("snmp", text, size) > 0);
  const char* ip = line_starting(text, "Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams");
  KEXPECT(ip != nullptr);
  KEXPECT(line_starting(ip + 1, "Ip: 2 64 ") != nullptr);  // forwarding off, TTL 64
  KEXPECT(line_starting(text, "Tcp: 1 200 120000 -1 ") != nullptr);
  KEXPECT(line_starting(text, "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors\n") != nullptr);
  // UDP-Lite's values are its own counters (they only grow: the UDP-Lite
  // tests before this one have counted into them).
  char lite[96];
  snprintf(lite, sizeof lite, "UdpLite: %u %u %u %u %u %u\n", udplite_statistics[0], udplite_statistics[1],
           udplite_statistics[2], udplite_statistics[3], udplite_statistics[4], udplite_statistics[5]);
  KEXPECT(line_starting(text, lite) != nullptr);
  KASSERT(ktest::proc_net_text("netstat", text, size) > 0);
  KEXPECT(line_starting(text, "TcpExt: SyncookiesSent SyncookiesRecv") != nullptr);
  KEXPECT(line_starting(text, "IpExt: InNoRoutes InTruncatedPkts") != nullptr);
  KASSERT(ktest::proc_net_text("sockstat", text, size) > 0);
  KEXPECT(line_starting(text, "sockets: used ") == text);
  // No TCP socket is left by an earlier test; TIME-WAIT states of their
  // orderly closes last a minute of a clock the tests hold still.
  char tcp[80];
  snprintf(tcp, sizeof tcp, "TCP: inuse 0 orphan 0 tw %d alloc 0 mem 0\n", tcp_death_row.tw_count);
  KEXPECT(line_starting(text, tcp) != nullptr);
  KEXPECT(line_starting(text, "UDPLITE: inuse 0\n") != nullptr);
  KEXPECT(line_starting(text, "FRAG: inuse 0 memory 0\n") != nullptr);
  // UDP-Lite's table starts with its header alone.
  KEXPECT_EQ(ktest::proc_net_text("udplite", text, size), 128);
  kfree(text);
}

// A bound UDP socket and a raw socket appear in their tables.
KTEST(inet_proc, socket_tables) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  socket* udp;
  socket* raw;
  KASSERT(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &udp) == 0);
  KASSERT(sock_create_kern(AF_INET, SOCK_RAW, IPPROTO_ICMP, &raw) == 0);
  sockaddr_in a{AF_INET, cpu_to_be16(0x1234), ktest::LOOPBACK, {}};
  KEXPECT_EQ(kernel_bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  constexpr size_t size = 4096;
  auto* text = static_cast<char*>(kmalloc(size, GFP_KERNEL));
  KASSERT(ktest::proc_net_text("udp", text, size) > 0);
  const char* line = strchr(text, '\n') + 1;
  KEXPECT_EQ(strchr(line, '\n') - line, 127);
  KEXPECT(strstr(line, ": 0100007F:1234 00000000:0000 07 ") != nullptr);
  KASSERT(ktest::proc_net_text("raw", text, size) > 0);
  KEXPECT(strstr(text, "   1: 00000000:0001 00000000:0000 07 ") != nullptr);
  KASSERT(ktest::proc_net_text("sockstat", text, size) > 0);
  KEXPECT(line_starting(text, "UDP: inuse 1 ") != nullptr);
  KEXPECT(line_starting(text, "RAW: inuse 1\n") != nullptr);
  // A ping socket shows its identifier, padded like the UDP lines.
  sysctl_ping_group_range[0] = sysctl_ping_group_range[1] = 0;
  socket* ping;
  KASSERT(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_ICMP, &ping) == 0);
  sockaddr_in pa{AF_INET, cpu_to_be16(0x77), 0, {}};
  KEXPECT_EQ(kernel_bind(ping, reinterpret_cast<sockaddr*>(&pa), sizeof pa), 0);
  KASSERT(ktest::proc_net_text("icmp", text, size) > 0);
  line = strchr(text, '\n') + 1;
  KEXPECT_EQ(strchr(line, '\n') - line, 127);
  KEXPECT(strstr(line, ": 00000000:0077 00000000:0000 07 ") != nullptr);
  sock_release(ping);
  sysctl_ping_group_range[0] = 1;
  sysctl_ping_group_range[1] = 0;
  sock_release(udp);
  sock_release(raw);
  KASSERT(ktest::proc_net_text("sockstat", text, size) > 0);
  KEXPECT(line_starting(text, "UDP: inuse 0 ") != nullptr);
  kfree(text);
  ktest::reset_lo();
}

KTEST(inet_proc, settings_defaults_and_writes) {
  ktest::inet_up();
  sysctl_ipv4_init();
  char buf[64] = {};
  KEXPECT_EQ(file_io("net/ipv4/ping_group_range", buf, sizeof buf, 0), 4);
  KEXPECT_STREQ(buf, "1\t0\n");
  memset(buf, 0, sizeof buf);
  KEXPECT_EQ(file_io("net/ipv4/ip_default_ttl", buf, sizeof buf, 0), 3);
  KEXPECT_STREQ(buf, "64\n");
  memset(buf, 0, sizeof buf);
  KEXPECT_EQ(file_io("net/ipv4/ip_local_port_range", buf, sizeof buf, 0), 12);
  KEXPECT_STREQ(buf, "32768\t61000\n");
  memset(buf, 0, sizeof buf);
  KEXPECT_EQ(file_io("net/ipv4/ipfrag_time", buf, sizeof buf, 0), 3);
  KEXPECT_STREQ(buf, "30\n");
  // The reassembly settings (times in seconds) and the ICMP rate limit
  // (milliseconds between messages, and the limited types as a bit set).
  const struct {
    const char* name;
    const char* value;
  } settings[] = {{"net/ipv4/ipfrag_high_thresh", "4194304\n"},
                  {"net/ipv4/ipfrag_low_thresh", "3145728\n"},
                  {"net/ipv4/ipfrag_secret_interval", "600\n"},
                  {"net/ipv4/ipfrag_max_dist", "64\n"},
                  {"net/ipv4/icmp_ratelimit", "1000\n"},
                  {"net/ipv4/icmp_ratemask", "6168\n"}};
  for (auto& setting : settings) {
    memset(buf, 0, sizeof buf);
    KEXPECT_EQ(file_io(setting.name, buf, sizeof buf, 0), static_cast<int>(strlen(setting.value)));
    KEXPECT_STREQ(buf, setting.value);
  }
  char negative[] = "-1";
  KEXPECT_EQ(file_io("net/ipv4/ipfrag_max_dist", negative, 2, 1), -EINVAL);
  char range[] = "0 0";
  KEXPECT_EQ(file_io("net/ipv4/ping_group_range", range, 3, 1), 3);
  KEXPECT_EQ(sysctl_ping_group_range[0], 0u);
  KEXPECT_EQ(sysctl_ping_group_range[1], 0u);
  char ttl[] = "0";
  KEXPECT_EQ(file_io("net/ipv4/ip_default_ttl", ttl, 1, 1), -EINVAL);
  sysctl_ping_group_range[0] = 1;
  sysctl_ping_group_range[1] = 0;
}

// The route tunables show in their units; "flush" only takes writes, and
// a write invalidates the routes already made.
KTEST(inet_proc, route_settings) {
  ktest::inet_up();
  ip_rt_sysctl_init();
  struct {
    const char* row;
    const char* text;
  } const rows[] = {
      {"gc_thresh", "-1\n"},        {"max_size", "2147483647\n"}, {"gc_min_interval", "0\n"},
      {"gc_min_interval_ms", "500\n"}, {"gc_timeout", "300\n"},    {"gc_interval", "60\n"},
      {"redirect_load", "20\n"},    {"redirect_number", "9\n"},   {"redirect_silence", "20480\n"},
      {"error_cost", "1000\n"},     {"error_burst", "5000\n"},    {"gc_elasticity", "8\n"},
      {"mtu_expires", "600\n"},     {"min_pmtu", "552\n"},        {"min_adv_mss", "256\n"},
  };
  for (const auto& r : rows) {
    char path[64], buf[32] = {};
    snprintf(path, sizeof path, "net/ipv4/route/%s", r.row);
    KEXPECT(file_io(path, buf, sizeof buf, 0) > 0);
    KEXPECT_STREQ(buf, r.text);
  }
  char buf[8] = {};
  KEXPECT(file_io("net/ipv4/route/flush", buf, sizeof buf, 0) < 0);
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  flow_key fl4;
  flowi4_init_output(&fl4, 0, 0, 0, RT_SCOPE_UNIVERSE, 0, 0, ktest::LOOPBACK, 0, 0, 0);
  ipv4_route* rt = ip_route_output_key(&init_net, &fl4);
  KASSERT(!IS_ERR(rt));
  KEXPECT(rt->dst.ops->check(&rt->dst, 0) != nullptr);
  char one[] = "1";
  KEXPECT_EQ(file_io("net/ipv4/route/flush", one, 1, 1), 1);
  KEXPECT(rt->dst.ops->check(&rt->dst, 0) == nullptr);
  ip_rt_put(rt);
  char cost[] = "250";
  KEXPECT_EQ(file_io("net/ipv4/route/error_cost", cost, 3, 1), 3);
  KEXPECT_EQ(ip_rt_error_cost, 250);
  ip_rt_error_cost = HZ;
  ktest::reset_lo();
}

// /proc/net/rt_cache holds only its padded header; /proc/net/stat/rt_cache
// a header and a line of counters per possible CPU.
KTEST(inet_proc, route_statistics_files) {
  ktest::inet_up();
  constexpr size_t size = 4096;
  auto* text = static_cast<char*>(kmalloc(size, GFP_KERNEL));
  KASSERT(text != nullptr);
  KEXPECT_EQ(ktest::proc_net_text("rt_cache", text, size), 128);
  KEXPECT(line_starting(text, "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource") == text);
  ssize_t total = -1;
  for (proc_dir_entry* de = init_net.proc_net_stat->subdir; de; de = de->next) {
    if (strcmp(de->name, "rt_cache")) continue;
    ktest::proc_open_file f(de);
    if (f.open_result) break;
    total = 0;
    for (ssize_t n; (n = f.read(text + total, size - 1 - static_cast<size_t>(total))) > 0;) total += n;
    text[total] = 0;
  }
  KASSERT(total > 0);
  KEXPECT(line_starting(text, "entries  in_hit in_slow_tot in_slow_mc in_no_route in_brd in_martian_dst") == text);
  int lines = 0;
  for (ssize_t i = 0; i < total; ++i) lines += text[i] == '\n';
  KEXPECT_EQ(lines, 1 + cpumask_weight(cpu_possible_mask));
  // Every CPU line has the entry count and sixteen counters.
  const char* first = strchr(text, '\n') + 1;
  KEXPECT_EQ(static_cast<int>(strchr(first, '\n') - first), 17 * 9 + 2);
  kfree(text);
}

}  // namespace
}  // namespace zelvo
