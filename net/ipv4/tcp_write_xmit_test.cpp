// The sending loop over lo, which segments offloaded packets: a bulk
// write leaves in packets of several segments; a multi-segment buffer
// the windows admit only in part waits (at most into the second jiffy)
// for a fuller packet, by the tcp_tso_win_divisor rule; and a packet is
// cut where the congestion window or the peer's window ends.
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_filter.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

constexpr u16 PORT = 6240;
constexpr u32 MSS = 1000;

// What the receiver's filter saw of the data packets: their payloads and
// segment counts, and whether it lets them through.
struct wire_log {
  u32 packets;
  u32 bytes;
  u32 largest;
  u32 most_segs;
  u32 last_payload;
  u32 last_segs;
  bool drop;
};
wire_log wire;

u32 log_packet(const sk_buff* skb, const sock_filter*) {
  const iphdr* iph = ip_hdr(skb);
  const auto* th = reinterpret_cast<const tcphdr*>(reinterpret_cast<const u8*>(iph) + iph->ihl() * 4);
  const u32 payload = be16_to_cpu(iph->tot_len) - iph->ihl() * 4u - th->doff() * 4u;
  if (payload) {
    const u32 segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
    wire.packets++;
    wire.bytes += payload;
    if (payload > wire.largest) wire.largest = payload;
    if (segs > wire.most_segs) wire.most_segs = segs;
    wire.last_payload = payload;
    wire.last_segs = segs;
  }
  return wire.drop ? 0 : skb->len;
}

// A connection on lo whose client sends segments of MSS bytes and whose
// server end logs (and, when asked, drops) what arrives.
struct logged_connection {
  ktest::lo_connection conn;
  sock* sk;
  tcp_sock* tp;
  sock* child;
  socket_filter filter{};

  explicit logged_connection(u16 port, bool drop)
      : conn(port), sk(conn.client->sk), tp(tcp_sk(sk)), child(nullptr) {
    request_sock* req = inet_csk(conn.server->sk)->icsk_accept_queue.accept_head;
    child = req ? req->child_sock : nullptr;
    tp->rx_opt.user_mss_limit = static_cast<u16>(MSS + (tp->header_len - sizeof(tcphdr)));
    wire = wire_log{};
    wire.drop = drop;
    filter.bpf_func = log_packet;
    if (child) __atomic_store_n(&child->sk_filter, &filter, __ATOMIC_RELEASE);
  }
  ~logged_connection() { unhook(); }
  // The server end stops logging (before it is accepted and released).
  void unhook() {
    if (child) __atomic_store_n(&child->sk_filter, static_cast<socket_filter*>(nullptr), __ATOMIC_RELEASE);
    child = nullptr;
  }
  // Writes len bytes of pattern; with cwnd_room 0 they are only queued.
  void write(u32 len, u32 cwnd_room) {
    auto* data = static_cast<u8*>(kmalloc(len, GFP_KERNEL));
    for (u32 i = 0; i < len; ++i) data[i] = static_cast<u8>(i * 7 + 3);
    const u32 cwnd = tp->cwnd;
    if (!cwnd_room) tp->cwnd = tcp_pipe(tp);
    KEXPECT_EQ(ktest::send_over_lo(conn.client, data, len), static_cast<int>(len));
    tp->cwnd = cwnd;
    kfree(data);
  }
  // The loop runs once more, as an ACK or a freed packet would run it.
  void push() {
    local_bh_disable();
    tcp_push(sk, tp->nagle_mode);
    local_bh_enable();
  }
};

KTEST(tcp_write_xmit, bulk_write_leaves_in_multi_segment_packets) {
  constexpr u32 LEN = 200000;
  logged_connection c(PORT, false);
  KASSERT(c.child != nullptr);
  socket* peer = nullptr;
  KASSERT(kernel_accept(c.conn.server, &peer, O_NONBLOCK) == 0);
  auto* out = static_cast<u8*>(kmalloc(LEN, GFP_KERNEL));
  auto* in = static_cast<u8*>(kmalloc(LEN, GFP_KERNEL));
  for (u32 i = 0; i < LEN; ++i) out[i] = static_cast<u8>(i * 31 + (i >> 9));
  u32 sent = 0, got = 0;
  for (int round = 0; round < 1000 && got < LEN; ++round) {
    if (sent < LEN) {
      const int n = ktest::send_over_lo(c.conn.client, out + sent, LEN - sent);
      if (n > 0) sent += static_cast<u32>(n);
    }
    kvec v{in + got, LEN - got};
    msghdr m{};
    const int r = kernel_recvmsg(peer, &m, &v, 1, LEN - got, MSG_DONTWAIT);
    if (r > 0) got += static_cast<u32>(r);
  }
  KEXPECT_EQ(got, LEN);
  KEXPECT(memcmp(in, out, LEN) == 0);
  // Packets of several segments, each segment counted as sent.
  KEXPECT(wire.most_segs > 1);
  KEXPECT(wire.largest > MSS);
  KEXPECT(wire.packets < LEN / MSS);
  KEXPECT(c.tp->data_segs_out >= LEN / MSS);
  kfree(in);
  kfree(out);
  c.unhook();
  sock_release(peer);
}

// Ten segments are in flight (never acknowledged: the receiver drops
// them) and ten more wait in one buffer at the tail of the queue; cwnd is
// then opened by `room` segments.
void set_up_deferral(logged_connection& c, u32 room) {
  c.tp->cwnd = 10;
  c.write(10 * MSS, 10);
  KEXPECT_EQ(c.tp->in_flight, 10u);
  c.write(10 * MSS, 0);
  KEXPECT_EQ(tcp_init_tso_segs(c.sk, tcp_send_head(c.sk), MSS), 10u);
  wire.packets = 0;
  c.tp->cwnd = 10 + room;
}

// The divisor rule: with the divisor d, the buffer goes once the windows
// take a d-th of min(peer's window, cwnd); with 0, more than three
// segments.
KTEST(tcp_write_xmit, divisor_decides_how_much_room_is_enough) {
  static const struct {
    int divisor;
    u32 room;
    bool sent;
  } cases[] = {
      {3, 4, false},  // 4000 < 14000 / 3
      {3, 5, true},   // 5000 >= 15000 / 3
      {1, 9, false},  // 9000 < 19000
      {0, 3, false},  // three segments are not more than three
      {0, 4, true},
  };
  const int saved = sysctl_tcp_tso_win_divisor;
  u16 port = PORT + 10;
  for (const auto& t : cases) {
    sysctl_tcp_tso_win_divisor = t.divisor;
    logged_connection s(port++, true);
    set_up_deferral(s, t.room);
    s.push();
    if (!KEXPECT_EQ(wire.packets, t.sent ? 1u : 0u)) printk("divisor %d, room %u\n", t.divisor, t.room);
    KEXPECT_EQ((s.tp->tso_defer_stamp & 1) != 0, !t.sent);
    if (t.sent) KEXPECT_EQ(wire.last_payload, t.room * MSS);
  }
  sysctl_tcp_tso_win_divisor = saved;
}

// A deferral lasts through the jiffy after it began and ends in the one
// after that; it is not restarted while it runs.
KTEST(tcp_write_xmit, deferral_ends_in_the_second_jiffy) {
  static const struct {
    u32 began_ago;
    bool sent;
  } cases[] = {{0, false}, {1, false}, {2, true}, {5, true}};
  u16 port = PORT + 20;
  for (const auto& t : cases) {
    logged_connection s(port++, true);
    set_up_deferral(s, 2);
    s.push();
    KEXPECT_EQ(wire.packets, 0u);
    KEXPECT(s.tp->tso_defer_stamp & 1);
    const u32 stamp = (static_cast<u32>(jiffies - t.began_ago) << 1) | 1;
    s.tp->tso_defer_stamp = stamp;
    s.push();
    if (!KEXPECT_EQ(wire.packets, t.sent ? 1u : 0u)) printk("began %u jiffies ago\n", t.began_ago);
    KEXPECT_EQ(s.tp->tso_defer_stamp, t.sent ? 0u : stamp);
    if (t.sent) KEXPECT_EQ(wire.last_segs, 2u);
  }
}

// Where a multi-segment buffer is cut (nothing in flight, so it is not
// deferred): at what both windows take, in whole segments unless the
// buffer ends first.
KTEST(tcp_write_xmit, packet_is_cut_where_a_window_ends) {
  static const struct {
    const char* name;
    u32 cwnd;
    u32 window;  // the peer's, from the head
    u32 first_packet;
  } cases[] = {
      {"cwnd", 3, 20000, 3 * MSS},
      {"peer's window inside a segment", 8, 4500, 4 * MSS},
      {"whole buffer", 12, 20000, 10 * MSS},
  };
  u16 port = PORT + 30;
  for (const auto& t : cases) {
    logged_connection c(port++, true);
    c.write(10 * MSS, 0);
    sk_buff* head = tcp_send_head(c.sk);
    KASSERT(head != nullptr);
    KEXPECT_EQ(tcp_init_tso_segs(c.sk, head, MSS), 10u);
    const u32 window = c.tp->send_window;
    c.tp->send_window = TCP_SKB_CB(head)->seq_start + t.window - c.tp->send_unacked;
    c.tp->cwnd = t.cwnd;
    c.push();
    c.tp->send_window = window;
    if (!KEXPECT_EQ(wire.packets ? wire.bytes / wire.packets : 0, t.first_packet)) printk("%s\n", t.name);
    KEXPECT_EQ(c.tp->send_next - TCP_SKB_CB(head)->seq_start, t.first_packet);
    KEXPECT_EQ(c.tp->in_flight, (t.first_packet + MSS - 1) / MSS);
  }
}

}  // namespace
}  // namespace zelvo
