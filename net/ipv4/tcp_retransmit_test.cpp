// Resending one queued segment: the buffer is cut again to the current MSS
// and the in-flight counters follow its new segment count; past a window
// the peer shrank only the head goes; a FIN whose data the peer already
// has goes alone. The peer's filter drops everything, so what was sent
// stays unacknowledged.
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_filter.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

constexpr u16 PORT = 4891;
constexpr u32 PIECE = 400;

u32 drop_everything(const sk_buff*, const sock_filter*) { return 0; }

// A connection on lo whose server end takes in nothing, Nagle off, so
// that each send leaves at once and stays in the retransmission queue.
struct deaf_peer {
  ktest::lo_connection conn;
  sock* sk;
  tcp_sock* tp;
  u8 data[4 * PIECE];
  socket_filter filter{};  // last: its program trails it

  explicit deaf_peer(u16 port) : conn(port), sk(conn.client->sk), tp(tcp_sk(sk)) {
    request_sock* req = inet_csk(conn.server->sk)->icsk_accept_queue.accept_head;
    KASSERT(req && req->child_sock);
    filter.bpf_func = drop_everything;
    __atomic_store_n(&req->child_sock->sk_filter, &filter, __ATOMIC_RELEASE);
    tp->nagle_mode |= TCP_NAGLE_OFF;
    for (u32 i = 0; i < sizeof data; ++i) data[i] = static_cast<u8>(i * 7);
  }
  ~deaf_peer() {
    request_sock* req = inet_csk(conn.server->sk)->icsk_accept_queue.accept_head;
    if (req && req->child_sock) __atomic_store_n(&req->child_sock->sk_filter, static_cast<socket_filter*>(nullptr), __ATOMIC_RELEASE);
  }
  // Data segments of mss bytes at most (the timestamp option aside).
  void set_mss(u32 mss) { tp->rx_opt.user_mss_limit = static_cast<u16>(mss + (tp->header_len - sizeof(tcphdr))); }
  int resend_head() {
    local_bh_disable();
    const int err = tcp_retransmit_skb(sk, skb_peek(&sk->write_queue));
    local_bh_enable();
    return err;
  }
};

// Segments of all sent buffers, as in_flight should count them.
u32 queued_segments(sock* sk) {
  u32 n = 0;
  for (sk_buff* skb = skb_peek(&sk->write_queue); skb && skb != tcp_send_head(sk); skb = skb->next)
    n += tcp_skb_pcount(skb);
  return n;
}

KTEST(tcp_retransmit, a_multi_segment_buffer_is_recut_to_the_current_mss) {
  static const struct {
    const char* name;
    u32 sent_mss, resend_mss;
    u32 head_len;  // bytes of the resent head
  } rows[] = {
      {"MSS shrank: only the first MSS goes", 2 * PIECE, PIECE, PIECE},
      {"MSS grew: the buffer goes whole as one segment", PIECE, 4 * PIECE, 2 * PIECE},
  };
  u16 port = PORT;
  for (const auto& r : rows) {
    deaf_peer p(++port);
    p.set_mss(r.sent_mss);
    KASSERT_EQ(ktest::send_over_lo(p.conn.client, p.data, 2 * PIECE), int{2 * PIECE});
    KASSERT_EQ(skb_queue_len(&p.sk->write_queue), 1u);
    sk_buff* head = skb_peek(&p.sk->write_queue);
    const u32 start = TCP_SKB_CB(head)->seq_start;
    // Loss recovery marked the whole buffer lost.
    TCP_SKB_CB(head)->score_bits |= SEG_LOST;
    p.tp->lost_count += tcp_skb_pcount(head);
    p.set_mss(r.resend_mss);
    KEXPECT_EQ(p.resend_head(), 0);
    head = skb_peek(&p.sk->write_queue);
    bool ok = KEXPECT_EQ(head->len, r.head_len);
    ok &= KEXPECT_EQ(TCP_SKB_CB(head)->seq_start, start);
    ok &= KEXPECT_EQ(memcmp(head->data, p.data, head->len), 0);
    ok &= KEXPECT_EQ(p.tp->in_flight, queued_segments(p.sk));
    ok &= KEXPECT_EQ(p.tp->lost_count, queued_segments(p.sk));
    ok &= KEXPECT_EQ(p.tp->retrans_in_flight, tcp_skb_pcount(head));
    if (!ok) printk("%s\n", r.name);
  }
}

KTEST(tcp_retransmit, past_a_shrunken_window_only_the_head_goes) {
  deaf_peer p(PORT + 10);
  p.set_mss(PIECE);
  for (int k = 0; k < 2; ++k) KASSERT_EQ(ktest::send_over_lo(p.conn.client, p.data + k * PIECE, PIECE), int{PIECE});
  KASSERT_EQ(skb_queue_len(&p.sk->write_queue), 2u);
  p.tp->send_window = 0;
  sk_buff* head = skb_peek(&p.sk->write_queue);
  local_bh_disable();
  KEXPECT_EQ(tcp_retransmit_skb(p.sk, head->next), -EAGAIN);
  KEXPECT_EQ(TCP_SKB_CB(head->next)->score_bits & SEG_EVER_RETRANS, 0);
  KEXPECT_EQ(tcp_retransmit_skb(p.sk, head), 0);
  local_bh_enable();
  KEXPECT_EQ(p.tp->retrans_in_flight, 1u);
}

KTEST(tcp_retransmit, a_fin_whose_data_was_acknowledged_goes_alone) {
  deaf_peer p(PORT + 11);
  KASSERT_EQ(ktest::send_over_lo(p.conn.client, p.data, PIECE), int{PIECE});
  sk_buff* head = skb_peek(&p.sk->write_queue);
  tcp_segment_cb* cb = TCP_SKB_CB(head);
  // The buffer carried the FIN too, and the peer acknowledged its data.
  cb->header_flags |= TCPHDR_FIN;
  cb->seq_end++;
  p.tp->send_next++;
  p.tp->send_unacked = cb->seq_end - 1;
  KEXPECT_EQ(p.resend_head(), 0);
  KEXPECT_EQ(head->len, 0u);
  KEXPECT_EQ(cb->seq_start, p.tp->send_unacked);
  KEXPECT_EQ(cb->seq_end, p.tp->send_unacked + 1);
  KEXPECT_EQ(p.tp->in_flight, 1u);
  // Put back what the test made up, so that the close adds up.
  p.tp->send_unacked = cb->seq_start;
}

}  // namespace
}  // namespace zelvo
