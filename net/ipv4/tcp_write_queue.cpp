// TCP's write queue: how many segments a queued buffer stands for, the
// bookkeeping when new data leaves, and the cuts that split a buffer in
// two (before it is sent, or when a sent one is resent, SACKed in part or
// acknowledged in part).
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/net/tcp.h>
#include <zelvo/netdevice_offload.h>
#include <zelvo/string.h>

namespace zelvo {

void tcp_event_new_data_sent(sock* sk, sk_buff* skb) {
  tcp_sock* tp = tcp_sk(sk);
  sk_buff* next = skb->next;
  sk->send_head = next;
  tp->send_next = TCP_SKB_CB(skb)->seq_end;
  // F-RTO's probe is out: later data waits for Nagle and fuller packets again.
  if (tp->frto_ack_count == 2) tp->frto_ack_count = 3;
  tp->in_flight += tcp_skb_pcount(skb);
  if (!(inet_csk(sk)->icsk_pending == ICSK_TIME_RETRANS)) tcp_rearm_rto(sk);
}

// ---- Segment counts --------------------------------------------------------------------

void tcp_set_skb_tso_segs(const sock* sk, sk_buff* skb, u32 mss) {
  skb_shared_info* shinfo = skb_shinfo(skb);
  const u32 kind = static_cast<u32>(sk->sk_gso_type);
  if (mss && skb->len > mss && kind && net_gso_ok(sk->sk_route_caps, kind) && skb->ip_summed != CHECKSUM_NONE) {
    shinfo->gso_segs = static_cast<u16>((skb->len + mss - 1) / mss);
    shinfo->gso_size = static_cast<u16>(mss);
    shinfo->gso_type = kind;
    return;
  }
  shinfo->gso_segs = 1;
  shinfo->gso_size = 0;
  shinfo->gso_type = 0;
}

u32 tcp_init_tso_segs(const sock* sk, sk_buff* skb, u32 mss) {
  const skb_shared_info* shinfo = skb_shinfo(skb);
  if (!shinfo->gso_segs || (shinfo->gso_segs > 1 && shinfo->gso_size != mss)) tcp_set_skb_tso_segs(sk, skb, mss);
  return tcp_skb_pcount(skb);
}

void tcp_adjust_pcount(sock* sk, const sk_buff* skb, s32 decr) {
  tcp_sock* tp = tcp_sk(sk);
  const tcp_segment_cb* cb = TCP_SKB_CB(skb);
  const u32 d = static_cast<u32>(decr);
  tp->in_flight -= d;
  if (cb->score_bits & SEG_SACKED) tp->sacked_count -= d;
  if (cb->score_bits & SEG_RETRANS) tp->retrans_in_flight -= d;
  if (cb->score_bits & SEG_LOST) tp->lost_count -= d;
  // Without SACK, sacked_count counts duplicate ACKs: fewer segments can
  // have caused fewer of them.
  if (!tp->rx_opt.sack_mode && decr > 0) tp->sacked_count -= d < tp->sacked_count ? d : tp->sacked_count;
  // Counts that stand for positions in the queue follow when the buffer
  // lies below them.
  if (tp->rx_opt.sack_mode && tp->sacked_count && after(tcp_highest_sack_seq(tp), cb->seq_start)) tp->fack_count -= d;
  if (tp->lost_hint && before(cb->seq_start, TCP_SKB_CB(tp->lost_hint)->seq_start) &&
      (tcp_is_fack(tp) || (cb->score_bits & SEG_SACKED)))
    tp->lost_count_hint -= decr;
  WARN_ON(tp->lost_count + tp->sacked_count > tp->in_flight);
}

void tcp_uncount_segs(tcp_sock* tp, const sk_buff* skb, u32 n) {
  const u8 bits = TCP_SKB_CB(skb)->score_bits;
  tp->in_flight -= n;
  if (bits & SEG_LOST) tp->lost_count -= n;
  if (bits & SEG_RETRANS) tp->retrans_in_flight -= n;
  if (bits & SEG_SACKED) tp->sacked_count -= n;
}

// ---- Cutting buffers -------------------------------------------------------------------

namespace {

// The bytes after len of a linear buffer, copied into a new one.
sk_buff* split_linear(sk_buff* skb, u32 len) {
  u32 rest = skb->len - len;
  sk_buff* buff = alloc_skb(rest, GFP_ATOMIC);
  if (!buff) return nullptr;
  memcpy(skb_put(buff, rest), skb->data + len, rest);
  skb_trim(skb, len);
  return buff;
}

// The bytes after len of a buffer with page fragments, in a new buffer
// that takes over the fragments past the cut (the one across it is
// shared) and copies only linear bytes past it. A buffer whose area a
// clone shares gets a private one first.
sk_buff* split_paged(sk_buff* skb, u32 len) {
  if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) return nullptr;
  const u32 head = skb_headlen(skb);
  sk_buff* buff = alloc_skb(MAX_TCP_HEADER + (head > len ? head - len : 0), GFP_ATOMIC);
  if (!buff) return nullptr;
  skb_reserve(buff, static_cast<int>(MAX_TCP_HEADER));
  skb_split(skb, buff, len);
  skb->truesize -= buff->data_len;
  buff->truesize += buff->data_len;
  skb->ip_summed = buff->ip_summed = CHECKSUM_PARTIAL;
  return buff;
}

// Links buff, the bytes of skb after len, right behind it: it takes the
// FIN and PSH flags and the marks, and is charged to the sock (the true
// size of moved page bytes moved with them).
void link_tail(sock* sk, sk_buff* skb, sk_buff* buff, u32 len) {
  tcp_wmem_charge(sk, static_cast<int>(buff->truesize - buff->data_len));
  tcp_segment_cb* cb = TCP_SKB_CB(skb);
  tcp_segment_cb* ncb = TCP_SKB_CB(buff);
  *ncb = *cb;
  ncb->seq_start = cb->seq_start + len;
  cb->seq_end = ncb->seq_start;
  cb->header_flags &= ~(TCPHDR_FIN | TCPHDR_PSH);
  tcp_skb_link_after(&sk->write_queue, skb, buff);
}

}  // namespace

int tcp_trim_head(sock* sk, sk_buff* skb, u32 len) {
  if (!skb_is_nonlinear(skb)) {
    __skb_pull(skb, len);
  } else {
    const u32 paged_before = skb->data_len;
    if (__pskb_trim_head(skb, len)) return -ENOMEM;
    // The page bytes let go are no longer the sock's.
    const u32 dropped = paged_before - skb->data_len;
    skb->truesize -= dropped;
    tcp_wmem_uncharge(sk, static_cast<int>(dropped));
    skb->ip_summed = CHECKSUM_PARTIAL;
  }
  TCP_SKB_CB(skb)->seq_start += len;
  // What is left is cut at the same size as before.
  if (tcp_skb_pcount(skb) > 1) tcp_set_skb_tso_segs(sk, skb, skb_shinfo(skb)->gso_size);
  return 0;
}

// A split of a sent buffer counts the new segments wherever the buffer
// counted (lost, SACKed, resent, in flight).
int tcp_fragment(sock* sk, sk_buff* skb, u32 len) {
  if (WARN_ON(len > skb->len)) return -EINVAL;
  const u32 segs = tcp_skb_pcount(skb);
  const u32 mss = tcp_skb_seglen(skb);
  sk_buff* buff = skb_is_nonlinear(skb) ? split_paged(skb, len) : split_linear(skb, len);
  if (!buff) return -ENOMEM;
  link_tail(sk, skb, buff, len);
  tcp_set_skb_tso_segs(sk, skb, mss);
  tcp_set_skb_tso_segs(sk, buff, mss);
  tcp_sock* tp = tcp_sk(sk);
  tcp_segment_cb* cb = TCP_SKB_CB(skb);
  if (before(cb->seq_start, tp->send_next)) {
    const s32 diff = static_cast<s32>(segs) - static_cast<s32>(tcp_skb_pcount(skb) + tcp_skb_pcount(buff));
    if (diff) tcp_adjust_pcount(sk, skb, diff);
  }
  return 0;
}

int tso_fragment(sock* sk, sk_buff* skb, u32 len, u32 mss) {
  if (WARN_ON(len > skb->len || skb_headlen(skb))) return -EINVAL;
  sk_buff* buff = split_paged(skb, len);
  if (!buff) return -ENOMEM;
  link_tail(sk, skb, buff, len);
  TCP_SKB_CB(buff)->score_bits = 0;  // never sent: nothing to mark
  tcp_set_skb_tso_segs(sk, skb, mss);
  tcp_set_skb_tso_segs(sk, buff, mss);
  return 0;
}

}  // namespace zelvo
