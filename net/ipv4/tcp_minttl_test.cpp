// A TCP sock with a minimum TTL: segments that arrive with a lower TTL are
// dropped and counted before the sock sees them; those at the minimum pass.
#include <zelvo/ktest.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/tcp.h>
#include <zelvo/socket.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

constexpr u16 SERVER_PORT = 4790;

KTEST(tcp_minttl, segments_below_the_minimum_ttl_are_dropped) {
  ktest::lo_connection c(SERVER_PORT);
  // lo's segments arrive with the default TTL of 64.
  const struct {
    int min_ttl;
    bool dropped;
  } cases[] = {{65, true}, {64, false}, {0, false}};
  for (const auto& tc : cases) {
    KEXPECT_EQ(kernel_setsockopt(c.client, SOL_IP, IP_MINTTL, &tc.min_ttl, sizeof tc.min_ttl), 0);
    const ktest::segment ack{"ack", TCPHDR_ACK, 5, 0, 0, 1024, 0, {}, 0};
    ktest::frame f = ktest::tcp_frame(ack, SERVER_PORT, c.client_port(), 12345, 67890);
    u32 drops = tcp_ext_stat("TCPMinTTLDrop");
    ktest::receive(f);
    KEXPECT_EQ(tcp_ext_stat("TCPMinTTLDrop"), drops + (tc.dropped ? 1 : 0));
  }
}

}  // namespace
}  // namespace zelvo
