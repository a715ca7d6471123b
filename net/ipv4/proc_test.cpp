// IPv4's files under /proc/net and its net.ipv4 settings as start-up
// leaves them.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../kernel/ktest_sysctl.h"
#include "ktest_inet.h"

namespace zelvo {

int sysctl_ipv4_init();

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
  KEXPECT(line_starting(text, "UdpLite: 0 0 0 0 0 0\n") != nullptr);
  KASSERT(ktest::proc_net_text("netstat", text, size) > 0);
  KEXPECT(line_starting(text, "TcpExt: SyncookiesSent SyncookiesRecv") != nullptr);
  KEXPECT(line_starting(text, "IpExt: InNoRoutes InTruncatedPkts") != nullptr);
  KASSERT(ktest::proc_net_text("sockstat", text, size) > 0);
  KEXPECT(line_starting(text, "sockets: used ") == text);
  KEXPECT(line_starting(text, "TCP: inuse 0 orphan 0 tw 0 alloc 0 mem 0\n") != nullptr);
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
  char range[] = "0 0";
  KEXPECT_EQ(file_io("net/ipv4/ping_group_range", range, 3, 1), 3);
  KEXPECT_EQ(sysctl_ping_group_range[0], 0u);
  KEXPECT_EQ(sysctl_ping_group_range[1], 0u);
  char ttl[] = "0";
  KEXPECT_EQ(file_io("net/ipv4/ip_default_ttl", ttl, 1, 1), -EINVAL);
  sysctl_ping_group_range[0] = 1;
  sysctl_ping_group_range[1] = 0;
}

}  // namespace
}  // namespace zelvo
