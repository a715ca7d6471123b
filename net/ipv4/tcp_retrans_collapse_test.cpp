// Small sent segments merged into the one being resent: up to one MSS,
// only with tcp_retrans_collapse on, never past a SACKed segment. The
// peer's filter drops everything, so the segments stay unacknowledged.
// Hints naming the second segment follow it into the resent one (the
// resend hint) or, their counts void, are cleared when it is merged.
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_filter.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

constexpr u16 PORT = 4791;
constexpr u32 PIECE = 100;

u32 drop_everything(const sk_buff*, const sock_filter*) { return 0; }

struct setting {
  int* where;
  int saved;
  setting(int* w, int value) : where(w), saved(*w) { *w = value; }
  ~setting() { *where = saved; }
};

void expect_hints(const tcp_sock* tp, const sk_buff* resend, const sk_buff* others, const char* name) {
  bool ok = KEXPECT_EQ(tp->retransmit_hint, resend);
  ok &= KEXPECT_EQ(tp->lost_hint, others);
  ok &= KEXPECT_EQ(tp->scoreboard_hint, others);
  if (!ok) printk("%s: hints\n", name);
}

KTEST(tcp_retrans, small_segments_collapse_into_the_one_resent) {
  static const struct {
    const char* name;
    int collapse;
    u32 mss;
    int sacked;  // index of a SACKed segment; -1 none
    u32 head_len, queued, in_flight;
  } rows[] = {
      {"all three fit", 1, 1000, -1, 3 * PIECE, 1, 1},
      {"two fit in the MSS", 1, 2 * PIECE + 50, -1, 2 * PIECE, 2, 2},
      {"collapse off", 0, 1000, -1, PIECE, 3, 3},
      {"stops at a SACKed one", 1, 1000, 2, 2 * PIECE, 2, 2},
      {"SACKed neighbour", 1, 1000, 1, PIECE, 3, 3},
  };
  u16 port = PORT;
  for (const auto& r : rows) {
    setting c(&sysctl_tcp_retrans_collapse, r.collapse);
    ktest::lo_connection conn(++port);
    sock* csk = conn.client->sk;
    tcp_sock* tp = tcp_sk(csk);
    request_sock* req = inet_csk(conn.server->sk)->icsk_accept_queue.accept_head;
    KASSERT(req && req->child_sock);
    socket_filter filter{};
    filter.bpf_func = drop_everything;
    __atomic_store_n(&req->child_sock->sk_filter, &filter, __ATOMIC_RELEASE);
    tp->nagle_mode |= TCP_NAGLE_OFF;
    tp->rx_opt.user_mss_limit = static_cast<u16>(r.mss + (tp->header_len - sizeof(tcphdr)));
    u8 data[3 * PIECE];
    for (u32 i = 0; i < sizeof data; ++i) data[i] = static_cast<u8>(i);
    for (int k = 0; k < 3; ++k) KEXPECT_EQ(ktest::send_over_lo(conn.client, data + k * PIECE, PIECE), int{PIECE});
    KASSERT_EQ(skb_queue_len(&csk->write_queue), 3u);
    if (r.sacked >= 0) {
      sk_buff* s = skb_peek(&csk->write_queue);
      for (int k = 0; k < r.sacked; ++k) s = s->next;
      TCP_SKB_CB(s)->score_bits |= SEG_SACKED;
      tp->sacked_count++;
    }
    local_bh_disable();
    sk_buff* head = skb_peek(&csk->write_queue);
    sk_buff* second = head->next;
    tp->retransmit_hint = tp->lost_hint = tp->scoreboard_hint = second;
    KEXPECT_EQ(tcp_retransmit_skb(csk, head), 0);
    local_bh_enable();
    const bool second_merged = r.queued < 3;
    expect_hints(tp, second_merged ? head : second, second_merged ? nullptr : second, r.name);
    bool ok = KEXPECT_EQ(head->len, r.head_len);
    ok &= KEXPECT_EQ(skb_queue_len(&csk->write_queue), r.queued);
    ok &= KEXPECT_EQ(tp->in_flight, r.in_flight);
    ok &= KEXPECT_EQ(TCP_SKB_CB(head)->seq_end - TCP_SKB_CB(head)->seq_start, r.head_len);
    ok &= KEXPECT_EQ(memcmp(head->data, data, head->len), 0);
    if (!ok) printk("%s\n", r.name);
    __atomic_store_n(&req->child_sock->sk_filter, static_cast<socket_filter*>(nullptr), __ATOMIC_RELEASE);
  }
}

}  // namespace
}  // namespace zelvo
