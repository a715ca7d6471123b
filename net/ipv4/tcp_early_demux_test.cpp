// Segments of an established connection find their sock and its cached
// input route before routing (ip_early_demux): the route a segment then
// takes is the cached one only while the setting is on, the route is
// still valid and was learned on the interface the segment came in on.
#include <zelvo/ktest.h>
#include <zelvo/net/route.h>
#include <zelvo/net/tcp.h>
#include <zelvo/printk.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

using ktest::receive;
using ktest::segment;
using ktest::tcp_frame;

constexpr u16 PORT = 4801;

int cached_route_inputs;

// The input of the test's cached route: counts and drops.
int count_input(sk_buff* skb) {
  cached_route_inputs++;
  kfree_skb(skb);
  return 0;
}

struct setting {
  int* where;
  int saved;
  setting(int* w, int value) : where(w), saved(*w) { *w = value; }
  ~setting() { *where = saved; }
};

KTEST(tcp_rx, early_demux_uses_the_cached_input_route_while_valid) {
  static const struct {
    const char* name;
    int early_demux;
    bool same_interface;
    bool stale;
    int inputs;
  } rows[] = {
      {"on", 1, true, false, 1},
      {"off", 0, true, false, 0},
      {"learned on another interface", 1, false, false, 0},
      {"route gone stale", 1, true, true, 0},
  };
  u16 port = PORT;
  for (const auto& r : rows) {
    setting s(&sysctl_ip_early_demux, r.early_demux);
    ktest::lo_connection conn(++port);
    sock* csk = conn.client->sk;
    tcp_sock* tp = tcp_sk(csk);
    ipv4_route* rt = rt_dst_alloc(ktest::loopback(), false, false, false);
    KASSERT(rt != nullptr);
    rt->dst.input = count_input;
    if (r.stale) rt->rt_genid--;
    local_bh_disable();
    if (csk->rx_route) dst_release(csk->rx_route);
    csk->rx_route = &rt->dst;  // the sock takes the allocation's reference
    inet_sk(csk)->rx_route_ifindex = ktest::loopback()->ifindex + (r.same_interface ? 0 : 100);
    local_bh_enable();
    cached_route_inputs = 0;
    segment ack{"ack", TCPHDR_ACK, 5, 0, 0, 1000, 0, {}, 0};
    receive(tcp_frame(ack, port, conn.client_port(), tp->recv_next, tp->send_next));
    if (!KEXPECT_EQ(cached_route_inputs, r.inputs)) printk("%s\n", r.name);
  }
}

}  // namespace
}  // namespace zelvo
