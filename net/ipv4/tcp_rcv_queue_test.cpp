// In-order data on a connection over lo, sent in the peer's name: small
// segments are merged into the receive queue's tail (the memory charged
// to the sock stays that of the buffers queued, the reader gets every
// byte, a FIN keeps a buffer of its own), and header prediction lets the
// segments of a steady flow through until a hole appears, and again once
// it is filled.
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

using ktest::receive;
using ktest::segment;
using ktest::tcp_frame;

constexpr u16 SERVER_PORT = 4931;
constexpr u32 PIECE = 10;
constexpr u32 PIECES = 12;
constexpr u32 BIG = 160;  // a segment large enough to open the window (and to fit a test frame)

u8 byte_at(u32 i) { return static_cast<u8>(i * 13 + 5); }

// The peer's segments to the client of a connection.
struct peer {
  ktest::lo_connection conn;
  sock* sk;
  tcp_sock* tp;
  u16 cport;
  u32 base;     // sequence number of stream byte 0
  u32 tsval;    // the peer's clock, in its timestamps
  bool with_ts;  // the aligned timestamp option, as a steady flow carries it

  peer(u16 port, bool ts)
      : conn(port), sk(conn.client->sk), tp(tcp_sk(sk)), cport(conn.client_port()), base(tp->recv_next),
        tsval(tp->rx_opt.peer_ts_recent), with_ts(ts) {}

  // len bytes of the stream at offset off (FIN after them when fin),
  // with the window and acknowledgement the client expects.
  void send(u32 off, bool fin = false, u32 len = PIECE) {
    segment s{"data", static_cast<u8>(TCPHDR_ACK | (fin ? TCPHDR_FIN : 0)), 5, 0, 0, 0, 0, {}, len};
    s.window = static_cast<u16>(tp->send_window >> tp->rx_opt.send_wscale);
    if (with_ts) {
      s.doff = 8;
      s.options[0] = s.options[1] = TCPOPT_NOP;
      s.options[2] = TCPOPT_TIMESTAMP;
      s.options[3] = TCPOLEN_TIMESTAMP;
      ktest::put_be32(s.options + 4, ++tsval);
      ktest::put_be32(s.options + 8, tp->rx_opt.peer_ts_recent ? tcp_sock_clock(tp) : 0);
    }
    u8 data[BIG];
    for (u32 i = 0; i < len && i < BIG; ++i) data[i] = byte_at(off + i);
    receive(tcp_frame(s, conn.port, cport, base + off, tp->send_next, data));
  }
};

// The receive memory the queued buffers account for.
int queued_truesize(const sock* sk) {
  int sum = 0;
  for (const sk_buff* skb = skb_peek(&sk->receive_queue); skb; skb = skb->next) sum += static_cast<int>(skb->truesize);
  return sum;
}

// Reads until the stream ends: bytes read, and how many are the right ones.
u32 read_stream(socket* s, u32* good) {
  u8 buf[PIECES * PIECE + 16];
  u32 got = 0;
  *good = 0;
  for (;;) {
    kvec v{buf, sizeof buf};
    msghdr m{};
    const int n = kernel_recvmsg(s, &m, &v, 1, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    for (int k = 0; k < n; ++k) *good += buf[k] == byte_at(got + static_cast<u32>(k));
    got += static_cast<u32>(n);
  }
  return got;
}

KTEST(tcp_rx, small_in_order_segments_merge_into_the_queue_tail) {
  static const struct {
    const char* name;
    bool with_ts;  // predicted segments, or ones that take the full checks
  } rows[] = {{"predicted", true}, {"full checks", false}};
  u16 port = SERVER_PORT;
  for (const auto& r : rows) {
    peer p(++port, r.with_ts);
    const u32 merged_before = tcp_ext_statistics[TCPEXT_RCVCOALESCE];
    const u32 hits_before = tcp_ext_statistics[TCPEXT_HPHITS];
    for (u32 k = 0; k < PIECES; ++k) p.send(k * PIECE, k == PIECES - 1);
    const u32 merged = tcp_ext_statistics[TCPEXT_RCVCOALESCE] - merged_before;
    const u32 queued = skb_queue_len(&p.sk->receive_queue);
    bool ok = KEXPECT_EQ(p.tp->recv_next, p.base + PIECES * PIECE + 1);
    ok &= KEXPECT(merged > 0);
    // Every segment was merged or queued; the FIN one is never merged.
    ok &= KEXPECT_EQ(merged + queued, PIECES);
    ok &= KEXPECT(TCP_SKB_CB(skb_peek_tail(&p.sk->receive_queue))->header_flags & TCPHDR_FIN);
    ok &= KEXPECT_EQ(sk_rmem_alloc_get(p.sk), queued_truesize(p.sk));
    ok &= KEXPECT_EQ(tcp_ext_statistics[TCPEXT_HPHITS] - hits_before > 0, r.with_ts);
    u32 good = 0;
    ok &= KEXPECT_EQ(read_stream(p.conn.client, &good), PIECES * PIECE);
    ok &= KEXPECT_EQ(good, PIECES * PIECE);
    ok &= KEXPECT_EQ(sk_rmem_alloc_get(p.sk), 0);
    if (!ok) printk("%s\n", r.name);
  }
}

KTEST(tcp_rx, a_hole_turns_header_prediction_off_until_it_is_filled) {
  peer p(SERVER_PORT + 10, true);
  p.send(0);
  KEXPECT(p.tp->fast_path_word != 0);
  const u32 hits = tcp_ext_statistics[TCPEXT_HPHITS];
  p.send(2 * PIECE);  // beyond a hole
  KEXPECT_EQ(p.tp->fast_path_word, 0u);
  p.send(3 * PIECE);  // continues the held segment: merged into it
  KEXPECT_EQ(skb_queue_len(&p.tp->reorder_queue), 1u);
  KEXPECT_EQ(sk_rmem_alloc_get(p.sk), queued_truesize(p.sk) + static_cast<int>(skb_peek(&p.tp->reorder_queue)->truesize));
  p.send(PIECE);  // fills the hole: all of it goes to the reader
  KEXPECT_EQ(p.tp->recv_next, p.base + 4 * PIECE);
  KEXPECT(p.tp->fast_path_word != 0);
  KEXPECT_EQ(tcp_ext_statistics[TCPEXT_HPHITS], hits);
  p.send(4 * PIECE);
  KEXPECT_EQ(tcp_ext_statistics[TCPEXT_HPHITS], hits + 1);
  KEXPECT_EQ(p.tp->recv_next, p.base + 5 * PIECE);
  u32 good = 0;
  KEXPECT_EQ(read_stream(p.conn.client, &good), 5 * PIECE);
  KEXPECT_EQ(good, 5 * PIECE);
}

// The end of the stream is acknowledged without the peer having to send
// its FIN again: at once, or by the delayed ACK, which the reader's own
// FIN may join.
KTEST(tcp_rx, a_bare_fin_is_acknowledged) {
  peer p(SERVER_PORT + 30, true);
  p.send(0);
  const u32 out = tcp_statistics[TCP_MIB_OUTSEGS];
  segment fin{"fin", TCPHDR_ACK | TCPHDR_FIN, 5, 0, 0, 0, 0, {}, 0};
  fin.window = static_cast<u16>(p.tp->send_window >> p.tp->rx_opt.send_wscale);
  receive(tcp_frame(fin, p.conn.port, p.cport, p.base + PIECE, p.tp->send_next));
  KEXPECT_EQ(static_cast<int>(p.sk->sk_state), static_cast<int>(TCP_CLOSE_WAIT));
  const bool sent = tcp_statistics[TCP_MIB_OUTSEGS] != out;
  const bool delayed = inet_csk(p.sk)->icsk_ack.ack_flags & ICSK_ACK_TIMER;
  KEXPECT(sent || delayed);
}

// The window offered grows with arriving data while the receive memory
// left would hold it: by two segments at least twice the data, up to the
// clamp; not at all once the window reaches what the memory left holds.
KTEST(tcp_rx, arriving_data_opens_the_window_while_memory_holds_it) {
  static const struct {
    const char* name;
    int rcvbuf;
    u32 clamp;  // recv_window_limit
    bool grows;
  } rows[] = {
      {"room left", 1 << 20, 1 << 20, true},
      {"up to the clamp", 1 << 20, 1100, true},
      {"the window already fills the memory left", 1500, 1 << 20, false},
  };
  u16 port = SERVER_PORT + 20;
  for (const auto& r : rows) {
    peer p(++port, true);
    constexpr u32 START = 1000;
    p.sk->sk_rcvbuf = r.rcvbuf;
    p.tp->recv_window_limit = r.clamp;
    p.tp->recv_window_threshold = START;
    p.send(0, false, BIG);
    const u32 now = p.tp->recv_window_threshold;
    const u32 most = 2 * (p.tp->advertised_mss > inet_csk(p.sk)->icsk_ack.recv_mss ? p.tp->advertised_mss
                                                                                   : inet_csk(p.sk)->icsk_ack.recv_mss);
    bool ok = KEXPECT_EQ(p.tp->recv_next, p.base + BIG);
    if (!r.grows) ok &= KEXPECT_EQ(now, START);
    else if (r.clamp < (1u << 20)) ok &= KEXPECT_EQ(now, r.clamp);
    else ok &= KEXPECT(now >= START + 2 * BIG && now <= START + (most > 2 * BIG ? most : 2 * BIG));
    if (!ok) printk("%s: window threshold %u\n", r.name, now);
  }
}

}  // namespace
}  // namespace zelvo
