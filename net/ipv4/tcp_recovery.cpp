// TCP loss recovery: the sender's congestion states after dubious ACKs,
// fast recovery with proportional rate reduction, the undo of reductions
// that prove needless (D-SACKs, timestamps echoing an original
// transmission), the loss state after a retransmission time-out and F-RTO,
// which tells a spurious time-out from a real one; forward acknowledgement
// (holes below the highest SACK count as lost) and early retransmit (a
// lone hole when too little is in flight for three duplicate ACKs).
#include <zelvo/jiffies.h>
#include <zelvo/math64.h>
#include <zelvo/net/tcp.h>

namespace zelvo {

int sysctl_tcp_frto = 2;
int sysctl_tcp_frto_response;
int sysctl_tcp_fack = 1;
int sysctl_tcp_early_retrans = 2;
int sysctl_tcp_thin_dupack;

// ssthresh as a new reduction would start from: the reduced one inside a
// reduction, else at least three quarters of the window.
u32 tcp_current_ssthresh(const sock* sk) {
  const tcp_sock* tp = tcp_sk(sk);
  u8 st = inet_csk(sk)->ca_state;
  if (st == CA_CWR || st == CA_RECOVERY) return tp->ssthresh;
  u32 three_quarters = (tp->cwnd >> 1) + (tp->cwnd >> 2);
  return tp->ssthresh > three_quarters ? tp->ssthresh : three_quarters;
}

namespace {

bool is_reno(const tcp_sock* tp) { return !tp->rx_opt.sack_mode; }

// A re-marking of the whole queue (the hints are cleared): each segment
// marked lost lets the lost mark reach its end.
void mark_lost_from_scratch(tcp_sock* tp, sk_buff* skb) {
  TCP_SKB_CB(skb)->score_bits |= SEG_LOST;
  tp->lost_count += tcp_skb_pcount(skb);
  tp->retransmit_limit_seq = TCP_SKB_CB(skb)->seq_end;
}

void set_ca_state(sock* sk, u8 ca_state) {
  inet_connection_sock* icsk = inet_csk(sk);
  if (icsk->cong_ops && icsk->cong_ops->state_changed) icsk->cong_ops->state_changed(sk, ca_state);
  icsk->ca_state = ca_state;
}

u8 ca_state(const sock* sk) { return inet_csk(sk)->ca_state; }

// Segments sent and not yet acknowledged, head first.
template <typename F>
void for_each_sent(sock* sk, F f) {
  sk_buff* skb;
  skb_queue_walk(&sk->write_queue, skb) {
    if (skb == tcp_send_head(sk)) break;
    f(skb);
  }
}

// How far the peer got past the first hole: with FACK the position of the
// highest SACKed segment, else the SACKed segments and the head.
u32 dupack_measure(const tcp_sock* tp) { return tcp_is_fack(tp) ? tp->fack_count : tp->sacked_count + 1; }

// The oldest outstanding segment was sent longer than a time-out ago.
bool head_timed_out(const sock* sk) {
  const sk_buff* head = tcp_write_queue_head(sk);
  return tcp_sk(sk)->in_flight && head && head != tcp_send_head(sk) &&
         static_cast<s32>(jiffies - TCP_SKB_CB(head)->sent_time) > static_cast<s32>(inet_csk(sk)->icsk_rto);
}

// The ACK echoes a transmission older than the first retransmission: what
// was resent was only delayed.
bool packet_delayed(const tcp_sock* tp) {
  return !tp->first_retrans_time ||
         (tp->rx_opt.ts_seen && tp->rx_opt.last_tsecr && before(tp->rx_opt.last_tsecr, tp->first_retrans_time));
}

bool may_undo(const tcp_sock* tp) { return tp->undo_seq && (!tp->undo_count || packet_delayed(tp)); }

// The next new data tells the peer, by CWR, that the window was reduced.
void queue_cwr(tcp_sock* tp) {
  if (tp->ecn_state & TCP_ECN_OK) tp->ecn_state |= TCP_ECN_QUEUE_CWR;
}

void moderate_cwnd(tcp_sock* tp) {
  u32 limit = tcp_pipe(tp) + tp->reorder_degree;
  if (tp->cwnd > limit) tp->cwnd = limit;
  tp->cwnd_stamp = jiffies;
}

void end_cwnd_reduction(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  if (ca_state(sk) == CA_CWR || (tp->undo_seq && tp->ssthresh < TCP_INFINITE_SSTHRESH)) {
    tp->cwnd = tp->ssthresh;
    tp->cwnd_stamp = jiffies;
  }
  tcp_ca_event(sk, CA_EVENT_COMPLETE_CWR);
}

// Segments newly known to have reached the peer.
u32 delivered(const tcp_sock* tp, u32 acked, u32 prior_sacked) {
  s32 n = static_cast<s32>(acked + tp->sacked_count - prior_sacked);
  return n > 0 ? static_cast<u32>(n) : 0;
}

// Marks lost the sent segments from the head until more than `packets` of
// them are counted (every segment with Reno and FACK, only SACKed ones
// with plain SACK); head_only stops after the first. The walk resumes
// where the last one stopped (lost_hint, with its count): what lies below
// was marked then. A merged buffer that straddles the count is cut so
// that only the segments within it are marked.
void tcp_mark_head_lost(sock* sk, u32 packets, bool head_only) {
  tcp_sock* tp = tcp_sk(sk);
  const u32 limit = is_reno(tp) ? tp->recovery_point : tp->send_next;
  sk_buff* skb = tp->lost_hint;
  s32 count = tp->lost_count_hint;
  if (skb) {
    if (head_only && skb != tcp_write_queue_head(sk)) return;
  } else {
    skb = tcp_write_queue_head(sk);
    count = 0;
  }
  const s32 wanted = static_cast<s32>(packets);
  for (; skb && skb != tcp_send_head(sk); skb = skb->next) {
    tcp_segment_cb* cb = TCP_SKB_CB(skb);
    tp->lost_hint = skb;
    tp->lost_count_hint = count;
    if (after(cb->seq_end, limit)) break;
    const s32 old_count = count;
    if (is_reno(tp) || tcp_is_fack(tp) || (cb->score_bits & SEG_SACKED))
      count += static_cast<s32>(tcp_skb_pcount(skb));
    if (count > wanted) {
      if ((!is_reno(tp) && !tcp_is_fack(tp)) || (cb->score_bits & SEG_SACKED) || old_count >= wanted) break;
      const u32 mss = tcp_skb_seglen(skb);
      if (tcp_fragment(sk, skb, static_cast<u32>(wanted - old_count) * mss) < 0) break;
      count = wanted;
    }
    tcp_skb_mark_lost(tp, skb);
    if (head_only) break;
  }
}

// With FACK, what has waited longer than a time-out is lost whatever came
// above it. The scan resumes at the first segment found younger last time.
void mark_timed_out_lost(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  const u32 rto = inet_csk(sk)->icsk_rto;
  sk_buff* skb = tp->scoreboard_hint ? tp->scoreboard_hint : tcp_write_queue_head(sk);
  for (; skb && skb != tcp_send_head(sk); skb = skb->next) {
    if (static_cast<s32>(jiffies - TCP_SKB_CB(skb)->sent_time) <= static_cast<s32>(rto)) break;
    tcp_skb_mark_lost(tp, skb);
  }
  tp->scoreboard_hint = skb != tcp_send_head(sk) ? skb : nullptr;
}

void tcp_update_scoreboard(sock* sk, bool fast_rexmit) {
  tcp_sock* tp = tcp_sk(sk);
  if (is_reno(tp)) {
    tcp_mark_head_lost(sk, 1, true);
    return;
  }
  if (tcp_is_fack(tp)) {
    s32 n = static_cast<s32>(tp->fack_count) - static_cast<s32>(tp->reorder_degree);
    tcp_mark_head_lost(sk, n > 1 ? static_cast<u32>(n) : 1, false);
    if (head_timed_out(sk)) mark_timed_out_lost(sk);
    return;
  }
  s32 n = static_cast<s32>(tp->sacked_count) - static_cast<s32>(tp->reorder_degree);
  if (n >= 0) tcp_mark_head_lost(sk, static_cast<u32>(n), false);
  else if (fast_rexmit) tcp_mark_head_lost(sk, 1, true);
}

// Early retransmit waits a quarter RTT (at least 2 ms) for reordering to
// show itself, when the retransmission timer would not fire sooner anyway:
// true when it was put off so.
bool delay_early_retransmit(sock* sk, u32 flag) {
  tcp_sock* tp = tcp_sk(sk);
  inet_connection_sock* icsk = inet_csk(sk);
  if (sysctl_tcp_early_retrans < 2 || (flag & ACK_ECE) || !tp->smoothed_rtt) return false;
  u32 delay = tp->smoothed_rtt >> 5;
  if (delay < msecs_to_jiffies(2)) delay = msecs_to_jiffies(2);
  if (icsk->icsk_pending != ICSK_TIME_RETRANS || !after(icsk->timer_expiry, jiffies + delay)) return false;
  inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, delay, TCP_RTO_MAX);
  tp->early_retrans_armed = 1;
  return true;
}

bool time_to_recover(sock* sk, u32 flag) {
  tcp_sock* tp = tcp_sk(sk);
  if (tp->frto_ack_count) return false;
  if (tp->lost_count) return true;
  if (dupack_measure(tp) > tp->reorder_degree) return true;
  if (tcp_is_fack(tp) && head_timed_out(sk)) return true;
  u32 half = tp->in_flight / 2;
  u32 needed = half > static_cast<u32>(sysctl_tcp_reordering) ? half : static_cast<u32>(sysctl_tcp_reordering);
  if (tp->in_flight <= tp->reorder_degree && tp->sacked_count >= needed && !tcp_may_send_now(sk)) return true;
  // A thin stream (too few segments in flight for three duplicate ACKs)
  // past its initial slow start recovers on the first duplicate ACK.
  if ((tp->thin_first_dupack || sysctl_tcp_thin_dupack) && tp->in_flight < 4 &&
      tp->ssthresh < TCP_INFINITE_SSTHRESH && dupack_measure(tp) > 1 && !is_reno(tp) && !tcp_send_head(sk))
    return true;
  // Too little in flight for three duplicate ACKs: one hole below SACKed
  // data is enough.
  if (tp->early_retrans_enabled && !tp->retrans_in_flight && tp->sacked_count &&
      tp->in_flight == tp->sacked_count + 1 && tp->in_flight < 4 && !tcp_may_send_now(sk))
    return !delay_early_retransmit(sk, flag);
  return false;
}

void try_undo_dsack(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  if (tp->undo_seq && !tp->undo_count) {
    tcp_undo_cwr(sk, true);
    tp->undo_seq = 0;
    tcp_ext_inc(TCPEXT_DSACKUNDO);
  }
}

// In Loss: an ACK proving the time-out needless restores the window.
bool try_undo_loss(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  if (!may_undo(tp)) return false;
  for_each_sent(sk, [](sk_buff* skb) { TCP_SKB_CB(skb)->score_bits &= ~SEG_LOST; });
  tcp_clear_all_retrans_hints(tp);
  tp->lost_count = 0;
  tcp_undo_cwr(sk, true);
  tcp_ext_inc(TCPEXT_LOSSUNDO);
  inet_csk(sk)->icsk_retransmits = 0;
  tp->undo_seq = 0;
  if (!is_reno(tp)) set_ca_state(sk, CA_OPEN);
  return true;
}

void try_to_open(sock* sk, u32 flag, u32 newly) {
  tcp_sock* tp = tcp_sk(sk);
  if (!tp->frto_ack_count && !tcp_any_retrans_done(sk)) tp->first_retrans_time = 0;
  if (flag & ACK_ECE) {
    tp->recovery_start_ssthresh = 0;
    if (ca_state(sk) < CA_CWR) tcp_enter_cwr(sk, true);
  }
  if (ca_state(sk) == CA_CWR) {
    tcp_cwnd_reduction(sk, newly, false);
    return;
  }
  u8 state = tp->sacked_count || tp->lost_count || tcp_any_retrans_done(sk) ? CA_DISORDER : CA_OPEN;
  if (ca_state(sk) != state) {
    set_ca_state(sk, state);
    tp->recovery_point = tp->send_next;
  }
  if (state != CA_OPEN) moderate_cwnd(tp);
}

}  // namespace

void tcp_init_cwnd_reduction(sock* sk, bool set_ssthresh) {
  tcp_sock* tp = tcp_sk(sk);
  tp->recovery_point = tp->send_next;
  tp->cwnd_count = 0;
  tp->recovery_start_cwnd = tp->cwnd;
  tp->recovery_delivered = 0;
  tp->recovery_sent = 0;
  if (set_ssthresh) tp->ssthresh = inet_csk(sk)->cong_ops->next_ssthresh(sk);
  queue_cwr(tp);
}

// Proportional rate reduction: while more is in flight than ssthresh, the
// sender sends ssthresh/recovery_start_cwnd of what the peer delivers;
// below it, it grows back toward ssthresh no faster than slow start.
void tcp_cwnd_reduction(sock* sk, u32 newly, bool fast_rexmit) {
  tcp_sock* tp = tcp_sk(sk);
  u32 pipe = tcp_pipe(tp);
  tp->recovery_delivered += newly;
  s32 sndcnt;
  if (pipe > tp->ssthresh) {
    u32 start = tp->recovery_start_cwnd ? tp->recovery_start_cwnd : 1;
    u64 share = static_cast<u64>(tp->ssthresh) * tp->recovery_delivered + start - 1;
    __div64_32(&share, start);
    sndcnt = static_cast<s32>(static_cast<u32>(share) - tp->recovery_sent);
  } else {
    s32 owed = static_cast<s32>(tp->recovery_delivered - tp->recovery_sent);
    if (owed < static_cast<s32>(newly)) owed = static_cast<s32>(newly);
    s32 room = static_cast<s32>(tp->ssthresh - pipe);
    sndcnt = room < owed + 1 ? room : owed + 1;
  }
  s32 floor = fast_rexmit ? 1 : 0;
  if (sndcnt < floor) sndcnt = floor;
  tp->cwnd = pipe + static_cast<u32>(sndcnt);
}

void tcp_enter_recovery(sock* sk, bool ece) {
  tcp_sock* tp = tcp_sk(sk);
  tcp_ext_inc(is_reno(tp) ? TCPEXT_RENORECOVERY : TCPEXT_SACKRECOVERY);
  tp->recovery_start_ssthresh = 0;
  tp->undo_seq = tp->send_unacked;
  tp->undo_count = tp->retrans_in_flight;
  if (ca_state(sk) < CA_CWR) {
    if (!ece) tp->recovery_start_ssthresh = tcp_current_ssthresh(sk);
    tcp_init_cwnd_reduction(sk, true);
  }
  set_ca_state(sk, CA_RECOVERY);
}

bool tcp_try_undo_recovery(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  if (may_undo(tp)) {
    tcp_undo_cwr(sk, true);
    tcp_ext_inc(ca_state(sk) == CA_LOSS ? TCPEXT_LOSSUNDO : TCPEXT_FULLUNDO);
    tp->undo_seq = 0;
  }
  if (is_reno(tp) && tp->send_unacked == tp->recovery_point) {
    // Held until something beyond the recovery point is acknowledged.
    moderate_cwnd(tp);
    return true;
  }
  set_ca_state(sk, CA_OPEN);
  return false;
}

void tcp_undo_cwr(sock* sk, bool restore_ssthresh) {
  tcp_sock* tp = tcp_sk(sk);
  if (tp->recovery_start_ssthresh) {
    const congestion_ops* ca = inet_csk(sk)->cong_ops;
    if (ca && ca->undo_window) {
      tp->cwnd = ca->undo_window(sk);
    } else {
      u64 twice = static_cast<u64>(tp->ssthresh) << 1;
      if (twice > TCP_INFINITE_SSTHRESH) twice = TCP_INFINITE_SSTHRESH;
      if (tp->cwnd < twice) tp->cwnd = static_cast<u32>(twice);
    }
    if (restore_ssthresh && tp->recovery_start_ssthresh > tp->ssthresh) {
      tp->ssthresh = tp->recovery_start_ssthresh;
      tp->ecn_state &= static_cast<u8>(~TCP_ECN_DEMAND_CWR);
    }
  } else if (tp->cwnd < tp->ssthresh) {
    tp->cwnd = tp->ssthresh;
  }
  tp->cwnd_stamp = jiffies;
}

void tcp_add_reno_sack(sock* sk) {
  tcp_sk(sk)->sacked_count++;
  tcp_check_reno_reordering(sk, 0);
}

bool tcp_any_retrans_done(const sock* sk) {
  if (tcp_sk(sk)->retrans_in_flight) return true;
  sk_buff* head = tcp_write_queue_head(sk);
  return head && head != tcp_send_head(sk) && (TCP_SKB_CB(head)->score_bits & SEG_EVER_RETRANS);
}

// F-RTO found the time-out to be real: what is not SACKed is lost.
void tcp_enter_frto_loss(sock* sk, u32 extra, u32 flag) {
  tcp_sock* tp = tcp_sk(sk);
  tp->lost_count = 0;
  tp->retrans_in_flight = 0;
  if (is_reno(tp)) tp->sacked_count = 0;
  bool first = true;
  for_each_sent(sk, [&](sk_buff* skb) {
    tcp_segment_cb* cb = TCP_SKB_CB(skb);
    cb->score_bits &= ~SEG_LOST;
    if (first && tp->frto_ack_count == 1 && !(flag & ACK_DATA_ACKED)) {
      // Its resend is still in the network.
      if (cb->score_bits & SEG_RETRANS) tp->retrans_in_flight += tcp_skb_pcount(skb);
    } else {
      if (cb->score_bits & (SEG_RETRANS | SEG_EVER_RETRANS)) tp->undo_seq = 0;
      cb->score_bits &= ~SEG_RETRANS;
    }
    first = false;
    if (!(cb->score_bits & SEG_SACKED)) mark_lost_from_scratch(tp, skb);
  });
  tp->cwnd = tcp_pipe(tp) + extra;
  tp->cwnd_count = 0;
  tp->cwnd_stamp = jiffies;
  tp->frto_ack_count = 0;
  if (tp->reorder_degree > sysctl_tcp_reordering) tp->reorder_degree = static_cast<u8>(sysctl_tcp_reordering);
  set_ca_state(sk, CA_LOSS);
  tp->recovery_point = tp->send_next;
  queue_cwr(tp);
  tcp_clear_all_retrans_hints(tp);
}

// Duplicate ACKs without SACK stand for segments that left the network;
// never more than leave room for the holes.
void tcp_check_reno_reordering(sock* sk, u32 addend) {
  tcp_sock* tp = tcp_sk(sk);
  u32 holes = tp->lost_count ? tp->lost_count : 1;
  if (holes > tp->in_flight) holes = tp->in_flight;
  if (tp->sacked_count + holes > tp->in_flight) {
    tp->sacked_count = tp->in_flight - holes;
    tcp_update_reordering(sk, tp->in_flight + addend, false);
  }
}

bool tcp_may_send_now(const sock* sk) {
  const tcp_sock* tp = tcp_sk(sk);
  const sk_buff* skb = tcp_send_head(sk);
  return skb && tcp_pipe(tp) < tp->cwnd && !after(TCP_SKB_CB(skb)->seq_end, tcp_wnd_end(tp));
}

void tcp_verify_retransmit_hint(tcp_sock* tp, sk_buff* skb) {
  const tcp_segment_cb* cb = TCP_SKB_CB(skb);
  if (!tp->retransmit_hint || before(cb->seq_start, TCP_SKB_CB(tp->retransmit_hint)->seq_start))
    tp->retransmit_hint = skb;
  if (!tp->lost_count || after(cb->seq_end, tp->retransmit_limit_seq)) tp->retransmit_limit_seq = cb->seq_end;
}

void tcp_skb_mark_lost(tcp_sock* tp, sk_buff* skb) {
  tcp_segment_cb* cb = TCP_SKB_CB(skb);
  if (cb->score_bits & (SEG_LOST | SEG_SACKED)) return;
  tcp_verify_retransmit_hint(tp, skb);
  cb->score_bits |= SEG_LOST;
  tp->lost_count += tcp_skb_pcount(skb);
}

void tcp_skb_mark_lost_uncond_verify(tcp_sock* tp, sk_buff* skb) {
  tcp_verify_retransmit_hint(tp, skb);
  tcp_skb_mark_lost(tp, skb);
}

// Loss marking counts differently without FACK, so its hint's count is
// void.
void tcp_disable_fack(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  if (tcp_is_fack(tp)) tp->lost_hint = nullptr;
  tp->rx_opt.sack_mode &= static_cast<u16>(~TCP_SACK_FACK);
}

void tcp_update_reordering(sock* sk, u32 metric, bool from_timestamps) {
  tcp_sock* tp = tcp_sk(sk);
  if (metric > tp->reorder_degree) {
    tp->reorder_degree = static_cast<u8>(metric < 127 ? metric : 127);
    tcp_ext_inc(from_timestamps ? TCPEXT_TSREORDER
                : is_reno(tp)   ? TCPEXT_RENOREORDER
                : tcp_is_fack(tp) ? TCPEXT_FACKREORDER
                                  : TCPEXT_SACKREORDER);
    // What lies below may only be late.
    tcp_disable_fack(sk);
  }
  if (metric) tp->early_retrans_enabled = 0;
}

void tcp_resume_early_retransmit(sock* sk) {
  tcp_rearm_rto(sk);
  if (!tcp_sk(sk)->early_retrans_enabled) return;
  tcp_enter_recovery(sk, false);
  tcp_update_scoreboard(sk, true);
  tcp_xmit_retransmit_queue(sk);
}

void tcp_clear_retrans(tcp_sock* tp) {
  tp->retrans_in_flight = 0;
  tp->lost_count = 0;
  tp->undo_seq = 0;
  tp->undo_count = 0;
  tp->fack_count = 0;
  tp->sacked_count = 0;
  tp->frto_ack_count = 0;
  tp->frto_high_seq = 0;
  tcp_clear_all_retrans_hints(tp);
  tp->highest_sacked = nullptr;
}

void tcp_enter_cwr(sock* sk, bool set_ssthresh) {
  tcp_sock* tp = tcp_sk(sk);
  tp->recovery_start_ssthresh = 0;
  if (ca_state(sk) < CA_CWR) {
    tp->undo_seq = 0;
    tcp_init_cwnd_reduction(sk, set_ssthresh);
    set_ca_state(sk, CA_CWR);
  }
}

void tcp_enter_loss(sock* sk, bool forget_sacks) {
  tcp_sock* tp = tcp_sk(sk);
  inet_connection_sock* icsk = inet_csk(sk);
  u8 st = ca_state(sk);
  if (st <= CA_DISORDER || tp->send_unacked == tp->recovery_point ||
      (st == CA_LOSS && !icsk->icsk_retransmits)) {
    tp->recovery_start_ssthresh = tcp_current_ssthresh(sk);
    tp->ssthresh = icsk->cong_ops->next_ssthresh(sk);
    tcp_ca_event(sk, CA_EVENT_LOSS);
  }
  tp->cwnd = 1;
  tp->cwnd_count = 0;
  tp->cwnd_stamp = jiffies;
  tp->retrans_in_flight = 0;
  tp->lost_count = 0;
  tp->undo_count = 0;
  if (is_reno(tp)) tp->sacked_count = 0;
  tp->undo_seq = tp->send_unacked;
  if (forget_sacks) tp->sacked_count = tp->fack_count = 0;
  tcp_clear_all_retrans_hints(tp);
  for_each_sent(sk, [&](sk_buff* skb) {
    tcp_segment_cb* cb = TCP_SKB_CB(skb);
    if (cb->score_bits & (SEG_RETRANS | SEG_EVER_RETRANS)) tp->undo_seq = 0;
    cb->score_bits &= ~(SEG_RETRANS | SEG_LOST);
    if (!(cb->score_bits & SEG_SACKED) || forget_sacks) {
      cb->score_bits &= ~SEG_SACKED;
      mark_lost_from_scratch(tp, skb);
    }
  });
  if (tp->reorder_degree > sysctl_tcp_reordering) tp->reorder_degree = static_cast<u8>(sysctl_tcp_reordering);
  set_ca_state(sk, CA_LOSS);
  tp->recovery_point = tp->send_next;
  queue_cwr(tp);
  tp->frto_ack_count = 0;
}

bool tcp_use_frto(sock* sk) {
  const tcp_sock* tp = tcp_sk(sk);
  if (!sysctl_tcp_frto) return false;
  if (sysctl_tcp_frto == 2 && !is_reno(tp)) return true;
  if (inet_csk(sk)->icsk_retransmits > 1) return false;
  sk_buff* head = tcp_write_queue_head(sk);
  if (!head || head == tcp_send_head(sk)) return false;
  for (sk_buff* skb = head->next; skb && skb != tcp_send_head(sk); skb = skb->next) {
    u8 bits = TCP_SKB_CB(skb)->score_bits;
    if (bits & (SEG_RETRANS | SEG_EVER_RETRANS)) return false;
    if (!(bits & SEG_SACKED)) break;
  }
  return true;
}

void tcp_enter_frto(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  inet_connection_sock* icsk = inet_csk(sk);
  u8 st = ca_state(sk);
  bool running = tp->frto_ack_count != 0;
  if ((!running && st <= CA_DISORDER) || tp->send_unacked == tp->recovery_point ||
      ((st == CA_LOSS || running) && !icsk->icsk_retransmits)) {
    tp->recovery_start_ssthresh = tcp_current_ssthresh(sk);
    if (running) {
      u32 cwnd = tp->cwnd;
      tp->cwnd = 2;
      tp->ssthresh = icsk->cong_ops->next_ssthresh(sk);
      tp->cwnd = cwnd;
    } else {
      tp->ssthresh = icsk->cong_ops->next_ssthresh(sk);
    }
    tcp_ca_event(sk, CA_EVENT_FRTO);
  }
  tp->undo_seq = tp->send_unacked;
  tp->undo_count = 0;
  sk_buff* head = tcp_write_queue_head(sk);
  if (head && head != tcp_send_head(sk)) {
    tcp_segment_cb* cb = TCP_SKB_CB(head);
    if (cb->score_bits & (SEG_RETRANS | SEG_EVER_RETRANS)) tp->undo_seq = 0;
    if (cb->score_bits & SEG_RETRANS) {
      cb->score_bits &= ~SEG_RETRANS;
      tp->retrans_in_flight -= tcp_skb_pcount(head);
    }
  }
  u32 limit = tcp_pipe(tp) + 1;
  if (tp->cwnd > limit) tp->cwnd = limit;
  bool keep_high = (sysctl_tcp_frto == 2 && !is_reno(tp)) || running || st == CA_RECOVERY || st == CA_LOSS;
  tp->frto_high_seq = keep_high && after(tp->recovery_point, tp->send_unacked) ? tp->recovery_point : tp->send_next;
  set_ca_state(sk, CA_DISORDER);
  tp->recovery_point = tp->send_next;
  tp->frto_ack_count = 1;
}

bool tcp_process_frto(sock* sk, u32 flag) {
  tcp_sock* tp = tcp_sk(sk);
  if (flag & ACK_DATA_ACKED) inet_csk(sk)->icsk_retransmits = 0;
  if ((flag & ACK_NONHEAD_RETRANS_ACKED) || (tp->frto_ack_count >= 2 && (flag & ACK_RETRANS_DATA_ACKED)))
    tp->undo_seq = 0;
  if (!before(tp->send_unacked, tp->frto_high_seq)) {
    tcp_enter_frto_loss(sk, tp->frto_ack_count == 1 ? 2 : 3, flag);
    return true;
  }
  if (!(sysctl_tcp_frto == 2 && !is_reno(tp))) {
    // Basic F-RTO: the first two ACKs after the time-out must both
    // acknowledge new data.
    if (!(flag & ACK_ANY_PROGRESS) && (flag & ACK_NOT_DUP)) return true;
    if (!(flag & ACK_DATA_ACKED)) {
      tcp_enter_frto_loss(sk, tp->frto_ack_count == 1 ? 0 : 3, flag);
      return true;
    }
  } else {
    if (tp->frto_ack_count == 1 && !(flag & ACK_DATA_ACKED)) {
      u32 pipe = tcp_pipe(tp);
      if (!pipe) {
        tcp_enter_frto_loss(sk, 2, flag);
        return true;
      }
      if (tp->cwnd > pipe) tp->cwnd = pipe;
      return true;
    }
    if (tp->frto_ack_count >= 2 &&
        (!(flag & ACK_FORWARD_PROGRESS) || ((flag & ACK_DATA_SACKED) && !(flag & ACK_ONLY_ORIG_SACKED)))) {
      if (!(flag & ACK_FORWARD_PROGRESS) && (flag & ACK_NOT_DUP)) return true;
      tcp_enter_frto_loss(sk, 3, flag);
      return true;
    }
  }
  if (tp->frto_ack_count == 1) {
    // New data goes out: its ACK decides.
    tp->frto_ack_count = 2;
    tp->cwnd = tcp_pipe(tp) + 2;
    if (!tcp_may_send_now(sk)) tcp_enter_frto_loss(sk, 2, flag);
    return true;
  }
  // The second ACK acknowledged new data: the time-out was spurious.
  int response = sysctl_tcp_frto_response;
  if (response == 2 && (flag & ACK_ECE)) response = 0;
  if (response == 2) {
    tcp_undo_cwr(sk, true);
  } else if (response == 1) {
    if (tp->cwnd > tp->ssthresh) tp->cwnd = tp->ssthresh;
    tp->cwnd_count = 0;
    queue_cwr(tp);
    moderate_cwnd(tp);
  } else {
    tp->recovery_start_ssthresh = 0;
    tcp_enter_cwr(sk, false);
  }
  tp->frto_ack_count = 0;
  tp->undo_seq = 0;
  tcp_ext_inc(TCPEXT_SPURIOUSRTOS);
  return false;
}

void tcp_fastretrans_alert(sock* sk, u32 acked, u32 prior_sacked, bool is_dupack, u32 flag) {
  tcp_sock* tp = tcp_sk(sk);
  inet_connection_sock* icsk = inet_csk(sk);
  bool do_lost = is_dupack || ((flag & ACK_DATA_SACKED) && dupack_measure(tp) > tp->reorder_degree);
  bool fast_rexmit = false;
  if (tp->sacked_count && !tp->in_flight) tp->sacked_count = 0;
  if (tp->fack_count && !tp->sacked_count) tp->fack_count = 0;
  if (flag & ACK_ECE) tp->recovery_start_ssthresh = 0;

  if (flag & ACK_SACK_RENEGING) {
    // The peer dropped data it had SACKed: start over from the head.
    tcp_ext_inc(TCPEXT_SACKRENEGING);
    tcp_enter_loss(sk, true);
    icsk->icsk_retransmits++;
    sk_buff* head = tcp_write_queue_head(sk);
    if (head && head != tcp_send_head(sk)) tcp_retransmit_skb(sk, head);
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->icsk_rto < TCP_RTO_MAX ? icsk->icsk_rto : TCP_RTO_MAX,
                              TCP_RTO_MAX);
    return;
  }

  if (ca_state(sk) == CA_OPEN) {
    tp->first_retrans_time = 0;
  } else if (!before(tp->send_unacked, tp->recovery_point)) {
    switch (ca_state(sk)) {
      case CA_LOSS:
        icsk->icsk_retransmits = 0;
        if (tcp_try_undo_recovery(sk)) return;
        break;
      case CA_CWR:
        if (tp->send_unacked != tp->recovery_point) {
          end_cwnd_reduction(sk);
          set_ca_state(sk, CA_OPEN);
        }
        break;
      case CA_RECOVERY:
        if (is_reno(tp)) tp->sacked_count = 0;
        if (tcp_try_undo_recovery(sk)) return;
        end_cwnd_reduction(sk);
        break;
      default:
        break;
    }
  }

  u32 newly;
  switch (ca_state(sk)) {
    case CA_RECOVERY:
      if (!(flag & ACK_UNA_ADVANCED)) {
        if (is_reno(tp) && is_dupack) tcp_add_reno_sack(sk);
      } else {
        // A partial ACK.
        do_lost = is_reno(tp) || dupack_measure(tp) > tp->reorder_degree;
        if (may_undo(tp)) {
          if (!tcp_any_retrans_done(sk)) tp->first_retrans_time = 0;
          tcp_update_reordering(sk, dupack_measure(tp) + acked, true);
          tcp_undo_cwr(sk, false);
          tcp_ext_inc(TCPEXT_PARTIALUNDO);
          do_lost = false;
        }
      }
      newly = delivered(tp, acked, prior_sacked);
      break;
    case CA_LOSS:
      if (flag & ACK_DATA_ACKED) icsk->icsk_retransmits = 0;
      if (is_reno(tp) && (flag & ACK_UNA_ADVANCED)) tp->sacked_count = 0;
      if (!try_undo_loss(sk)) {
        moderate_cwnd(tp);
        tcp_xmit_retransmit_queue(sk);
        return;
      }
      if (ca_state(sk) != CA_OPEN) return;
      [[fallthrough]];
    default:
      if (is_reno(tp)) {
        if (flag & ACK_UNA_ADVANCED) tp->sacked_count = 0;
        if (is_dupack) tcp_add_reno_sack(sk);
      }
      newly = delivered(tp, acked, prior_sacked);
      if (ca_state(sk) <= CA_DISORDER) try_undo_dsack(sk);
      if (!time_to_recover(sk, flag)) {
        try_to_open(sk, flag, newly);
        return;
      }
      // The loss of the probe's first byte says the path refused its size.
      if (icsk->mtu_probe_size && ca_state(sk) < CA_CWR && tp->send_unacked == tp->mtu_probe_start) {
        tcp_mtup_probe_failed(sk);
        return;
      }
      tcp_enter_recovery(sk, flag & ACK_ECE);
      fast_rexmit = true;
      break;
  }
  if (do_lost || (tcp_is_fack(tp) && head_timed_out(sk))) tcp_update_scoreboard(sk, fast_rexmit);
  tcp_cwnd_reduction(sk, newly, fast_rexmit);
  tcp_xmit_retransmit_queue(sk);
}

void tcp_simple_retransmit(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  u32 mss = tcp_current_mss(sk);
  u32 prior_lost = tp->lost_count;
  for_each_sent(sk, [&](sk_buff* skb) {
    tcp_segment_cb* cb = TCP_SKB_CB(skb);
    if (skb->len <= mss || (cb->score_bits & SEG_SACKED)) return;
    if (cb->score_bits & SEG_RETRANS) {
      cb->score_bits &= static_cast<u8>(~SEG_RETRANS);
      tp->retrans_in_flight -= tcp_skb_pcount(skb);
    }
    tcp_skb_mark_lost_uncond_verify(tp, skb);
  });
  tcp_clear_retrans_hints_partial(tp);
  if (tp->lost_count == prior_lost) return;
  if (is_reno(tp) && tp->sacked_count + tp->lost_count > tp->in_flight)
    tp->sacked_count = tp->in_flight > tp->lost_count ? tp->in_flight - tp->lost_count : 0;
  if (ca_state(sk) != CA_LOSS) {
    tp->recovery_point = tp->send_next;
    tp->ssthresh = tcp_current_ssthresh(sk);
    tp->recovery_start_ssthresh = 0;
    tp->undo_seq = 0;
    set_ca_state(sk, CA_LOSS);
  }
  tcp_xmit_retransmit_queue(sk);
}

}  // namespace zelvo
