// TCP's sending decisions over the write queue: from the send head on,
// each buffer passes the congestion window, the peer's window, Nagle (for
// one-segment buffers) or the deferral that lets a multi-segment buffer
// fill up (offloaded segmentation pays per packet), and the small-queue
// limit; it is cut where a limit falls inside it and then sent.
#include <asm/bitops.h>
#include <zelvo/jiffies.h>
#include <zelvo/net/tcp.h>

namespace zelvo {

namespace {

// New data F-RTO sends after a time-out to learn whether it was spurious:
// its ACK decides, so it is neither held back by Nagle nor deferred.
bool frto_probe_due(const tcp_sock* tp) { return tp->frto_ack_count == 2; }

// Whether a one-segment buffer may go now: a short one waits while the
// sock is corked, or under Nagle while an earlier short one is
// unacknowledged; urgent data and F-RTO's probe never wait.
bool nagle_allows(const tcp_sock* tp, const sk_buff* skb, u32 mss, int nonagle) {
  if ((nonagle & TCP_NAGLE_PUSH) || tp->send_urgent_mode || frto_probe_due(tp)) return true;
  if (skb->len >= mss) return true;
  if (TCP_SKB_CB(skb)->header_flags & TCPHDR_FIN) return true;
  if (nonagle & TCP_NAGLE_CORK) return false;
  if (nonagle & TCP_NAGLE_OFF) return true;
  return !(tp->in_flight && after(tp->small_end_seq, tp->send_unacked));
}

// The segments the congestion window still takes (0: none). A lone FIN
// always goes: the connection must be able to end with a full window.
u32 cwnd_quota(const tcp_sock* tp, const sk_buff* skb) {
  if ((TCP_SKB_CB(skb)->header_flags & TCPHDR_FIN) && tcp_skb_pcount(skb) == 1) return 1;
  const u32 pipe = tcp_pipe(tp);
  return pipe < tp->cwnd ? tp->cwnd - pipe : 0;
}

// Whether what would go of skb (one MSS of a longer buffer) ends inside
// the peer's window.
bool send_window_allows(const tcp_sock* tp, const sk_buff* skb, u32 mss) {
  const tcp_segment_cb* cb = TCP_SKB_CB(skb);
  const u32 end = skb->len > mss ? cb->seq_start + mss : cb->seq_end;
  return !after(end, tcp_wnd_end(tp));
}

bool is_queue_tail(const sock* sk, const sk_buff* skb) { return skb == skb_peek_tail(&sk->write_queue); }

// Jiffies since a deferral began, in the stamp's 31 bits.
u32 deferred_for(u32 stamp) { return ((static_cast<u32>(jiffies) << 1) - (stamp & ~1u)) >> 1; }

// Whether enough of a multi-segment buffer may go that sending it now is
// worth a packet: the device's largest packet, all of a buffer that more
// data follows, or a tcp_tso_win_divisor-th of what the windows allow
// (with the divisor 0, more than three segments).
bool sends_enough(const sock* sk, const sk_buff* skb, u32 limit, u32 mss) {
  const tcp_sock* tp = tcp_sk(sk);
  const u32 largest = static_cast<u32>(sk->sk_gso_max_segs) * mss;
  if (limit >= (sk->sk_gso_max_size < largest ? sk->sk_gso_max_size : largest)) return true;
  if (!is_queue_tail(sk, skb) && limit >= skb->len) return true;
  const u32 divisor = static_cast<u32>(sysctl_tcp_tso_win_divisor);
  if (!divisor) return limit > 3 * mss;
  const u32 cwnd_bytes = tp->cwnd * mss;
  const u32 allowed = tp->send_window < cwnd_bytes ? tp->send_window : cwnd_bytes;
  return limit >= allowed / divisor;
}

// Whether a multi-segment buffer waits for the windows to open further.
// It goes at once when it ends the stream, in any congestion state but
// Open, as F-RTO's probe (a wait could outlast every ACK still to come),
// or once it has waited more than a jiffy; a wait starts the clock.
bool tso_should_defer(sock* sk, const sk_buff* skb, u32 mss) {
  tcp_sock* tp = tcp_sk(sk);
  if (!(TCP_SKB_CB(skb)->header_flags & TCPHDR_FIN) && inet_csk(sk)->ca_state == CA_OPEN &&
      !frto_probe_due(tp) &&
      !((tp->tso_defer_stamp & 1) && deferred_for(tp->tso_defer_stamp) > 1)) {
    const u32 send_win = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq_start;
    const u32 cong_win = (tp->cwnd - tcp_pipe(tp)) * mss;
    if (!sends_enough(sk, skb, send_win < cong_win ? send_win : cong_win, mss)) {
      if (!(tp->tso_defer_stamp & 1)) tp->tso_defer_stamp = (static_cast<u32>(jiffies) << 1) | 1;
      return true;
    }
  }
  tp->tso_defer_stamp = 0;
  return false;
}

// The bytes of a multi-segment buffer to send now: quota segments when
// the peer's window takes them and more data follows; else what both
// windows allow, in whole segments unless the buffer ends first.
u32 split_point(const sock* sk, const sk_buff* skb, u32 mss, u32 quota) {
  const u32 window = tcp_wnd_end(tcp_sk(sk)) - TCP_SKB_CB(skb)->seq_start;
  const u32 cwnd_bytes = mss * quota;
  if (cwnd_bytes <= window && !is_queue_tail(sk, skb)) return cwnd_bytes;
  const u32 needed = skb->len < window ? skb->len : window;
  if (cwnd_bytes <= needed) return cwnd_bytes;
  return needed - needed % mss;
}

// Cuts an unsent buffer at len, without copying when it holds only pages.
int cut_unsent(sock* sk, sk_buff* skb, u32 len, u32 mss) {
  return skb_headlen(skb) ? tcp_fragment(sk, skb, len) : tso_fragment(sk, skb, len, mss);
}

// Whether enough of ours waits below TCP: the device freeing it restarts
// the sending.
bool small_queue_full(sock* sk) {
  if (sysctl_tcp_limit_output_bytes <= 0 || atomic_read(&sk->sk_wmem_alloc) < sysctl_tcp_limit_output_bytes)
    return false;
  set_bit(TSQ_THROTTLED, &tcp_sk(sk)->small_queue_flags);
  return true;
}

// The bytes of skb the next packet carries (limit), or false when skb
// must wait.
bool may_send(sock* sk, sk_buff* skb, u32 mss, u32 segs, int nonagle, bool push_one, u32* limit) {
  tcp_sock* tp = tcp_sk(sk);
  u32 quota = cwnd_quota(tp, skb);
  if (!quota || !send_window_allows(tp, skb, mss)) return false;
  if (segs == 1) {
    if (!nagle_allows(tp, skb, mss, is_queue_tail(sk, skb) ? nonagle : TCP_NAGLE_PUSH)) return false;
  } else if (!push_one && tso_should_defer(sk, skb, mss)) {
    return false;
  }
  if (small_queue_full(sk)) return false;
  *limit = mss;
  if (segs > 1 && !tp->send_urgent_mode) {
    if (quota > sk->sk_gso_max_segs) quota = sk->sk_gso_max_segs;
    *limit = split_point(sk, skb, mss, quota);
  }
  return true;
}

}  // namespace

bool tcp_write_xmit(sock* sk, u32 mss_now, int nonagle, bool push_one) {
  tcp_sock* tp = tcp_sk(sk);
  u32 sent = 0;
  if (!push_one) {
    const int probe = tcp_mtu_probe(sk);
    if (probe < 0) return false;
    if (probe > 0) {
      sent = 1;
      mss_now = tcp_current_mss(sk);
    }
  }
  sk_buff* skb;
  while ((skb = tcp_send_head(sk)) != nullptr) {
    const u32 segs = tcp_init_tso_segs(sk, skb, mss_now);
    tcp_segment_cb* cb = TCP_SKB_CB(skb);
    // A restored send queue: the peer may have it already, and what it
    // lacks the retransmission timer sends once repair ends.
    if (!(tp->repair_mode && tp->repair_queue_id == TCP_SEND_QUEUE)) {
      u32 limit;
      if (!may_send(sk, skb, mss_now, segs, nonagle, push_one, &limit)) break;
      if (skb->len > limit && cut_unsent(sk, skb, limit, mss_now)) break;
      cb->sent_time = jiffies;
      if (tcp_transmit_skb(sk, skb, true)) break;
    }
    tcp_event_new_data_sent(sk, skb);
    if (skb->len < mss_now) tp->small_end_seq = cb->seq_end;
    sent += tcp_skb_pcount(skb);
    if (push_one) break;
  }
  if (!sent) return !tp->in_flight && tcp_send_head(sk);
  const u8 ca_state = inet_csk(sk)->ca_state;
  if (ca_state == CA_CWR || ca_state == CA_RECOVERY) tp->recovery_sent += sent;
  tcp_cwnd_validate(sk);
  return false;
}

void __tcp_push_pending_frames(sock* sk, u32 cur_mss, int nonagle) {
  if (sk->sk_state == TCP_CLOSE) return;
  bool stalled = tcp_write_xmit(sk, cur_mss, nonagle);
  // Data that the peer's window holds back is probed for.
  if (stalled && !tcp_sk(sk)->in_flight && !inet_csk(sk)->icsk_pending)
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
}

void tcp_push(sock* sk, int nonagle) {
  if (!tcp_send_head(sk)) return;
  __tcp_push_pending_frames(sk, tcp_current_mss(sk), nonagle | tcp_sk(sk)->nagle_mode);
}

void tcp_push_one(sock* sk, u32 mss_now) { tcp_write_xmit(sk, mss_now, TCP_NAGLE_PUSH, true); }

}  // namespace zelvo
