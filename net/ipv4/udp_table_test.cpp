// UDP's port tables: automatic ports within the local range, sharing a port
// between socks of one owner, and the choice among them by flow.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/fs.h>
#include <zelvo/net/udp.h>
#include <zelvo/string.h>

#include "../../fs/ktest_user.h"
#include "ktest_inet.h"

namespace zelvo {
namespace {

using ktest::LOOPBACK;

socket* udp_socket() {
  socket* s = nullptr;
  if (sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s)) return nullptr;
  return s;
}

int bind_to(socket* s, u32 addr, u16 port) {
  sockaddr_in a{AF_INET, cpu_to_be16(port), addr, {}};
  return kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

u16 bound_port(socket* s) { return inet_num(s->sk); }

// A datagram from 127.0.0.1:sport to 127.0.0.1:dport, without a checksum.
void inject_udp(u16 sport, u16 dport) {
  constexpr u32 LEN = 12;
  ktest::frame f = ktest::ipv4_frame(IPPROTO_UDP, LEN);
  udphdr uh{cpu_to_be16(sport), cpu_to_be16(dport), cpu_to_be16(LEN), 0};
  memcpy(f.payload(), &uh, sizeof uh);
  ktest::inject(f);
}

u32 queued(socket* s) { return skb_queue_len(&s->sk->receive_queue); }

KTEST(udp_table, wildcard_hash_is_the_mix_of_address_zero) {
  const u16 ports[] = {0, 53, 0xFFFF};
  for (u16 port : ports) KEXPECT_EQ(udp4_portaddr_hash(0, port), 0xC0B0A2C2u ^ port);
}

KTEST(udp_table, automatic_ports_stay_in_the_range_until_it_runs_out) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  const int saved[2] = {sysctl_local_ports[0], sysctl_local_ports[1]};
  // Three ports on three port chains, then one port that a walk of its
  // chain must find among all the chain's ports.
  const struct {
    int low, high;
  } ranges[] = {{41000, 41002}, {41000, 41000}};
  for (const auto& r : ranges) {
    sysctl_local_ports[0] = r.low;
    sysctl_local_ports[1] = r.high;
    const int count = r.high - r.low + 1;
    socket* socks[3] = {};
    bool seen[3] = {};
    for (int i = 0; i < count; ++i) {
      socks[i] = udp_socket();
      KASSERT(socks[i]);
      KEXPECT_EQ(bind_to(socks[i], LOOPBACK, 0), 0);
      int port = bound_port(socks[i]);
      KEXPECT(port >= r.low && port <= r.high);
      if (port >= r.low && port <= r.high) {
        KEXPECT(!seen[port - r.low]);
        seen[port - r.low] = true;
      }
    }
    socket* extra = udp_socket();
    KASSERT(extra);
    KEXPECT_EQ(bind_to(extra, 0, 0), -EADDRINUSE);
    sock_release(extra);
    for (int i = 0; i < count; ++i) sock_release(socks[i]);
  }
  sysctl_local_ports[0] = saved[0];
  sysctl_local_ports[1] = saved[1];
  ktest::reset_lo();
}

// Port sharing needs the flag on both socks and one owner; once shared, a
// flow always reaches the same sock and flows spread over both.
KTEST(udp_table, shared_port_keeps_each_flow_on_one_sock) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  constexpr u16 PORT = 7350;
  socket* a = udp_socket();
  socket* b = udp_socket();
  KASSERT(a && b);
  a->sk->sk_reuseport = 1;
  KEXPECT_EQ(bind_to(a, LOOPBACK, PORT), 0);

  const struct {
    u8 reuseport;
    u32 uid;
    int result;
  } binds[] = {
      {0, 0, -EADDRINUSE},    // the flag missing on one
      {1, 1000, -EADDRINUSE}, // another owner
      {1, 0, 0},              // both flagged, one owner
  };
  for (const auto& c : binds) {
    b->sk->sk_reuseport = c.reuseport;
    SOCK_INODE(b)->i_uid = kuid_t{c.uid};
    KEXPECT_EQ(bind_to(b, LOOPBACK, PORT), c.result);
  }

  u32 got_a = 0, got_b = 0;
  for (u16 sport = 2000; sport < 2032; ++sport) {
    u32 before_a = queued(a);
    inject_udp(sport, PORT);
    inject_udp(sport, PORT);
    u32 to_a = queued(a) - before_a;
    KEXPECT(to_a == 0 || to_a == 2);  // both datagrams of a flow on one sock
    got_a += to_a;
    got_b = queued(b);
  }
  KEXPECT_EQ(got_a + got_b, 64u);
  KEXPECT(got_a > 0 && got_b > 0);
  sock_release(a);
  sock_release(b);
  ktest::reset_lo();
}

// Long port chains as programs see them: many addresses on one port, and
// many connected sockets on one port, found through the address chains.
KTEST(udp_table, many_sockets_on_one_port_from_programs) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  const char* const cases[] = {"addresses", "connected"};
  for (const char* name : cases) {
    ktest::exec_env env;
    ktest::program_run run(env, "udp_ports", name);
    char expected[32];
    snprintf(expected, sizeof expected, "%s: ok\n", name);
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), expected);
    KEXPECT_EQ(run.status, 0);
  }
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
