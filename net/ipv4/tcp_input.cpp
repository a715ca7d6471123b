// TCP input: acknowledgements (RTT, the retransmission time-out, the SACK
// scoreboard, congestion control and loss recovery), received data (in
// order, out of order, urgent, FIN), ACK scheduling, and the state machine
// of a full sock.
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/net/tcp.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/string.h>
#include <zelvo/poll.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

void tcp_write_queue_free(sock* sk, sk_buff* skb) {
  tcp_sock* tp = tcp_sk(sk);
  if (tp->lost_hint == skb) tp->lost_hint = nullptr;
  if (tp->scoreboard_hint == skb) tp->scoreboard_hint = nullptr;
  if (tp->retransmit_hint == skb) tp->retransmit_hint = nullptr;
  // What follows starts where the freed buffer started, or later: the
  // highest SACKed sequence cannot have been below it.
  if (tp->highest_sacked == skb) tp->highest_sacked = skb->next;
  __skb_unlink(skb, &sk->write_queue);
  tcp_wmem_uncharge(sk, static_cast<int>(skb->truesize));
  __kfree_skb(skb);
  sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
}

void tcp_write_queue_purge(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  sk_buff* skb;
  while ((skb = __skb_dequeue(&sk->write_queue)) != nullptr) {
    tcp_wmem_uncharge(sk, static_cast<int>(skb->truesize));
    __kfree_skb(skb);
  }
  sk->send_head = nullptr;
  tcp_clear_all_retrans_hints(tp);
  tp->highest_sacked = nullptr;
}

namespace {

// ---- Timestamps ------------------------------------------------------------------

// The header of a connection with timestamps: the aligned timestamp only.
constexpr u32 TS_HEADER_LEN = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;

void tcp_store_ts_recent(tcp_sock* tp) {
  tp->rx_opt.peer_ts_recent = tp->rx_opt.last_tsval;
  tp->rx_opt.peer_ts_stamp = tcp_ts_seconds();
}

// A remembered timestamp that is unset or older than 24 days judges nothing.
bool ts_recent_void(const tcp_options_received& rx) {
  return !rx.peer_ts_recent || tcp_ts_seconds() >= rx.peer_ts_stamp + TCP_PAWS_24DAYS;
}

// TS.Recent follows the timestamps of segments at the left edge of the
// window, never going back.
void tcp_replace_ts_recent(tcp_sock* tp, u32 seq) {
  if (!tp->rx_opt.ts_seen || after(seq, tp->update_recv_seq)) return;
  if (static_cast<s32>(tp->rx_opt.peer_ts_recent - tp->rx_opt.last_tsval) <= 0 || ts_recent_void(tp->rx_opt))
    tcp_store_ts_recent(tp);
}

// ---- D-SACK blocks ------------------------------------------------------------------

// Records a range received twice; the next ACK reports it first.
void tcp_dsack_set(sock* sk, u32 seq, u32 end_seq) {
  tcp_sock* tp = tcp_sk(sk);
  if (!tp->rx_opt.sack_mode || !sysctl_tcp_dsack) return;
  tcp_ext_inc(before(seq, tp->recv_next) ? TCPEXT_DSACKOLDSENT : TCPEXT_DSACKOFOSENT);
  tp->rx_opt.dsack_pending = 1;
  tp->dsack_block = {seq, end_seq};
}

// Widens the pending D-SACK block by a range that touches it.
void tcp_dsack_extend(sock* sk, u32 seq, u32 end_seq) {
  tcp_sock* tp = tcp_sk(sk);
  if (!tp->rx_opt.dsack_pending) {
    tcp_dsack_set(sk, seq, end_seq);
    return;
  }
  tcp_sack_block* b = &tp->dsack_block;
  if (after(seq, b->end_seq) || after(b->start_seq, end_seq)) return;
  if (before(seq, b->start_seq)) b->start_seq = seq;
  if (after(end_seq, b->end_seq)) b->end_seq = end_seq;
}

// The challenge ACKs of all socks within the current second.
u32 challenge_second;
u32 challenge_count;

}  // namespace

int sysctl_tcp_dsack = 1;
int sysctl_tcp_challenge_ack_limit = 100;

// An ACK asking a peer that may be blind to show it knows the sequence
// numbers; at most tcp_challenge_ack_limit a second over all connections.
void tcp_send_challenge_ack(sock* sk) {
  u32 now = jiffies / HZ;
  if (now != challenge_second) {
    challenge_second = now;
    challenge_count = 0;
  }
  if (++challenge_count <= static_cast<u32>(sysctl_tcp_challenge_ack_limit)) {
    tcp_ext_inc(TCPEXT_CHALLENGEACK);
    tcp_send_ack(sk);
  }
}

// ---- Buffers ------------------------------------------------------------------------

// The send buffer at establishment: ten segments of the largest size the
// peer takes, with their headers and buffer bookkeeping, up to the largest
// allowed; it grows later for a writer waiting for room (tcp_check_space).
void tcp_sndbuf_expand(sock* sk) {
  if (sk->user_locks & SOCK_SNDBUF_LOCK) return;
  const tcp_sock* tp = tcp_sk(sk);
  u64 want = (static_cast<u64>(tp->rx_opt.peer_mss_limit) + 656) * 10;
  if (want > static_cast<u64>(sysctl_tcp_wmem[2])) want = static_cast<u64>(sysctl_tcp_wmem[2]);
  if (static_cast<int>(want) > sk->sndbuf) sk->sndbuf = static_cast<int>(want);
}

namespace {

// Whether the send buffer may grow for a writer waiting for room: not one
// the user sized, not while TCP is short of memory, and not while the
// window is not even filled.
bool tcp_should_expand_sndbuf(const sock* sk) {
  const tcp_sock* tp = tcp_sk(sk);
  if (sk->user_locks & SOCK_SNDBUF_LOCK) return false;
  if (tcp_memory_pressure || atomic_read(&tcp_memory_allocated) >= sysctl_tcp_mem[0]) return false;
  return tp->in_flight < tp->cwnd;
}

// Room for two windows of full segments (or twice the reordering degree,
// when that is larger), within tcp_wmem's maximum.
void grow_sndbuf_for_window(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  const u32 mss = tp->rx_opt.peer_mss_limit > tp->current_mss ? tp->rx_opt.peer_mss_limit : tp->current_mss;
  const u32 segs = tp->cwnd > tp->reorder_degree + 1u ? tp->cwnd : tp->reorder_degree + 1u;
  u64 needed = 2ull * (mss + TCP_SEGMENT_OVERHEAD) * segs;
  if (needed > static_cast<u64>(sk->sndbuf)) {
    if (needed > static_cast<u64>(sysctl_tcp_wmem[2])) needed = static_cast<u64>(sysctl_tcp_wmem[2]);
    if (static_cast<int>(needed) > sk->sndbuf) sk->sndbuf = static_cast<int>(needed);
  }
  tp->cwnd_stamp = jiffies;
}

}  // namespace

void tcp_check_space(sock* sk) {
  if (!sock_flag(sk, SOCK_QUEUE_SHRUNK)) return;
  sock_reset_flag(sk, SOCK_QUEUE_SHRUNK);
  if (!sk->sk_socket) return;
  if (test_bit(SOCK_NOSPACE, &sk->sk_socket->flags) && tcp_should_expand_sndbuf(sk)) grow_sndbuf_for_window(sk);
  sk->sk_write_space(sk);
}

u32 tcp_segment_memory(u32 mss) {
  u32 mem = mss + TCP_SEGMENT_OVERHEAD;
  while (tcp_win_from_space(mem) < mss) mem += 128;
  return mem;
}

namespace {

// The window a new connection may offer: no more than its receive buffer
// holds, less a share tcp_app_win keeps for the application's own buffering
// (1/2^tcp_app_win of it, one segment at least, never below two segments).
// A smaller limit chosen at the handshake or by the user is lowered the
// same way; the window offered so far stays within it.
void clamp_window_to_buffer(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  const u32 maxwin = tcp_full_space(sk);
  const u32 mss = tp->advertised_mss ? tp->advertised_mss : TCP_MSS_DEFAULT;
  const int app_win = sysctl_tcp_app_win;
  u32 limit = tp->recv_window_limit;
  if (limit >= maxwin) {
    limit = maxwin;
    if (app_win && maxwin > 4 * mss) {
      u32 reserve = app_win > 0 && app_win < 32 ? maxwin >> app_win : 0;
      limit = maxwin - reserve > 4 * mss ? maxwin - reserve : 4 * mss;
    }
  }
  if (app_win && limit > 2 * mss && limit + mss > maxwin) limit = maxwin - mss > 2 * mss ? maxwin - mss : 2 * mss;
  tp->recv_window_limit = limit;
  if (tp->recv_window_threshold > limit) tp->recv_window_threshold = limit;
  tp->cwnd_stamp = jiffies;
}

}  // namespace

// A connection that just got established: buffers sized for its MSS (the
// receive buffer holds the initial window's segments, at least two, however
// large the MSS), and the first segments acknowledged at once so that slow
// start is not held back by delayed ACKs.
void tcp_init_buffer_space(sock* sk) {
  const tcp_sock* tp = tcp_sk(sk);
  if (!(sk->user_locks & SOCK_RCVBUF_LOCK)) {
    u32 mss = tp->advertised_mss ? tp->advertised_mss : TCP_MSS_DEFAULT;
    u32 segments = TCP_INIT_CWND;
    if (mss > 1460) segments = 14600 / mss > 2 ? 14600 / mss : 2;
    u64 needed = static_cast<u64>(segments) * tcp_segment_memory(mss);
    if (needed > static_cast<u64>(sysctl_tcp_rmem[2])) needed = static_cast<u64>(sysctl_tcp_rmem[2]);
    if (static_cast<int>(needed) > sk->sk_rcvbuf) sk->sk_rcvbuf = static_cast<int>(needed);
  }
  tcp_sndbuf_expand(sk);
  tcp_sock* t = tcp_sk(sk);
  t->recv_space = t->recv_window;
  t->recv_space_time = 0;
  clamp_window_to_buffer(sk);
}

// ---- RTT and the retransmission time-out --------------------------------------------

void tcp_rearm_rto(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  if (tp->fastopen_req_sock) return;  // the timer resends the SYN-ACK until it is answered
  if (!tp->in_flight) {
    inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
  } else {
    u32 timeout = inet_csk(sk)->icsk_rto;
    // A delayed early retransmit gave way: the head keeps its own deadline.
    if (tp->early_retrans_armed) {
      s32 left = static_cast<s32>(TCP_SKB_CB(tcp_write_queue_head(sk))->sent_time + timeout - jiffies);
      if (left > 0) timeout = static_cast<u32>(left);
    }
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, timeout, TCP_RTO_MAX);
  }
  tp->early_retrans_armed = 0;
}

// ---- Acknowledgements --------------------------------------------------------------

namespace {

// Segments counted up to the loss-marking hint that the ACK took off the
// queue: every one with FACK, the SACKed ones without.
void forget_acked_lost_count(tcp_sock* tp, u32 acked, u32 prior_sacked) {
  const s32 delta = static_cast<s32>(tcp_is_fack(tp) ? acked : prior_sacked - tp->sacked_count);
  if (delta > 0 && tp->lost_count_hint > 0) tp->lost_count_hint -= delta < tp->lost_count_hint ? delta : tp->lost_count_hint;
}

// The whole segments an ACK covers at the front of a multi-segment buffer
// it does not cover whole: the acknowledged bytes are trimmed off and the
// segments they leave behind leave the counters. 0 when none do.
u32 trim_acked_segments(sock* sk, sk_buff* skb, u32 ack) {
  const u32 segs = tcp_skb_pcount(skb);
  const u32 start = TCP_SKB_CB(skb)->seq_start;
  if (segs == 1 || !after(ack, start) || tcp_trim_head(sk, skb, ack - start)) return 0;
  const u32 acked = segs - tcp_skb_pcount(skb);
  tcp_uncount_segs(tcp_sk(sk), skb, acked);
  return acked;
}

// What one walk over the acknowledged segments measured.
struct rtt_samples {
  s32 first = -1;            // of the oldest never-resent segment: for the estimator
  s32 last = -1;             // of the newest one: for the congestion algorithm
  ktime_t sent = ktime_zero();  // its wall-clock send time, when stamped
};

// Real time since a send stamp, in microseconds (at most about 35 minutes).
s32 us_since(ktime_t sent) {
  const ktime_t d = ktime_sub(ktime_get_real(), sent);
  if (d.sec < 0) return 0;
  if (d.sec > 2000) return 2000000000;
  return d.sec * 1000000 + d.nsec / 1000;
}

// The RTT the congestion algorithm is told: none (-1) once a resent
// segment was acknowledged (which copy is answered is unknown).
s32 ca_rtt_us(const sock* sk, const rtt_samples& rtt, u32 flag) {
  if (flag & ACK_RETRANS_DATA_ACKED) return -1;
  if ((inet_csk(sk)->cong_ops->option_bits & TCP_CONG_RTT_STAMP) && !ktime_is_zero(rtt.sent)) return us_since(rtt.sent);
  if (rtt.last < 0) return -1;
  return rtt.last < 2000000 ? static_cast<s32>(jiffies_to_msecs(static_cast<u32>(rtt.last)) * 1000) : 2000000000;
}

// Frees what the ACK covers, adding to *flag what it found and to
// *acked_segs the segments that left the network. prior_fack: fack_count
// before the ACK's SACK blocks were taken in.
rtt_samples tcp_clean_rtx_queue(sock* sk, u32 ack, u32 prior_fack, u32* acked_segs, u32* flag) {
  tcp_sock* tp = tcp_sk(sk);
  const u32 now = jiffies;
  const u32 prior_sacked = tp->sacked_count;
  // The lowest queue position of a segment acknowledged though never
  // resent nor SACKed: SACKs above it came from reordering, not loss.
  u32 reorder_bound = tp->in_flight;
  rtt_samples rtt;
  sk_buff* skb;
  while ((skb = tcp_write_queue_head(sk)) != nullptr && skb != tcp_send_head(sk)) {
    tcp_segment_cb* cb = TCP_SKB_CB(skb);
    const bool whole = !after(cb->seq_end, ack);
    const u32 segs = whole ? tcp_skb_pcount(skb) : trim_acked_segments(sk, skb, ack);
    if (!segs) break;
    if (whole) tcp_uncount_segs(tp, skb, segs);
    if (cb->score_bits & (SEG_RETRANS | SEG_EVER_RETRANS)) {
      *flag |= ACK_RETRANS_DATA_ACKED;
      if (*acked_segs || segs > 1) *flag |= ACK_NONHEAD_RETRANS_ACKED;
      rtt.first = rtt.last = -1;
    } else {
      rtt.last = static_cast<s32>(now - cb->sent_time);
      if (rtt.first < 0) rtt.first = rtt.last;
      rtt.sent = skb->tstamp;
      if (!(cb->score_bits & SEG_SACKED) && *acked_segs < reorder_bound) reorder_bound = *acked_segs;
    }
    *flag |= cb->header_flags & TCPHDR_SYN ? ACK_SYN_ACKED : ACK_DATA_ACKED;
    if (cb->header_flags & TCPHDR_SYN) tp->first_retrans_time = 0;
    *acked_segs += segs;
    // The time-out scan starts over from the new head.
    tp->scoreboard_hint = nullptr;
    if (!whole) break;  // the rest of the buffer stays in flight
    tcp_write_queue_free(sk, skb);
  }
  // Whole pages the acknowledged data no longer needs go back to the pool.
  if (*acked_segs) sk_mem_reclaim(sk);
  // A head the peer SACKed and still does not acknowledge: it dropped
  // what it had reported.
  if (skb && skb != tcp_send_head(sk) && (TCP_SKB_CB(skb)->score_bits & SEG_SACKED))
    *flag |= ACK_SACK_RENEGING;
  if (tp->rx_opt.sack_mode && *acked_segs && reorder_bound < prior_fack)
    tcp_update_reordering(sk, prior_fack - reorder_bound, false);
  tp->fack_count -= *acked_segs < tp->fack_count ? *acked_segs : tp->fack_count;
  if (tp->rx_opt.sack_mode && *acked_segs) forget_acked_lost_count(tp, *acked_segs, prior_sacked);
  if (!tp->rx_opt.sack_mode && *acked_segs) {
    // Duplicate ACKs stood for segments now acknowledged.
    u32 emulated = *acked_segs - 1;
    tp->sacked_count = emulated < tp->sacked_count ? tp->sacked_count - emulated : 0;
  }
  if (!tp->in_flight && tp->rx_opt.sack_mode) tp->lost_count = tp->sacked_count = tp->retrans_in_flight = 0;
  return rtt;
}

// The sample for the RTT estimator: an echoed timestamp times even
// resent segments; else the oldest never-resent segment, unless a resent
// one was acknowledged too. 0: none.
u32 estimator_sample(const tcp_sock* tp, const rtt_samples& rtt, u32 flag) {
  if (tp->rx_opt.ts_seen && tp->rx_opt.last_tsecr) {
    const s32 echoed = static_cast<s32>(tcp_time_stamp() - tp->rx_opt.last_tsecr);
    if (echoed >= 0) return echoed ? static_cast<u32>(echoed) : 1;
  }
  if (rtt.first < 0 || (flag & ACK_RETRANS_DATA_ACKED)) return 0;
  return rtt.first ? static_cast<u32>(rtt.first) : 1;
}

// The window the segment advertises is taken when it is newer than the
// one held (a later ACK, a later segment, or the same one offering more);
// the ACK flags this adds.
u32 tcp_ack_update_window(sock* sk, const sk_buff* skb, const tcphdr* th, u32 ack) {
  tcp_sock* tp = tcp_sk(sk);
  const u32 seq = TCP_SKB_CB(skb)->seq_start;
  u32 nwin = be16_to_cpu(th->window);
  if (!(th->flags & TCPHDR_SYN)) nwin <<= tp->rx_opt.send_wscale;
  if (!after(ack, tp->send_unacked) && !after(seq, tp->window_update_seq) &&
      !(seq == tp->window_update_seq && nwin > tp->send_window))
    return 0;
  tp->window_update_seq = seq;
  if (tp->send_window != nwin) {
    tp->send_window = nwin;
    // Header prediction expects the new window field from now on.
    tp->fast_path_word = 0;
    tcp_fast_path_check(sk);
    if (nwin > tp->max_peer_window) {
      // A larger window may allow larger segments.
      tp->max_peer_window = nwin;
      if (inet_csk(sk)->pmtu_cookie) tcp_sync_mss(sk, inet_csk(sk)->pmtu_cookie);
    }
  }
  return ACK_WIN_UPDATE;
}

// Processes an acknowledgement: ACK_PROCESSED, ACK_OLD (before what was
// acknowledged, still acceptable), ACK_UNSENT (of data never sent) or
// ACK_CHALLENGED (too old to be real: answered by a challenge ACK).
// flag: ACK_SLOWPATH unless header prediction let the segment through
// (its window is then the one held), ACK_UPDATE_TS_RECENT when its
// timestamp may become TS.Recent, ACK_DATA when it carries data.
enum ack_result { ACK_PROCESSED, ACK_OLD, ACK_UNSENT, ACK_CHALLENGED };
ack_result tcp_ack(sock* sk, const sk_buff* skb, const tcphdr* th, u32 flag) {
  tcp_sock* tp = tcp_sk(sk);
  inet_connection_sock* icsk = inet_csk(sk);
  tcp_segment_cb* cb = TCP_SKB_CB(skb);
  u32 ack = cb->ack_number, prior_una = tp->send_unacked;
  u32 prior_sacked = tp->sacked_count, prior_in_flight = tp->in_flight, prior_fack = tp->fack_count;
  bool has_sack = tp->rx_opt.sack_mode && th->doff() > 5;
  tcp_sack_block blocks[TCP_NUM_SACKS];
  int nblocks = 0;
  if (has_sack) {
    tcp_options_received tmp = tp->rx_opt;
    tcp_parse_options(skb, &tmp, false, blocks);
    nblocks = tmp.num_sacks;
  }
  if (before(ack, prior_una)) {
    if (before(ack, prior_una - tp->max_peer_window)) {
      tcp_send_challenge_ack(sk);
      return ACK_CHALLENGED;
    }
    // An old ACK: its SACK blocks may still tell something.
    if (nblocks && prior_in_flight)
      tcp_fastretrans_alert(sk, 0, prior_sacked, false, tcp_sacktag_write_queue(sk, blocks, nblocks, ack, prior_una));
    return ACK_OLD;
  }
  if (after(ack, tp->send_next)) return ACK_UNSENT;
  // A delayed early retransmit waits for the new head's deadline.
  if (tp->early_retrans_armed) tcp_rearm_rto(sk);
  if (after(ack, prior_una)) flag |= ACK_UNA_ADVANCED;
  if (flag & ACK_UPDATE_TS_RECENT) tcp_replace_ts_recent(tp, cb->seq_start);
  if (!(flag & ACK_SLOWPATH) && after(ack, prior_una)) {
    // Predicted: the window field is the one held; only its point moves.
    tp->window_update_seq = cb->seq_start;
    flag |= ACK_WIN_UPDATE;
    tcp_ca_event(sk, CA_EVENT_FAST_ACK);
    tcp_ext_inc(TCPEXT_HPACKS);
  } else {
    if (cb->seq_start != cb->seq_end) flag |= ACK_DATA;
    else tcp_ext_inc(TCPEXT_PUREACKS);
    flag |= tcp_ack_update_window(sk, skb, th, ack);
    if (nblocks) flag |= tcp_sacktag_write_queue(sk, blocks, nblocks, ack, prior_una);
    if ((th->flags & TCPHDR_ECE) && !(th->flags & TCPHDR_SYN) && (tp->ecn_state & TCP_ECN_OK)) flag |= ACK_ECE;
    tcp_ca_event(sk, CA_EVENT_SLOW_ACK);
  }
  tp->last_ack_time = jiffies;
  icsk->probes_out = 0;
  u32 acked = 0;
  if (flag & ACK_UNA_ADVANCED) {
    const rtt_samples rtt = tcp_clean_rtx_queue(sk, ack, prior_fack, &acked, &flag);
    tp->bytes_acked += ack - prior_una;
    tp->send_unacked = ack;
    if (tp->send_urgent_mode && !before(ack, tp->send_urgent_seq)) tp->send_urgent_mode = 0;
    if (const u32 m = estimator_sample(tp, rtt, flag)) tcp_valid_rtt_meas(sk, m);
    // The path carried the whole probe: larger segments from now on.
    if (icsk->mtu_probe_size && !after(tp->mtu_probe_end, ack)) tcp_mtup_probe_success(sk);
    icsk->icsk_retransmits = 0;
    icsk->icsk_backoff = 0;
    icsk->probes_out = 0;
    if (icsk->icsk_pending == ICSK_TIME_PROBE0 || icsk->icsk_pending == ICSK_TIME_RETRANS) tcp_rearm_rto(sk);
    if (acked && icsk->cong_ops->on_segments_acked) icsk->cong_ops->on_segments_acked(sk, acked, ca_rtt_us(sk, rtt, flag));
  }
  if (!tp->in_flight && icsk->icsk_pending == ICSK_TIME_PROBE0 && !tcp_send_head(sk)) icsk->probes_out = 0;

  bool hold_cwnd = false;
  if (tp->frto_ack_count && prior_in_flight) hold_cwnd = tcp_process_frto(sk, flag);
  if (tp->frto_high_seq && before(tp->frto_high_seq, tp->send_unacked)) tp->frto_high_seq = 0;
  u8 st = icsk->ca_state;
  bool dubious = !(flag & ACK_NOT_DUP) || (flag & ACK_CA_ALERT) || st != CA_OPEN;
  if ((flag & ACK_DATA_ACKED) && !hold_cwnd &&
      (!dubious || ((!(flag & ACK_ECE) || tp->cwnd < tp->ssthresh) && st != CA_CWR && st != CA_RECOVERY))) {
    icsk->cong_ops->grow_cwnd(sk, ack, prior_in_flight);
    tp->cwnd_stamp = jiffies;
  }
  if (dubious && (prior_in_flight || (flag & ACK_DSACKING)))
    tcp_fastretrans_alert(sk, acked, prior_sacked, !(flag & (ACK_UNA_ADVANCED | ACK_NOT_DUP)), flag);
  return ACK_PROCESSED;
}

}  // namespace

// ---- Received data ---------------------------------------------------------------

namespace {

void tcp_fin(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  // The FIN is owed an ACK like data is; interactive lets it wait a
  // little for the reader's own FIN to ride along.
  inet_csk(sk)->icsk_ack.ack_flags |= ICSK_ACK_SCHED;
  inet_csk(sk)->icsk_ack.interactive = 1;
  sk->sk_shutdown |= RCV_SHUTDOWN;
  sock_set_flag(sk, SOCK_DONE);
  switch (sk->sk_state) {
    case TCP_SYN_RECV:
    case TCP_ESTABLISHED:
      tcp_set_state(sk, TCP_CLOSE_WAIT);
      break;
    case TCP_FIN_WAIT1:
      // Simultaneous close: our FIN is still unacknowledged.
      tcp_send_ack(sk);
      tcp_set_state(sk, TCP_CLOSING);
      break;
    case TCP_FIN_WAIT2:
      tcp_send_ack(sk);
      tcp_time_wait(sk, TCP_TIME_WAIT, 0);
      return;
    default:
      break;
  }
  // What is out of order beyond the FIN can never be delivered.
  __skb_queue_purge(&tp->reorder_queue);
  if (!sock_flag(sk, SOCK_DEAD)) {
    sk->state_change(sk);
    if (sk->sk_shutdown == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE) sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_HUP);
    else sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
  }
}

// An urgent pointer: where the urgent byte is, and the byte once it is here.
void tcp_urg(sock* sk, const sk_buff* skb, const tcphdr* th) {
  tcp_sock* tp = tcp_sk(sk);
  if (th->flags & TCPHDR_URG) {
    u32 ptr = be16_to_cpu(th->urg_ptr);
    // Unless net.ipv4.tcp_stdurg is set, the pointer points one past the urgent byte.
    if (ptr || sysctl_tcp_stdurg) {
      u32 seq = TCP_SKB_CB(skb)->seq_start + ptr - (ptr && !sysctl_tcp_stdurg ? 1 : 0);
      if (!before(seq, tp->read_seq) && !(tp->urgent_data && !after(seq, tp->recv_urgent_seq))) {
        if (tp->urgent_data && !(tp->urgent_data & TCP_URG_READ) && !sock_flag(sk, SOCK_URGINLINE) &&
            tp->read_seq == tp->recv_urgent_seq && tp->read_seq != seq) {
          // An unread earlier byte leaves the stream (it would be lost anyway).
          tp->read_seq++;
        }
        tp->recv_urgent_seq = seq;
        tp->urgent_data = TCP_URG_NOTYET;
        tp->fast_path_word = 0;  // the urgent byte must be looked for in every segment
        sk_send_sigurg(sk);
      }
    }
  }
  if (tp->urgent_data == TCP_URG_NOTYET) {
    u32 off = tp->recv_urgent_seq - TCP_SKB_CB(skb)->seq_start;
    if (before(tp->recv_urgent_seq, TCP_SKB_CB(skb)->seq_start)) return;
    if (off < skb->len) {
      tp->urgent_data = static_cast<u16>(TCP_URG_VALID | skb->data[off]);
      if (!sock_flag(sk, SOCK_DEAD)) sk->data_ready(sk, 0);
    }
  }
}

// The receiver's RTT from a window's worth of data: it takes one round
// trip to arrive.
void tcp_rcv_rtt_measure(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  const u32 now = static_cast<u32>(jiffies);
  if (tp->recv_rtt_time && before(tp->recv_next, tp->recv_rtt_seq)) return;
  if (tp->recv_rtt_time) tcp_rcv_rtt_update(tp, now - tp->recv_rtt_time, true);
  tp->recv_rtt_seq = tp->recv_next + tp->recv_window;
  tp->recv_rtt_time = now ? now : 1;
}

}  // namespace

bool tcp_try_coalesce(sock* sk, sk_buff* to, sk_buff* from, bool* fragstolen) {
  *fragstolen = false;
  tcp_segment_cb* to_cb = TCP_SKB_CB(to);
  const tcp_segment_cb* from_cb = TCP_SKB_CB(from);
  // A FIN must stay on a buffer of its own: the reader stops at it.
  if ((from_cb->header_flags & TCPHDR_FIN) || from_cb->seq_start != to_cb->seq_end) return false;
  int delta = 0;
  if (!skb_try_coalesce(to, from, fragstolen, &delta)) return false;
  // The pages to took over are the sock's memory now, through to.
  atomic_add(delta, &sk->sk_backlog.rmem_alloc);
  sk_mem_charge(sk, delta);
  tcp_ext_inc(TCPEXT_RCVCOALESCE);
  to_cb->seq_end = from_cb->seq_end;
  to_cb->ack_number = from_cb->ack_number;
  return true;
}

bool tcp_queue_rcv(sock* sk, sk_buff* skb, u32 hdrlen, bool* fragstolen) {
  __skb_pull(skb, hdrlen);
  sk_buff* tail = skb_peek_tail(&sk->receive_queue);
  const bool merged = tail && tcp_try_coalesce(sk, tail, skb, fragstolen);
  tcp_sk(sk)->recv_next = TCP_SKB_CB(skb)->seq_end;
  if (!merged) {
    skb_set_owner_r(skb, sk);
    __skb_queue_tail(&sk->receive_queue, skb);
  }
  return merged;
}

namespace {

// In-order data: to a waiting reader, merged into the receive queue's
// tail, or queued; a FIN ends the stream. The segment is consumed.
void queue_in_order(sock* sk, sk_buff* skb) {
  tcp_sock* tp = tcp_sk(sk);
  tcp_segment_cb* cb = TCP_SKB_CB(skb);
  if (before(cb->seq_start, tp->recv_next)) {
    u32 dup = tp->recv_next - cb->seq_start;
    if (dup > skb->len) dup = skb->len;
    __skb_pull(skb, dup);
    cb->seq_start += dup;
  }
  tcp_urg(sk, skb, tcp_hdr(skb));
  bool eaten = tcp_copy_to_reader(sk, skb), fragstolen = false;
  const bool fin = cb->header_flags & TCPHDR_FIN;
  if (eaten || !skb->len) {
    tp->recv_next = cb->seq_end;
    __kfree_skb(skb);
  } else if (tcp_queue_rcv(sk, skb, 0, &fragstolen)) {
    kfree_skb_partial(skb, fragstolen);
  }
  if (fin) tcp_fin(sk);
}

// Moves the out-of-order segments that now follow in order.
void tcp_ofo_queue(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  sk_buff* skb;
  while ((skb = skb_peek(&tp->reorder_queue)) != nullptr) {
    tcp_segment_cb* cb = TCP_SKB_CB(skb);
    if (after(cb->seq_start, tp->recv_next)) break;
    if (before(cb->seq_start, tp->recv_next))
      tcp_dsack_extend(sk, cb->seq_start, after(cb->seq_end, tp->recv_next) ? tp->recv_next : cb->seq_end);
    __skb_unlink(skb, &tp->reorder_queue);
    if (!after(cb->seq_end, tp->recv_next)) {
      __kfree_skb(skb);
      continue;
    }
    queue_in_order(sk, skb);
    if (sk->sk_state == TCP_CLOSE || sk->sk_shutdown & RCV_SHUTDOWN) break;
  }
}

void ofo_insert(sock* sk, sk_buff* skb) {
  tcp_sock* tp = tcp_sk(sk);
  skb_queue* q = &tp->reorder_queue;
  tcp_segment_cb* cb = TCP_SKB_CB(skb);
  sk_buff* pos = skb_peek_tail(q);
  // The usual case: the segment continues the last one held; merged into
  // it when it can be.
  bool fragstolen = false;
  if (pos && cb->seq_start == TCP_SKB_CB(pos)->seq_end && tcp_try_coalesce(sk, pos, skb, &fragstolen)) {
    tcp_ext_inc(TCPEXT_OFOQUEUE);
    kfree_skb_partial(skb, fragstolen);
    return;
  }
  while (pos && after(TCP_SKB_CB(pos)->seq_start, cb->seq_start)) pos = pos->prev;
  if (pos && before(cb->seq_start, TCP_SKB_CB(pos)->seq_end)) {
    if (!after(cb->seq_end, TCP_SKB_CB(pos)->seq_end)) {
      tcp_ext_inc(TCPEXT_OFOMERGE);
      tcp_dsack_set(sk, cb->seq_start, cb->seq_end);
      __kfree_skb(skb);  // already held
      return;
    }
    tcp_dsack_set(sk, cb->seq_start, TCP_SKB_CB(pos)->seq_end);
  }
  tcp_ext_inc(TCPEXT_OFOQUEUE);
  tcp_skb_link_after(q, pos, skb);
  // Later segments wholly covered by this one go; all overlap was received twice.
  while (skb->next && before(TCP_SKB_CB(skb->next)->seq_start, cb->seq_end)) {
    sk_buff* next = skb->next;
    tcp_segment_cb* ncb = TCP_SKB_CB(next);
    if (after(ncb->seq_end, cb->seq_end)) {
      tcp_dsack_extend(sk, ncb->seq_start, cb->seq_end);
      break;
    }
    tcp_dsack_extend(sk, ncb->seq_start, ncb->seq_end);
    tcp_ext_inc(TCPEXT_OFOMERGE);
    __skb_unlink(next, q);
    __kfree_skb(next);
  }
}

// The peer's segment size, learned from what arrives: a full segment shows
// it; a smaller one counts only when two in a row have the same size and
// neither was pushed (the sender's MSS may well be below ours).
void tcp_measure_rcv_mss(sock* sk, const sk_buff* skb) {
  inet_connection_sock* icsk = inet_csk(sk);
  const u32 last = icsk->icsk_ack.last_seg_size;
  icsk->icsk_ack.last_seg_size = 0;
  const u32 gso = skb_shinfo(skb)->gso_size;
  u32 len = gso ? gso : skb->len;
  if (len >= icsk->icsk_ack.recv_mss) {
    icsk->icsk_ack.recv_mss = static_cast<u16>(len);
    return;
  }
  const tcphdr* th = tcp_hdr(skb);
  len += th->doff() * 4;
  if (len >= TCP_MSS_DEFAULT + sizeof(tcphdr) ||
      (len >= TCP_MIN_MSS + sizeof(tcphdr) && !(th->flags & (TCPHDR_FIN | TCPHDR_SYN | TCPHDR_PSH | TCPHDR_URG)))) {
    len -= tcp_sk(sk)->header_len;
    icsk->icsk_ack.last_seg_size = static_cast<u16>(len);
    if (len == last) {
      icsk->icsk_ack.recv_mss = static_cast<u16>(len);
      return;
    }
  }
  if (icsk->icsk_ack.ack_flags & ICSK_ACK_PUSHED) icsk->icsk_ack.ack_flags |= ICSK_ACK_PUSHED2;
  icsk->icsk_ack.ack_flags |= ICSK_ACK_PUSHED;
}

// More ACKs at once: as many as half the window holds segments.
void tcp_incr_quickack(sock* sk) {
  inet_connection_sock* icsk = inet_csk(sk);
  const u32 per_ack = 2u * icsk->icsk_ack.recv_mss;
  u32 quick = per_ack ? tcp_sk(sk)->recv_window / per_ack : 0;
  if (!quick) quick = 2;
  if (quick > TCP_MAX_QUICKACKS) quick = TCP_MAX_QUICKACKS;
  if (quick > icsk->icsk_ack.quick_acks) icsk->icsk_ack.quick_acks = static_cast<u8>(quick);
}

// How much more window a segment of len payload bytes earns. A buffer
// that holds its data compactly earns two of our segments. One that
// wastes memory earns two of the peer's only where even buffers this
// wasteful could fill the window at its current size with the largest
// receive buffer allowed; otherwise nothing, lest the window promise
// more than the memory can hold.
u32 window_increment(const sock* sk, const sk_buff* skb) {
  const tcp_sock* tp = tcp_sk(sk);
  const u32 len = skb->len;
  if (tcp_win_from_space(skb->truesize) >= len) return 2u * tp->advertised_mss;
  u32 truesize = tcp_win_from_space(skb->truesize) / 2;
  u32 window = tcp_win_from_space(static_cast<u32>(sysctl_tcp_rmem[2])) / 2;
  while (tp->recv_window_threshold <= window) {
    if (truesize <= len) return 2u * inet_csk(sk)->icsk_ack.recv_mss;
    truesize >>= 1;
    window >>= 1;
  }
  return 0;
}

// The window offered grows with the data that arrives, while the
// receive memory left would still hold it.
void tcp_grow_window(sock* sk, const sk_buff* skb) {
  tcp_sock* tp = tcp_sk(sk);
  const u32 limit = tp->recv_window_limit;
  const int room = sk->sk_rcvbuf - sk_rmem_alloc_get(sk);
  if (tp->recv_window_threshold >= limit || room <= 0 || tcp_memory_pressure) return;
  if (tp->recv_window_threshold >= tcp_win_from_space(static_cast<u32>(room))) return;
  u32 incr = window_increment(sk, skb);
  if (!incr) return;
  if (incr < 2 * skb->len) incr = 2 * skb->len;
  tp->recv_window_threshold = tp->recv_window_threshold + incr < limit ? tp->recv_window_threshold + incr : limit;
  // The larger window is announced soon.
  inet_csk(sk)->icsk_ack.quick_acks |= 1;
}

}  // namespace

void tcp_enter_quickack_mode(sock* sk) {
  inet_connection_sock* icsk = inet_csk(sk);
  tcp_incr_quickack(sk);
  icsk->icsk_ack.interactive = 0;
  icsk->icsk_ack.ack_timeout = TCP_ATO_MIN;
}

void tcp_event_data_recv(sock* sk, sk_buff* skb) {
  inet_connection_sock* icsk = inet_csk(sk);
  icsk->icsk_ack.ack_flags |= ICSK_ACK_SCHED;
  tcp_measure_rcv_mss(sk, skb);
  tcp_rcv_rtt_measure(sk);
  // The delayed-ACK time follows the gaps between arrivals, so that a
  // delayed ACK waits about as long as the next segment takes to come.
  const u32 now = static_cast<u32>(jiffies);
  if (!icsk->icsk_ack.ack_timeout) {
    // The first data: ACK at once while the sender is in slow start.
    tcp_incr_quickack(sk);
    icsk->icsk_ack.ack_timeout = TCP_ATO_MIN;
  } else {
    const u32 gap = now - icsk->icsk_ack.last_recv_time;
    if (gap <= TCP_ATO_MIN / 2) {
      icsk->icsk_ack.ack_timeout = icsk->icsk_ack.ack_timeout / 2 + TCP_ATO_MIN / 2;
    } else if (gap < icsk->icsk_ack.ack_timeout) {
      const u32 ato = icsk->icsk_ack.ack_timeout / 2 + gap;
      icsk->icsk_ack.ack_timeout = ato < icsk->icsk_rto ? ato : icsk->icsk_rto;
    } else if (gap > icsk->icsk_rto) {
      // The sender was idle; it restarts in slow start.
      tcp_incr_quickack(sk);
      sk_mem_reclaim(sk);
    }
  }
  icsk->icsk_ack.last_recv_time = now;
  if (skb->len >= 128) tcp_grow_window(sk, skb);
}

void __tcp_ack_snd_check(sock* sk, bool ofo_possible) {
  tcp_sock* tp = tcp_sk(sk);
  const inet_connection_sock* icsk = inet_csk(sk);
  // More than a full segment since the last window we offered, with room
  // to offer at least as much again; quick-ACK mode; or a hole to report.
  if ((tp->recv_next - tp->update_recv_seq > icsk->icsk_ack.recv_mss && __tcp_select_window(sk) >= tp->recv_window) ||
      (icsk->icsk_ack.quick_acks && !icsk->icsk_ack.interactive) ||
      (ofo_possible && !skb_queue_empty(&tp->reorder_queue)))
    tcp_send_ack(sk);
  else
    tcp_send_delayed_ack(sk);
}

namespace {

// Answers the segments just taken, if an ACK was scheduled for them.
void tcp_ack_snd_check(sock* sk) {
  if (inet_csk(sk)->icsk_ack.ack_flags & ICSK_ACK_SCHED) __tcp_ack_snd_check(sk, true);
}

// After a segment was taken: data waiting to go goes first, so that the
// ACK the segment is owed can ride on it.
void tcp_push_and_ack(sock* sk) {
  if (sk->sk_state == TCP_CLOSE) return;
  tcp_push(sk, tcp_sk(sk)->nagle_mode);
  tcp_check_space(sk);
  tcp_ack_snd_check(sk);
}

// An ACK goes out soon, and the ones after it at once.
void schedule_quick_ack(sock* sk) {
  tcp_enter_quickack_mode(sk);
  inet_csk(sk)->icsk_ack.ack_flags |= ICSK_ACK_SCHED;
}

// ---- Memory pressure: collapsing and pruning ------------------------------------

// Bytes of copy a collapsed buffer holds: a page less the buffer's own overhead.
constexpr u32 COLLAPSE_COPY_MAX = 3904;

bool has_syn_or_fin(const sk_buff* skb) { return TCP_SKB_CB(skb)->header_flags & (TCPHDR_SYN | TCPHDR_FIN); }

// Frees a buffer whose data went into a collapsed copy (or lies wholly
// before the range kept); the next buffer of the queue.
sk_buff* tcp_collapse_one(sock*, sk_buff* skb, skb_queue* list) {
  sk_buff* next = skb->next;
  __skb_unlink(skb, list);
  __kfree_skb(skb);
  tcp_ext_inc(TCPEXT_RCVCOLLAPSED);
  return next;
}

// Copies the data of the buffers from skb up to stop, over start..end, into
// compact new buffers in their place. A buffer with SYN or FIN is never
// absorbed: the flag would be lost with it (a FIN then never reaches the
// reader) or land inside a buffer whose range does not hold it.
void tcp_collapse(sock* sk, skb_queue* list, sk_buff* skb, sk_buff* stop, u32 start, u32 end) {
  // Skip what is already compact; drop what lies wholly before start.
  while (skb && skb != stop) {
    tcp_segment_cb* cb = TCP_SKB_CB(skb);
    if (!after(cb->seq_end, start)) {
      skb = tcp_collapse_one(sk, skb, list);
      continue;
    }
    if (!has_syn_or_fin(skb) && (tcp_win_from_space(skb->truesize) > skb->len || before(cb->seq_start, start))) break;
    if (skb->next && skb->next != stop && TCP_SKB_CB(skb->next)->seq_start != cb->seq_end) break;
    start = cb->seq_end;
    skb = skb->next;
  }
  if (!skb || skb == stop || has_syn_or_fin(skb)) return;
  while (before(start, end)) {
    if (after(TCP_SKB_CB(skb)->seq_start, start)) return;  // a hole: nothing to copy across it
    u32 copy = end - start < COLLAPSE_COPY_MAX ? end - start : COLLAPSE_COPY_MAX;
    sk_buff* nskb = alloc_skb(sizeof(tcphdr) + copy, GFP_ATOMIC);
    if (!nskb) return;
    // A header of its own, as urgent processing reads one when the buffer
    // leaves the reorder queue; the original's urgent pointer, SYN and FIN
    // belong to the original alone.
    skb_reserve(nskb, sizeof(tcphdr));
    auto* th = reinterpret_cast<tcphdr*>(skb_push(nskb, sizeof(tcphdr)));
    *th = *tcp_hdr(skb);
    th->doff_res = static_cast<u8>(5 << 4);
    th->flags &= static_cast<u8>(~(TCPHDR_URG | TCPHDR_SYN | TCPHDR_FIN));
    skb_reset_transport_header(nskb);
    __skb_pull(nskb, sizeof(tcphdr));
    tcp_segment_cb* ncb = TCP_SKB_CB(nskb);
    *ncb = *TCP_SKB_CB(skb);
    ncb->header_flags &= static_cast<u8>(~(TCPHDR_SYN | TCPHDR_FIN));
    ncb->seq_start = ncb->seq_end = start;
    tcp_skb_link_after(list, skb->prev, nskb);  // right before the buffer it copies from
    skb_set_owner_r(nskb, sk);
    while (copy) {
      tcp_segment_cb* cb = TCP_SKB_CB(skb);
      u32 offset = start - cb->seq_start;
      u32 size = offset < skb->len ? skb->len - offset : 0;
      if (size > copy) size = copy;
      if (size) {
        memcpy(skb_put(nskb, size), skb->data + offset, size);
        ncb->seq_end += size;
        copy -= size;
        start += size;
      }
      if (!before(start, cb->seq_end) || offset + size >= skb->len) {
        skb = tcp_collapse_one(sk, skb, list);
        if (!skb || skb == stop || has_syn_or_fin(skb) || after(TCP_SKB_CB(skb)->seq_start, start)) return;
      }
    }
  }
}

// Collapses the reorder queue run by run: buffers that overlap or touch.
void tcp_collapse_ofo_queue(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  sk_buff* head = skb_peek(&tp->reorder_queue);
  if (!head) return;
  u32 start = TCP_SKB_CB(head)->seq_start, end = TCP_SKB_CB(head)->seq_end;
  for (sk_buff* skb = head->next;; skb = skb->next) {
    if (!skb || after(TCP_SKB_CB(skb)->seq_start, end) || before(TCP_SKB_CB(skb)->seq_end, start)) {
      tcp_collapse(sk, &tp->reorder_queue, head, skb, start, end);
      if (!skb) return;
      head = skb;
      start = TCP_SKB_CB(skb)->seq_start;
      end = TCP_SKB_CB(skb)->seq_end;
      continue;
    }
    if (before(TCP_SKB_CB(skb)->seq_start, start)) start = TCP_SKB_CB(skb)->seq_start;
    if (after(TCP_SKB_CB(skb)->seq_end, end)) end = TCP_SKB_CB(skb)->seq_end;
  }
}

bool rmem_fits(const sock* sk, u32 size) { return sk_rmem_alloc_get(sk) + static_cast<int>(size) <= sk->sk_rcvbuf; }

// Gives up the out-of-order data (the sender still has it); true when
// there was some.
bool tcp_prune_ofo_queue(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  if (skb_queue_empty(&tp->reorder_queue)) return false;
  tcp_ext_inc(TCPEXT_OFOPRUNED);
  __skb_queue_purge(&tp->reorder_queue);
  tp->rx_opt.sack_block_count = 0;
  tp->rx_opt.dsack_pending = 0;
  return true;
}

// Makes room for size more bytes of receive memory: queued data is
// compacted first, and out-of-order data (the sender still has it) given up
// only when that is not enough.
bool tcp_prune_queue(sock* sk, u32 size) {
  tcp_sock* tp = tcp_sk(sk);
  tcp_ext_inc(TCPEXT_PRUNECALLED);
  tcp_collapse_ofo_queue(sk);
  if (!skb_queue_empty(&sk->receive_queue))
    tcp_collapse(sk, &sk->receive_queue, skb_peek(&sk->receive_queue), nullptr, tp->read_seq, tp->recv_next);
  if (rmem_fits(sk, size)) return true;
  if (tcp_prune_ofo_queue(sk) && rmem_fits(sk, size)) return true;
  tcp_ext_inc(TCPEXT_RCVPRUNED);
  tp->fast_path_word = 0;
  return false;
}

// 0 when a segment of size bytes may be charged to receive memory, after
// pruning if need be; -1 when it must be dropped. An empty receive queue
// always takes it: the reader could otherwise wait for ever.
int tcp_try_rmem_schedule(sock* sk, const sk_buff*, u32 size) {
  if (rmem_fits(sk, size)) return 0;
  return tcp_prune_queue(sk, size) || skb_queue_empty(&sk->receive_queue) ? 0 : -1;
}

// The ECN marks of a received data segment: CE asks us to echo ECE until
// the peer's CWR, and either makes the next ACKs go out at once.
void tcp_ecn_check_ce(sock* sk, const sk_buff* skb) {
  tcp_sock* tp = tcp_sk(sk);
  switch (TCP_SKB_CB(skb)->ds_byte & INET_ECN_MASK) {
    case 0:
      if (tp->ecn_state & TCP_ECN_SEEN) tcp_enter_quickack_mode(sk);
      break;
    case INET_ECN_CE:
      if (!(tp->ecn_state & TCP_ECN_DEMAND_CWR)) {
        tcp_enter_quickack_mode(sk);
        tp->ecn_state |= TCP_ECN_DEMAND_CWR;
      }
      [[fallthrough]];
    default:
      tp->ecn_state |= TCP_ECN_SEEN;
  }
}

// Queues a segment's data (skb->data at the payload).
void tcp_data_queue(sock* sk, sk_buff* skb) {
  tcp_sock* tp = tcp_sk(sk);
  tcp_segment_cb* cb = TCP_SKB_CB(skb);
  if (cb->header_flags & TCPHDR_CWR) tp->ecn_state &= static_cast<u8>(~TCP_ECN_DEMAND_CWR);
  if (cb->seq_start == cb->seq_end) {
    __kfree_skb(skb);
    return;
  }
  if (tp->ecn_state & TCP_ECN_OK) tcp_ecn_check_ce(sk, skb);
  tp->last_data_recv = jiffies;
  tp->rx_opt.dsack_pending = 0;
  if (!after(cb->seq_end, tp->recv_next)) {
    // A duplicate: the peer missed our ACK.
    tcp_ext_inc(TCPEXT_DELAYEDACKLOST);
    tcp_dsack_set(sk, cb->seq_start, cb->seq_end);
    __kfree_skb(skb);
    schedule_quick_ack(sk);
    return;
  }
  if (!before(cb->seq_start, tp->recv_next + tcp_receive_window(tp)) ||
      (sk->sk_shutdown & RCV_SHUTDOWN && skb->len)) {
    __kfree_skb(skb);
    schedule_quick_ack(sk);
    return;
  }
  const bool in_order = !after(cb->seq_start, tp->recv_next);
  if (tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
    if (!in_order) tcp_ext_inc(TCPEXT_OFODROP);
    atomic_inc(&sk->sk_drops);
    __kfree_skb(skb);
    schedule_quick_ack(sk);
    return;
  }
  if (before(cb->seq_start, tp->recv_next)) tcp_dsack_set(sk, cb->seq_start, tp->recv_next);  // partly old
  if (in_order) {
    bool had_ofo = !skb_queue_empty(&tp->reorder_queue);
    if (skb->len) tcp_event_data_recv(sk, skb);
    queue_in_order(sk, skb);
    if (had_ofo) {
      tcp_ofo_queue(sk);
      // The hole is filled: the ACK saying so goes at once.
      if (skb_queue_empty(&tp->reorder_queue)) inet_csk(sk)->icsk_ack.interactive = 0;
    }
    tcp_fast_path_check(sk);
    if (!sock_flag(sk, SOCK_DEAD)) sk->data_ready(sk, 0);
    return;
  }
  // Segments beyond a hole take the full checks until it is filled.
  tp->fast_path_word = 0;
  skb_set_owner_r(skb, sk);
  ofo_insert(sk, skb);
  inet_csk(sk)->icsk_ack.ack_flags |= ICSK_ACK_SCHED;
}

// Whether a segment's sequence numbers fall in the receive window.
bool tcp_sequence(const tcp_sock* tp, u32 seq, u32 end_seq) {
  return !before(end_seq, tp->update_recv_seq) && !after(seq, tp->recv_next + tcp_receive_window(tp));
}

// An old timestamp on a pure duplicate ACK that changes nothing: it may
// just have been overtaken, so it passes while it is younger than an RTO.
bool tcp_disordered_ack(const sock* sk, const sk_buff* skb, const tcphdr* th) {
  const tcp_sock* tp = tcp_sk(sk);
  const tcp_segment_cb* cb = TCP_SKB_CB(skb);
  u32 seq = cb->seq_start;
  u32 nwin = static_cast<u32>(be16_to_cpu(th->window)) << tp->rx_opt.send_wscale;
  bool updates_window = after(seq, tp->window_update_seq) || (seq == tp->window_update_seq && nwin > tp->send_window);
  return (th->flags & TCPHDR_ACK) && seq == cb->seq_end && seq == tp->recv_next && cb->ack_number == tp->send_unacked &&
         !updates_window &&
         tp->rx_opt.peer_ts_recent - tp->rx_opt.last_tsval <= inet_csk(sk)->icsk_rto * 1024 / 1000;
}

// Protection against wrapped sequence numbers: a timestamp older than the
// remembered one marks a segment of an earlier pass through the space.
bool tcp_paws_discard(const sock* sk, const sk_buff* skb, const tcphdr* th) {
  const tcp_options_received& rx = tcp_sk(sk)->rx_opt;
  if (static_cast<s32>(rx.peer_ts_recent - rx.last_tsval) <= 1 || ts_recent_void(rx)) return false;
  return !tcp_disordered_ack(sk, skb, th);
}

// Answers a segment that is not acceptable; one that repeats data already
// received is reported back as a D-SACK.
void tcp_send_dupack(sock* sk, const sk_buff* skb) {
  tcp_sock* tp = tcp_sk(sk);
  const tcp_segment_cb* cb = TCP_SKB_CB(skb);
  if (cb->seq_end != cb->seq_start && before(cb->seq_start, tp->recv_next)) {
    tcp_ext_inc(TCPEXT_DELAYEDACKLOST);
    tcp_enter_quickack_mode(sk);
    tcp_dsack_set(sk, cb->seq_start, before(cb->seq_end, tp->recv_next) ? cb->seq_end : tp->recv_next);
  }
  tcp_send_ack(sk);
}

// The common checks of a segment for a synchronised sock; false when it is
// consumed here.
bool tcp_validate_incoming(sock* sk, sk_buff* skb, const tcphdr* th, bool syn_is_error) {
  tcp_sock* tp = tcp_sk(sk);
  tcp_segment_cb* cb = TCP_SKB_CB(skb);
  tp->rx_opt.ts_seen = 0;
  const bool aligned_ts = tp->rx_opt.ts_enabled && th->doff() * 4 == TS_HEADER_LEN && tcp_parse_aligned_timestamp(tp, th);
  if (th->doff() > 5 && !aligned_ts) {
    tcp_parse_options(skb, &tp->rx_opt, false, nullptr);
    if (!tp->rx_opt.ts_enabled) tp->rx_opt.ts_seen = 0;
    // Our own timestamps carry the shift; the echo is compared without it.
    if (tp->rx_opt.ts_seen) tp->rx_opt.last_tsecr -= tp->timestamp_shift;
  }
  if (tp->rx_opt.ts_seen && tcp_paws_discard(sk, skb, th) && !(th->flags & TCPHDR_RST)) {
    tcp_ext_inc(TCPEXT_PAWSESTAB);
    tcp_send_dupack(sk, skb);
    __kfree_skb(skb);
    return false;
  }
  bool in_window = tcp_sequence(tp, cb->seq_start, cb->seq_end);
  if (!in_window && ((th->flags & TCPHDR_RST) || !(th->flags & TCPHDR_SYN))) {
    if (!(th->flags & TCPHDR_RST)) tcp_send_dupack(sk, skb);
    __kfree_skb(skb);
    return false;
  }
  if (th->flags & TCPHDR_RST) {
    // Only a reset at exactly the expected sequence number is believed;
    // one elsewhere in the window may be blind: the peer is asked.
    if (cb->seq_start == tp->recv_next) tcp_reset(sk);
    else tcp_send_challenge_ack(sk);
    __kfree_skb(skb);
    return false;
  }
  if (th->flags & TCPHDR_SYN) {
    // A SYN on a synchronised connection: challenge it.
    if (syn_is_error) tcp_inc_stats(TCP_MIB_INERRS);
    tcp_ext_inc(TCPEXT_SYNCHALLENGE);
    tcp_send_challenge_ack(sk);
    __kfree_skb(skb);
    return false;
  }
  return true;
}

}  // namespace

void tcp_reset(sock* sk) {
  switch (sk->sk_state) {
    case TCP_SYN_SENT:
      sk->sk_err = ECONNREFUSED;
      break;
    case TCP_CLOSE_WAIT:
      sk->sk_err = EPIPE;
      break;
    case TCP_CLOSE:
      return;
    default:
      sk->sk_err = ECONNRESET;
  }
  if (!sock_flag(sk, SOCK_DEAD)) sk->sk_error_report(sk);
  tcp_done(sk);
}

namespace {

// The receiver's RTT from the timestamp a full segment echoes, once per
// arriving segment (segments later taken from the reorder queue echo
// nothing of their own).
void tcp_rcv_rtt_measure_ts(sock* sk, const sk_buff* skb) {
  tcp_sock* tp = tcp_sk(sk);
  const tcp_segment_cb* cb = TCP_SKB_CB(skb);
  if (tp->rx_opt.ts_seen && tp->rx_opt.last_tsecr && cb->seq_end - cb->seq_start >= inet_csk(sk)->icsk_ack.recv_mss)
    tcp_rcv_rtt_update(tp, tcp_time_stamp() - tp->rx_opt.last_tsecr, false);
}

}  // namespace

bool tcp_parse_aligned_timestamp(tcp_sock* tp, const tcphdr* th) {
  const u8* o = reinterpret_cast<const u8*>(th + 1);
  if (o[0] != TCPOPT_NOP || o[1] != TCPOPT_NOP || o[2] != TCPOPT_TIMESTAMP || o[3] != TCPOLEN_TIMESTAMP) return false;
  tp->rx_opt.ts_seen = 1;
  tp->rx_opt.last_tsval = tcp_get_be32(o + 4);
  tp->rx_opt.last_tsecr = tcp_get_be32(o + 8) - tp->timestamp_shift;
  return true;
}

void tcp_fast_path_on(tcp_sock* tp) {
  const u32 window_field = tp->send_window >> tp->rx_opt.send_wscale;
  tp->fast_path_word = cpu_to_be32((u32{tp->header_len} << 26) | (u32{TCPHDR_ACK} << 16) | window_field);
}

void tcp_fast_path_check(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  if (skb_queue_empty(&tp->reorder_queue) && tp->recv_window && sk_rmem_alloc_get(sk) < sk->sk_rcvbuf &&
      !tp->urgent_data)
    tcp_fast_path_on(tp);
}

namespace {

// The bits of the fourth header word prediction compares: all but the
// reserved bits and PSH.
constexpr u32 PREDICTED_BITS = ~(0x0F000000u | (u32{TCPHDR_PSH} << 16));

// Header prediction: the segment a connection in steady flow expects (in
// sequence, only ACK and maybe PSH, the window held, no option but the
// aligned timestamp, which must not be older than TS.Recent) may skip the
// option parse and the acceptance tests. An ACK older than what is
// acknowledged, and data after the reader shut the receive side, take
// them.
bool header_predicted(sock* sk, const sk_buff* skb, const tcphdr* th) {
  tcp_sock* tp = tcp_sk(sk);
  const tcp_segment_cb* cb = TCP_SKB_CB(skb);
  if (!tp->fast_path_word || (tcp_flag_word(th) & cpu_to_be32(PREDICTED_BITS)) != tp->fast_path_word) return false;
  if (cb->seq_start != tp->recv_next || after(cb->ack_number, tp->send_next)) return false;
  if (before(cb->ack_number, tp->send_unacked)) return false;
  if ((sk->sk_shutdown & RCV_SHUTDOWN) && skb->len > tp->header_len) return false;
  if (tp->header_len != TS_HEADER_LEN) return true;
  const u32 recent = tp->rx_opt.peer_ts_recent;
  return tcp_parse_aligned_timestamp(tp, th) && static_cast<s32>(tp->rx_opt.last_tsval - recent) >= 0;
}

// TS.Recent follows a predicted segment at the left edge of the window.
void store_predicted_ts(tcp_sock* tp) {
  if (tp->header_len == TS_HEADER_LEN && tp->recv_next == tp->update_recv_seq) tcp_store_ts_recent(tp);
}

// Data waiting to go goes now (the ACK a segment is owed may ride on it),
// and writers are told of the room an ACK freed.
void tcp_data_snd_check(sock* sk) {
  tcp_push(sk, tcp_sk(sk)->nagle_mode);
  tcp_check_space(sk);
}

enum class fast_result { done, slow, slow_checked };

// A predicted segment. done: consumed. slow: the full path decides.
// slow_checked: its checks passed, but the data needs the full path
// (receive memory must be made).
fast_result tcp_fast_path(sock* sk, sk_buff* skb, const tcphdr* th) {
  tcp_sock* tp = tcp_sk(sk);
  inet_connection_sock* icsk = inet_csk(sk);
  tcp_segment_cb* cb = TCP_SKB_CB(skb);
  const u32 hlen = tp->header_len;
  if (skb->len == hlen) {
    store_predicted_ts(tp);
    tcp_ack(sk, skb, th, 0);
    __kfree_skb(skb);
    tcp_data_snd_check(sk);
    return fast_result::done;
  }
  if (skb->len < hlen) {
    tcp_inc_stats(TCP_MIB_INERRS);
    __kfree_skb(skb);
    return fast_result::done;
  }
  // Data the window does not hold is trimmed or refused by the full path.
  if (after(cb->seq_end, tp->recv_next + tcp_receive_window(tp))) return fast_result::slow;
  if (!rmem_fits(sk, skb->truesize)) return fast_result::slow_checked;
  __skb_pull(skb, hlen);
  store_predicted_ts(tp);
  tcp_rcv_rtt_measure_ts(sk, skb);
  if (tp->ecn_state & TCP_ECN_OK) tcp_ecn_check_ce(sk, skb);
  tp->last_data_recv = jiffies;
  // A reader waiting in recvmsg takes the payload straight into its
  // buffer; else it joins the receive queue, merged into its tail if it can.
  bool consumed = tcp_copy_to_reader(sk, skb), fragstolen = false;
  if (consumed) {
    tp->recv_next = cb->seq_end;
    tcp_ext_inc(TCPEXT_HPHITSTOUSER);
  } else {
    tcp_ext_inc(TCPEXT_HPHITS);
    consumed = tcp_queue_rcv(sk, skb, 0, &fragstolen);
  }
  tcp_event_data_recv(sk, skb);
  bool ack_owed = true;
  if (cb->ack_number != tp->send_unacked) {
    tcp_ack(sk, skb, th, ACK_DATA);
    tcp_data_snd_check(sk);
    ack_owed = icsk->icsk_ack.ack_flags & ICSK_ACK_SCHED;
  }
  if (ack_owed) __tcp_ack_snd_check(sk, false);
  if (consumed) kfree_skb_partial(skb, fragstolen);
  sk->data_ready(sk, 0);
  return fast_result::done;
}

}  // namespace

void tcp_rcv_established(sock* sk, sk_buff* skb, const tcphdr* th, u32) {
  // The connection's later segments skip the route lookup with it.
  if (!sk->rx_route) inet_csk(sk)->af_ops->sk_rx_dst_set(sk, skb);
  tcp_sk(sk)->rx_opt.ts_seen = 0;
  fast_result r = fast_result::slow;
  if (header_predicted(sk, skb, th)) {
    r = tcp_fast_path(sk, skb, th);
    if (r == fast_result::done) return;
  }
  if (r != fast_result::slow_checked) {
    // A SYN is answered by the checks (a challenge ACK); else a segment
    // without ACK or RST means nothing here.
    if (!(th->flags & (TCPHDR_ACK | TCPHDR_RST | TCPHDR_SYN))) {
      __kfree_skb(skb);
      return;
    }
    if (!tcp_validate_incoming(sk, skb, th, true)) return;
  }
  // An ACK of data never sent is dropped unanswered: answering it would
  // start an exchange of ACKs without end with a peer that believes it.
  const ack_result acked = tcp_ack(sk, skb, th, ACK_SLOWPATH | ACK_UPDATE_TS_RECENT);
  if (acked == ACK_UNSENT || acked == ACK_CHALLENGED) {
    __kfree_skb(skb);
    return;
  }
  tcp_rcv_rtt_measure_ts(sk, skb);
  __skb_pull(skb, th->doff() * 4);
  tcp_data_queue(sk, skb);
  tcp_push_and_ack(sk);
}

namespace {

// The reply to our SYN.
}  // namespace

void tcp_finish_connect(sock* sk, sk_buff*) {
  tcp_sock* tp = tcp_sk(sk);
  tcp_set_state(sk, TCP_ESTABLISHED);
  tcp_init_metrics(sk);
  tcp_init_congestion_control(sk);
  // The handshake was the last thing sent: the first data does not find
  // the connection idle.
  tp->last_send_time = jiffies;
  tcp_init_buffer_space(sk);
  tp->last_data_recv = jiffies;
  inet_csk(sk)->icsk_ack.last_recv_time = jiffies;
  // The SYN-ACK's window was not scaled: with scaling, prediction waits
  // for the first window taken from an ACK.
  if (!tp->rx_opt.send_wscale) tcp_fast_path_on(tp);
  else tp->fast_path_word = 0;
  if (sock_flag(sk, SOCK_KEEPOPEN)) tcp_reset_keepalive_timer(sk, keepalive_time_when(tp));
  if (!sock_flag(sk, SOCK_DEAD)) {
    sk->state_change(sk);
    sk_wake_async(sk, SOCK_WAKE_IO, POLL_OUT);
  }
}

namespace {

// The options of the peer's SYN (or SYN-ACK) decide what the connection
// uses: each one only when both ends sent it.
void tcp_take_syn_options(tcp_sock* tp, const tcp_options_received& opt) {
  tp->rx_opt.peer_mss_limit = opt.peer_mss_limit;
  if (opt.ts_seen && sysctl_tcp_timestamps) {
    tp->rx_opt.ts_enabled = 1;
    tp->rx_opt.last_tsval = opt.last_tsval;
    tcp_store_ts_recent(tp);
    tp->header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
    tp->advertised_mss = static_cast<u16>(tp->advertised_mss - TCPOLEN_TSTAMP_ALIGNED);
  } else {
    tp->header_len = sizeof(tcphdr);
  }
  if (opt.saw_wscale && sysctl_tcp_window_scaling) {
    tp->rx_opt.wscale_enabled = 1;
    tp->rx_opt.send_wscale = opt.send_wscale;
  } else {
    tp->rx_opt.send_wscale = 0;
    tp->rx_opt.recv_wscale = 0;
    if (tp->recv_window > 65535) tp->recv_window = 65535;
    if (tp->recv_window_limit > 65535) tp->recv_window_limit = 65535;
    if (tp->recv_window_threshold > 65535) tp->recv_window_threshold = 65535;
  }
  tp->rx_opt.sack_mode = opt.saw_sack_perm && sysctl_tcp_sack ? (sysctl_tcp_fack ? 1 | TCP_SACK_FACK : 1) : 0;
}

// Crossed SYNs: the peer opened actively too. Our SYN, still queued,
// goes again as the SYN-ACK of the peer's, and the peer's answer to it
// completes the handshake. Data on the SYN is not taken.
void tcp_simultaneous_open(sock* sk, sk_buff* skb, const tcphdr* th, const tcp_options_received& opt) {
  tcp_sock* tp = tcp_sk(sk);
  const tcp_segment_cb* cb = TCP_SKB_CB(skb);
  tcp_set_state(sk, TCP_SYN_RECV);
  tcp_take_syn_options(tp, opt);
  tp->recv_next = cb->seq_start + 1;
  tp->update_recv_seq = tp->recv_next;
  tp->read_seq = tp->recv_next;
  tp->send_window = be16_to_cpu(th->window);
  tp->max_peer_window = tp->send_window;
  tp->window_update_seq = cb->seq_start;
  if ((th->flags & (TCPHDR_ECE | TCPHDR_CWR)) != (TCPHDR_ECE | TCPHDR_CWR)) tp->ecn_state = 0;
  if (tp->rx_opt.peer_mss_limit && tp->rx_opt.peer_mss_limit < tp->current_mss) tp->current_mss = tp->rx_opt.peer_mss_limit;
  tcp_mtup_init(sk);
  if (inet_csk(sk)->pmtu_cookie) tcp_sync_mss(sk, inet_csk(sk)->pmtu_cookie);
  tcp_initialize_rcv_mss(sk);
  tcp_init_congestion_control(sk);
  tcp_send_synack(sk);
}

// The handshake's last ACK may wait for data to carry it: a writer is
// waiting for the connection, the user deferred accepting, or the
// exchange is interactive.
bool ack_may_ride_on_data(const sock* sk) {
  const inet_connection_sock* icsk = inet_csk(sk);
  return sk->write_pending || icsk->icsk_accept_queue.rskq_defer_accept || icsk->icsk_ack.interactive;
}

// The delayed ACK goes out after the longest delay unless data takes it
// first; the segment's data, if any, is dropped and sent again by the peer.
void delay_handshake_ack(sock* sk) {
  inet_connection_sock* icsk = inet_csk(sk);
  icsk->icsk_ack.ack_flags |= ICSK_ACK_SCHED;
  icsk->icsk_ack.last_recv_time = static_cast<u32>(jiffies);
  tcp_enter_quickack_mode(sk);
  inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
}

// A SYN-ACK with data (a listener's constant data): the data is taken
// before anything is acknowledged, since the listener completes the
// handshake only on an ACK that covers it; that ACK goes out at once.
int take_synack_data(sock* sk, sk_buff* skb, const tcp_fastopen_cookie* foc) {
  tcp_sock* tp = tcp_sk(sk);
  if (tp->cookie_record) tp->cookie_record->syn_data_in = 1;
  TCP_SKB_CB(skb)->seq_start++;  // past the SYN
  __skb_pull(skb, tcp_hdr(skb)->doff() * 4);
  tcp_data_queue(sk, skb);
  if (!tcp_rcv_fastopen_synack(sk, foc)) tcp_send_ack(sk);
  tcp_push_and_ack(sk);
  return 0;
}

int tcp_rcv_synsent_state_process(sock* sk, sk_buff* skb, const tcphdr* th) {
  tcp_sock* tp = tcp_sk(sk);
  inet_connection_sock* icsk = inet_csk(sk);
  tcp_segment_cb* cb = TCP_SKB_CB(skb);
  if (th->flags & TCPHDR_ACK) {
    if (!after(cb->ack_number, tp->send_unacked) || after(cb->ack_number, tp->send_next)) return 1;  // reset it
    if (th->flags & TCPHDR_RST) {
      tcp_reset(sk);
      __kfree_skb(skb);
      return 0;
    }
    if (!(th->flags & TCPHDR_SYN)) {
      __kfree_skb(skb);
      return 0;
    }
    tcp_options_received opt = tp->rx_opt;
    opt.cookie_len = 0;  // only this SYN-ACK's own cookie counts
    const u8* responder_cookie = nullptr;
    tcp_fastopen_cookie foc;
    foc.len = -1;
    // A cookie nobody asked for is not taken.
    tcp_parse_options(skb, &opt, true, nullptr, tp->syn_has_fastopen ? &foc : nullptr, &responder_cookie);
    // An echo of a timestamp we never sent: an old duplicate SYN-ACK.
    if (opt.ts_seen && opt.last_tsecr && !between(opt.last_tsecr, tp->first_retrans_time, tcp_time_stamp())) {
      tcp_ext_inc(TCPEXT_PAWSACTIVE);
      return 1;
    }
    tcp_take_syn_options(tp, opt);
    tcp_take_synack_cookie(tp, opt.cookie_len, responder_cookie);
    if ((th->flags & (TCPHDR_ECE | TCPHDR_CWR)) != TCPHDR_ECE) tp->ecn_state = 0;
    tp->recv_next = cb->seq_start + 1;
    tp->update_recv_seq = tp->recv_next;
    tp->read_seq = tp->recv_next;
    tp->window_update_seq = cb->seq_start;
    tp->send_window = be16_to_cpu(th->window);
    tp->max_peer_window = tp->send_window;
    // The SYN went out at first_retrans_time; taking it off the queue clears that.
    const u32 syn_sent_time = tp->first_retrans_time;
    u32 acked = 0, flag = 0;
    tcp_clean_rtx_queue(sk, cb->ack_number, tp->fack_count, &acked, &flag);
    tp->send_unacked = cb->ack_number;
    // The SYN-ACK is the first ACK: idle, keepalive and zero-window
    // times count from it.
    tp->last_ack_time = jiffies;
    icsk->probes_out = 0;
    if (tp->rx_opt.peer_mss_limit && tp->rx_opt.peer_mss_limit < tp->current_mss) tp->current_mss = tp->rx_opt.peer_mss_limit;
    // The search starts from what the peer takes; the size from the path
    // the connect found.
    tcp_mtup_init(sk);
    if (icsk->pmtu_cookie) tcp_sync_mss(sk, icsk->pmtu_cookie);
    if (!icsk->icsk_retransmits) tcp_valid_rtt_meas(sk, jiffies - syn_sent_time);
    tp->first_retrans_time = 0;  // from here on it dates the first resend of an episode
    icsk->icsk_retransmits = 0;
    icsk->icsk_backoff = 0;
    tcp_rearm_rto(sk);
    tcp_finish_connect(sk, skb);
    if (skb->len > th->doff() * 4u) return take_synack_data(sk, skb, &foc);
    // Resent SYN data carries the ACK.
    if (!tcp_rcv_fastopen_synack(sk, &foc)) {
      if (ack_may_ride_on_data(sk)) {
        delay_handshake_ack(sk);
        __kfree_skb(skb);
        return 0;
      }
      tcp_send_ack(sk);
    }
    // The SYN is taken; only data that came with it is left to queue
    // (without this, the SYN would pass for a duplicate of what came).
    cb->seq_start++;
    __skb_pull(skb, th->doff() * 4);
    tcp_data_queue(sk, skb);
    tcp_push_and_ack(sk);
    return 0;
  }
  if (th->flags & TCPHDR_RST) {
    __kfree_skb(skb);
    return 0;
  }
  tcp_options_received opt = tp->rx_opt;
  tcp_parse_options(skb, &opt, true, nullptr);
  // A SYN older than the last timestamp this pair heard is a duplicate of
  // an earlier connection.
  const bool old_duplicate = opt.ts_seen && tp->rx_opt.peer_ts_stamp &&
                             tcp_ts_rejected(tp->rx_opt.peer_ts_recent, tp->rx_opt.peer_ts_stamp, opt.last_tsval, false);
  if ((th->flags & TCPHDR_SYN) && !old_duplicate) tcp_simultaneous_open(sk, skb, th, opt);
  __kfree_skb(skb);
  return 0;
}

}  // namespace

int tcp_rcv_state_process(sock* sk, sk_buff* skb, const tcphdr* th, u32 len) {
  tcp_sock* tp = tcp_sk(sk);
  switch (sk->sk_state) {
    case TCP_CLOSE:
      return 1;
    case TCP_LISTEN:
      return 1;  // handled by the passive open
    case TCP_SYN_SENT:
      return tcp_rcv_synsent_state_process(sk, skb, th);
    default:
      break;
  }
  // A Fast Open child whose handshake is open judges the segment as its
  // request would first.
  if (tp->fastopen_req_sock && !tcp_check_req(sk, skb, tp->fastopen_req_sock, nullptr, true)) {
    __kfree_skb(skb);
    return 0;
  }
  if (!tcp_validate_incoming(sk, skb, th, false)) return 0;
  if (!(th->flags & TCPHDR_ACK)) {
    __kfree_skb(skb);
    return 0;
  }
  ack_result acked = tcp_ack(sk, skb, th, ACK_SLOWPATH | ACK_UPDATE_TS_RECENT);
  if (acked == ACK_UNSENT || acked == ACK_CHALLENGED) {
    if (sk->sk_state == TCP_SYN_RECV) return 1;
    if (acked == ACK_UNSENT) tcp_send_ack(sk);
    __kfree_skb(skb);
    return 0;
  }
  bool fin_acked = tp->send_unacked == tp->write_end_seq;
  switch (sk->sk_state) {
    case TCP_SYN_RECV:
      // The handshake's ACK echoing our timestamp times the SYN-ACK.
      if (!tp->smoothed_rtt && tp->rx_opt.ts_seen && tp->rx_opt.last_tsecr &&
          static_cast<s32>(tcp_time_stamp() - tp->rx_opt.last_tsecr) >= 0)
        tcp_valid_rtt_meas(sk, tcp_time_stamp() - tp->rx_opt.last_tsecr);
      tcp_set_state(sk, TCP_ESTABLISHED);
      if (request_sock* req = tp->fastopen_req_sock) {
        // A Fast Open child set itself up when it was made.
        tp->retrans_total = req->timeout_count;
        reqsk_fastopen_remove(sk, req, false);
        tcp_rearm_rto(sk);
      } else {
        tcp_init_buffer_space(sk);
        tcp_init_metrics(sk);
      }
      tcp_fast_path_on(tp);
      if (!sock_flag(sk, SOCK_DEAD)) sk->state_change(sk);
      break;
    case TCP_FIN_WAIT1:
      if (request_sock* req = tp->fastopen_req_sock) {
        reqsk_fastopen_remove(sk, req, false);
        tcp_rearm_rto(sk);
      }
      if (fin_acked) {
        tcp_set_state(sk, TCP_FIN_WAIT2);
        sk->sk_shutdown |= SEND_SHUTDOWN;
        if (!sock_flag(sk, SOCK_DEAD)) {
          sk->state_change(sk);
        } else {
          // An orphan waits for the peer's FIN only as long as allowed.
          int tmo = tp->fin_wait2_timeout ? tp->fin_wait2_timeout : sysctl_tcp_fin_timeout;
          if (tp->fin_wait2_timeout < 0) {
            tcp_done(sk);
            tcp_ext_inc(TCPEXT_ABORTONDATA);
            return 1;
          }
          if (TCP_SKB_CB(skb)->seq_end == TCP_SKB_CB(skb)->seq_start) {
            tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
            __kfree_skb(skb);
            return 0;
          }
        }
      }
      break;
    case TCP_CLOSING:
      if (fin_acked) {
        tcp_time_wait(sk, TCP_TIME_WAIT, 0);
        __kfree_skb(skb);
        return 0;
      }
      break;
    case TCP_LAST_ACK:
      if (fin_acked) {
        tcp_update_metrics(sk);
        tcp_done(sk);
        __kfree_skb(skb);
        return 0;
      }
      break;
    default:
      break;
  }
  switch (sk->sk_state) {
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
      // The peer's FIN came already: anything more is not data.
      if (!before(TCP_SKB_CB(skb)->seq_start, tp->recv_next)) {
        __kfree_skb(skb);
        break;
      }
      [[fallthrough]];
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
      // Data after a receive shutdown of an orphan resets the connection.
      if (sk->sk_shutdown & RCV_SHUTDOWN && sock_flag(sk, SOCK_DEAD) &&
          after(TCP_SKB_CB(skb)->seq_end - (th->flags & TCPHDR_FIN ? 1 : 0), tp->recv_next)) {
        tcp_ext_inc(TCPEXT_ABORTONDATA);
        tcp_reset(sk);
        return 1;
      }
      [[fallthrough]];
    case TCP_ESTABLISHED:
      __skb_pull(skb, th->doff() * 4);
      tcp_data_queue(sk, skb);
      break;
    default:
      __kfree_skb(skb);
      break;
  }
  (void)len;
  tcp_push_and_ack(sk);
  return 0;
}

}  // namespace zelvo
