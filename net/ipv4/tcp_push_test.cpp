// PSH on the wire: the segment that ends a write carries it, the segments
// before it do not, data announced to follow (MSG_MORE) goes without, and
// the segment a window probe sends carries it.
#include <zelvo/gfp.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/net_filter.h>
#include <zelvo/net/tcp.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

constexpr u16 PORT = 6160;
constexpr u32 MSS = 1000;

// The data segments the receiver saw, as "bytes" or "bytes+P" items.
char seen[256];
u32 seen_at;

u32 record_segment(const sk_buff* skb, const sock_filter*) {
  const iphdr* iph = ip_hdr(skb);
  const auto* th = reinterpret_cast<const tcphdr*>(reinterpret_cast<const u8*>(iph) + iph->ihl() * 4);
  const u32 payload = be16_to_cpu(iph->tot_len) - iph->ihl() * 4u - th->doff() * 4u;
  if (payload && seen_at < sizeof seen)
    seen_at += static_cast<u32>(snprintf(seen + seen_at, sizeof seen - seen_at, "%s%u%s", seen_at ? " " : "",
                                         payload, (th->flags & TCPHDR_PSH) ? "+P" : ""));
  return skb->len;
}

// One write of the case: len bytes by sendmsg, or from a page by sendpage,
// with MSG_MORE or not.
struct write_op {
  u32 len;
  bool page;
  bool more;
};

int do_write(socket* s, const write_op& w, page* pg, u8* buf) {
  const int flags = MSG_DONTWAIT | (w.more ? MSG_MORE : 0);
  local_bh_disable();
  int n;
  if (w.page) {
    n = static_cast<int>(kernel_sendpage(s, pg, 0, w.len, flags));
  } else {
    kvec v{buf, w.len};
    msghdr m{};
    m.msg_flags = static_cast<u32>(flags);
    n = kernel_sendmsg(s, &m, &v, 1, w.len);
  }
  local_bh_enable();
  return n;
}

KTEST(tcp_push, the_last_segment_of_a_write_carries_psh) {
  static const struct {
    const char* name;
    write_op writes[2];
    int count;
    const char* segments;
  } cases[] = {
      // lo segments offloaded packets: whole segments of a write leave as
      // one packet of several.
      {"a write ending in a short segment", {{3500, false, false}}, 1, "3000 500+P"},
      {"a write of whole segments", {{3000, false, false}}, 1, "3000+P"},
      // The held 500 bytes go when the peer acknowledges the first segment
      // (Nagle lets a short segment go with nothing in flight), without PSH.
      {"more data announced, then the rest", {{1500, false, true}, {500, false, false}}, 2, "1000 500 500+P"},
      {"pages", {{2500, true, false}}, 1, "1000 1000 500+P"},
      {"pages, more announced, then the rest", {{1500, true, true}, {700, true, false}}, 2, "1000 500 700+P"},
  };
  page* pg = alloc_page(GFP_KERNEL);
  KASSERT(pg != nullptr);
  auto* buf = static_cast<u8*>(kmalloc(4096, GFP_KERNEL));
  KASSERT(buf != nullptr);
  u16 port = PORT;
  for (const auto& c : cases) {
    ktest::lo_connection conn(port++);
    request_sock* req = inet_csk(conn.server->sk)->icsk_accept_queue.accept_head;
    KASSERT(req != nullptr && req->child_sock != nullptr);
    sock* child = req->child_sock;
    tcp_sock* tp = tcp_sk(conn.client->sk);
    tp->rx_opt.user_mss_limit = static_cast<u16>(MSS + (tp->header_len - sizeof(tcphdr)));
    socket_filter filter{};
    filter.bpf_func = record_segment;
    seen_at = 0;
    seen[0] = 0;
    __atomic_store_n(&child->sk_filter, &filter, __ATOMIC_RELEASE);
    for (int i = 0; i < c.count; ++i) KEXPECT_EQ(do_write(conn.client, c.writes[i], pg, buf), static_cast<int>(c.writes[i].len));
    __atomic_store_n(&child->sk_filter, static_cast<socket_filter*>(nullptr), __ATOMIC_RELEASE);
    if (!KEXPECT_STREQ(seen, c.segments)) printk("%s\n", c.name);
  }
  kfree(buf);
  __free_page(pg);
}

// A probe sends what the peer's window admits of the unsent data, at most
// one MSS, with PSH: the peer delivers it at once and answers, and its
// answer (a real window) lets the rest of the write follow.
KTEST(tcp_push, window_probe_segment_carries_psh) {
  static const struct {
    const char* name;
    u32 window;
    const char* segments;
  } cases[] = {
      {"window smaller than the data", 600, "600+P 900+P"},
      {"window beyond one segment", 5000, "1000+P 500+P"},
  };
  auto* buf = static_cast<u8*>(kmalloc(1500, GFP_KERNEL));
  KASSERT(buf != nullptr);
  u16 port = PORT + 10;
  for (const auto& c : cases) {
    ktest::lo_connection conn(port++);
    request_sock* req = inet_csk(conn.server->sk)->icsk_accept_queue.accept_head;
    KASSERT(req != nullptr && req->child_sock != nullptr);
    sock* sk = conn.client->sk;
    tcp_sock* tp = tcp_sk(sk);
    tp->rx_opt.user_mss_limit = static_cast<u16>(MSS + (tp->header_len - sizeof(tcphdr)));
    // Queued, not sent: no room in the congestion window.
    const u32 cwnd = tp->cwnd;
    tp->cwnd = 0;
    KEXPECT_EQ(do_write(conn.client, {1500, false, false}, nullptr, buf), 1500);
    tp->cwnd = cwnd;
    socket_filter filter{};
    filter.bpf_func = record_segment;
    seen_at = 0;
    seen[0] = 0;
    __atomic_store_n(&req->child_sock->sk_filter, &filter, __ATOMIC_RELEASE);
    const u32 window = tp->send_window;
    tp->send_window = c.window;
    local_bh_disable();
    KEXPECT_EQ(tcp_write_wakeup(sk), 0);
    local_bh_enable();
    tp->send_window = window;
    __atomic_store_n(&req->child_sock->sk_filter, static_cast<socket_filter*>(nullptr), __ATOMIC_RELEASE);
    if (!KEXPECT_STREQ(seen, c.segments)) printk("%s\n", c.name);
  }
  kfree(buf);
}

}  // namespace
}  // namespace zelvo
