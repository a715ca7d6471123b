// Before a small segment is resent, the small sent segments behind it are
// merged into it up to one MSS: one retransmission then repairs what a
// loss of several small segments broke, and fewer packets go out.
#include <zelvo/net/tcp.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// A buffer that may take part: one segment of linear bytes nobody else
// holds, already sent and not SACKed.
bool collapsible(const sock* sk, const sk_buff* skb, u32 mss) {
  return skb->len <= mss && !skb_is_nonlinear(skb) && !skb_cloned(skb) && !skb_shared(skb) &&
         skb != sk->send_head && !(TCP_SKB_CB(skb)->score_bits & SEG_SACKED);
}

// skb takes over the roles hints gave next; the loss-marking and time-out
// hints, whose counts no longer fit the merged buffer, start over.
void move_hints(tcp_sock* tp, sk_buff* skb, const sk_buff* next) {
  if (tp->highest_sacked == next && tp->sacked_count) tp->highest_sacked = skb;
  if (tp->retransmit_hint == next) tp->retransmit_hint = skb;
  tcp_clear_retrans_hints_partial(tp);
}

// Moves next's bytes, sequence space and flags into skb and frees next.
void merge_next(sock* sk, sk_buff* skb, sk_buff* next) {
  tcp_segment_cb* cb = TCP_SKB_CB(skb);
  const tcp_segment_cb* ncb = TCP_SKB_CB(next);
  u32 len = next->len;
  if (len) {
    u8* to = skb_put(skb, len);
    memcpy(to, next->data, len);
  }
  cb->seq_end = ncb->seq_end;
  cb->header_flags |= ncb->header_flags;
  cb->score_bits |= ncb->score_bits & SEG_EVER_RETRANS;
  tcp_adjust_pcount(sk, next, static_cast<s32>(tcp_skb_pcount(next)));
  move_hints(tcp_sk(sk), skb, next);
  tcp_write_queue_free(sk, next);
}

}  // namespace

void tcp_retrans_try_collapse(sock* sk, sk_buff* skb, u32 mss) {
  if (!sysctl_tcp_retrans_collapse || (TCP_SKB_CB(skb)->header_flags & TCPHDR_SYN)) return;
  if (!collapsible(sk, skb, mss)) return;
  tcp_sock* tp = tcp_sk(sk);
  s32 space = static_cast<s32>(mss) - static_cast<s32>(skb->len);
  while (sk_buff* next = skb->next) {
    if (!collapsible(sk, next, mss)) break;
    space -= static_cast<s32>(next->len);
    if (space < 0 || next->len > static_cast<u32>(skb_tailroom(skb))) break;
    if (after(TCP_SKB_CB(next)->seq_end, tcp_wnd_end(tp))) break;
    merge_next(sk, skb, next);
  }
}

}  // namespace zelvo
