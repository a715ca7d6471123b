// The small states of a connection: TIME_WAIT (and an orphan's FIN-WAIT-2)
// held by a mini sock, and the child sock made when a listener's pending
// request completes its handshake.
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/module.h>
#include <zelvo/net/tcp.h>
#include <zelvo/slab.h>

namespace zelvo {

int sysctl_tcp_rfc1337;
int sysctl_tcp_abort_on_overflow;

// Its lists, lock, timers and work item are set up by tcp_init.
inet_twdr tcp_death_row = {
    .cal_hand = -1,
    .period = TCP_TIMEWAIT_LEN / INET_TWDR_BINS,
    .hashinfo = &tcp_hashinfo,
    .sysctl_tw_recycle = 0,
    .sysctl_max_tw_buckets = 8192,
};
int sysctl_tcp_tw_reuse;

void tcp_twsk_destructor(sock*) {}

timewait_sock_ops tcp_timewait_sock_ops = {
    .twsk_slab = nullptr,
    .twsk_slab_name = "tw_sock_TCP",
    .twsk_obj_size = sizeof(tcp_timewait_sock),
    .twsk_unique = tcp_twsk_unique,
    .twsk_destructor = tcp_twsk_destructor,
};

int tcp_twsk_unique(sock* sk, tw_sock* tw, tw_sock** twp) {
  // Only a peer that used timestamps can tell the old connection's
  // segments from the new one's (PAWS); a port search takes the pair only
  // when asked to and once the peer's clock has surely moved on.
  const tcp_timewait_sock* tcptw = tcp_twsk(tw);
  if (!tcptw->tw_peer_ts_stamp) return 0;
  if (twp && !(sysctl_tcp_tw_reuse && tcp_ts_seconds() - tcptw->tw_peer_ts_stamp > 1)) return 0;
  tcp_sock* tp = tcp_sk(sk);
  u32 isn = tcptw->tw_send_next + 65535 + 2;
  tp->write_end_seq = isn ? isn : 1;
  tp->rx_opt.peer_ts_recent = tcptw->tw_peer_ts;
  tp->rx_opt.peer_ts_stamp = tcptw->tw_peer_ts_stamp;
  atomic_inc(&tw->tw_refcnt);
  return 1;
}

void tcp_time_wait(sock* sk, int state, int timeo) {
  tcp_sock* tp = tcp_sk(sk);
  bool recycled = tcp_death_row.sysctl_tw_recycle && tp->rx_opt.peer_ts_stamp && tcp_remember_stamp(sk);
  tw_sock* tw = nullptr;
  if (tcp_death_row.tw_count < tcp_death_row.sysctl_max_tw_buckets) tw = inet_twsk_alloc(sk, state);
  if (tw) {
    tcp_timewait_sock* tcptw = tcp_twsk(tw);
    tcptw->tw_recv_next = tp->recv_next;
    tcptw->tw_send_next = tp->send_next;
    tcptw->tw_recv_window = tcp_receive_window(tp);
    tw->tw_rcv_wscale = static_cast<u8>(tp->rx_opt.recv_wscale);
    tcptw->tw_ts_shift = tp->timestamp_shift;
    tcptw->tw_peer_ts = tp->rx_opt.peer_ts_recent;
    tcptw->tw_peer_ts_stamp = tp->rx_opt.ts_enabled ? tp->rx_opt.peer_ts_stamp : 0;
    local_bh_disable();
    __inet_twsk_hashdance(tw, sk, &tcp_hashinfo);
    u32 rto = inet_csk(sk)->icsk_rto;
    u32 tw_rto = 4 * rto - rto / 2;
    u32 tmo = static_cast<u32>(timeo) > tw_rto ? static_cast<u32>(timeo) : tw_rto;
    if (recycled) {
      tw->tw_timeout = static_cast<int>(tw_rto);
    } else {
      tw->tw_timeout = TCP_TIMEWAIT_LEN;
      if (state == TCP_TIME_WAIT) tmo = TCP_TIMEWAIT_LEN;
    }
    inet_twsk_schedule(tw, &tcp_death_row, tmo, TCP_TIMEWAIT_LEN);
    local_bh_enable();
    inet_twsk_put(tw);  // the dance's reference for us
  } else {
    tcp_ext_inc(TCPEXT_TIMEWAITOVERFLOW);  // no room: the identity is given up at once
  }
  tcp_update_metrics(sk);
  tcp_done(sk);
}

namespace {

// The child's algorithm is its listener's, with a module reference of its
// own (released when the child is destroyed); when that module is going
// away the child takes the default like a new sock.
void inherit_congestion_ops(sock* child) {
  inet_connection_sock* icsk = inet_csk(child);
  if (icsk->cong_ops != &tcp_init_congestion_ops && !try_module_get(icsk->cong_ops->owner))
    icsk->cong_ops = &tcp_init_congestion_ops;
}

// The clone copied the listener's pointer; a child shares none of it, but
// gets a record of its own wanting the same cookie size, which tells
// whether our SYN-ACK carried constant data.
void give_cookie_record(sock* child, const sock* listener, const request_sock* req) {
  const tcp_cookie_values* parent = tcp_sk(listener)->cookie_record;
  tcp_cookie_values* cv = parent ? tcp_cookie_values_alloc(0, GFP_ATOMIC) : nullptr;
  if (cv) {
    cv->cookie_wanted_len = parent->cookie_wanted_len;
    cv->syn_data_out = req->synack_data_len ? 1 : 0;
  }
  tcp_sk(child)->cookie_record = cv;
}

// The peer's timestamp from a segment, kept as the newest one heard.
void tw_store_ts(tcp_timewait_sock* tcptw, const tcp_options_received& opt) {
  if (!opt.ts_seen) return;
  tcptw->tw_peer_ts = opt.last_tsval;
  tcptw->tw_peer_ts_stamp = tcp_ts_seconds();
}

}  // namespace

tcp_tw_status tcp_timewait_state_process(tw_sock* tw, sk_buff* skb, const tcphdr* th) {
  tcp_segment_cb* cb = TCP_SKB_CB(skb);
  tcp_timewait_sock* tcptw = tcp_twsk(tw);
  tcp_options_received opt{};
  bool ts_reject = false;
  if (th->doff() > 5 && tcptw->tw_peer_ts_stamp) {
    tcp_parse_options(skb, &opt, false, nullptr);
    if (opt.ts_seen) {
      opt.last_tsecr -= tcptw->tw_ts_shift;
      ts_reject = tcp_ts_rejected(tcptw->tw_peer_ts, tcptw->tw_peer_ts_stamp, opt.last_tsval, th->flags & TCPHDR_RST);
    }
  }
  if (tw->tw_substate == TCP_FIN_WAIT2) {
    // Still waiting for the peer's FIN.
    u32 win_end = tcptw->tw_recv_next + tcptw->tw_recv_window;
    if (ts_reject || before(cb->seq_end, tcptw->tw_recv_next) || after(cb->seq_start, win_end))
      return TCP_TW_ACK;  // out of window, or an old duplicate
    if (th->flags & TCPHDR_RST) goto kill;
    if ((th->flags & TCPHDR_SYN) && !before(cb->seq_start, tcptw->tw_recv_next)) return TCP_TW_RST;
    if (!(th->flags & TCPHDR_ACK) || !after(cb->seq_end, tcptw->tw_recv_next) || cb->seq_end == cb->seq_start) {
      inet_twsk_put(tw);  // a duplicate or a bare ACK
      return TCP_TW_SUCCESS;
    }
    // New data after our close, or a FIN that is not next: reset.
    if (!(th->flags & TCPHDR_FIN) || cb->seq_end != tcptw->tw_recv_next + 1) return TCP_TW_RST;
    // The FIN: TIME_WAIT proper.
    tw->tw_substate = TCP_TIME_WAIT;
    tcptw->tw_recv_next = cb->seq_end;
    tw_store_ts(tcptw, opt);
    if (tcp_death_row.sysctl_tw_recycle && tcptw->tw_peer_ts_stamp && tcp_tw_remember_stamp(tw))
      inet_twsk_schedule(tw, &tcp_death_row, static_cast<u32>(tw->tw_timeout), TCP_TIMEWAIT_LEN);
    else
      inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
    return TCP_TW_ACK;
  }
  // An empty segment or a reset exactly at the expected sequence number.
  if (!ts_reject && cb->seq_start == tcptw->tw_recv_next &&
      (cb->seq_start == cb->seq_end || (th->flags & TCPHDR_RST))) {
    if (th->flags & TCPHDR_RST) {
      if (!sysctl_tcp_rfc1337) goto kill;
    } else {
      tw_store_ts(tcptw, opt);
    }
    inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
    inet_twsk_put(tw);
    return TCP_TW_SUCCESS;
  }
  // A new connection beyond the old one's sequence space, or one whose
  // newer timestamp tells it from the old one, may reuse the identity.
  if ((th->flags & (TCPHDR_SYN | TCPHDR_ACK | TCPHDR_RST)) == TCPHDR_SYN && !ts_reject &&
      (after(cb->seq_start, tcptw->tw_recv_next) ||
       (opt.ts_seen && static_cast<s32>(tcptw->tw_peer_ts - opt.last_tsval) < 0))) {
    u32 isn = tcptw->tw_send_next + 65535 + 2;
    cb->sent_time = isn ? isn : 1;
    return TCP_TW_SYN;
  }
  if (ts_reject) tcp_ext_inc(TCPEXT_PAWSESTAB);
  if (th->flags & TCPHDR_RST) {
    inet_twsk_put(tw);
    return TCP_TW_SUCCESS;
  }
  // Anything else, a retransmitted FIN among it, tells the peer where we
  // stand; a segment that acknowledges restarts the wait, as our last ACK
  // may have been lost.
  if (ts_reject || (th->flags & TCPHDR_ACK)) inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
  return TCP_TW_ACK;
kill:
  inet_twsk_deschedule(tw, &tcp_death_row);
  inet_twsk_put(tw);
  return TCP_TW_SUCCESS;
}

// The full sock of a completed handshake, cloned from the listener and
// returned locked.
sock* tcp_create_openreq_child(sock* sk, request_sock* req) {
  sock* newsk = inet_csk_clone_lock(sk, req, GFP_ATOMIC);
  if (!newsk) return nullptr;
  give_cookie_record(newsk, sk, req);
  tcp_sock* newtp = tcp_sk(newsk);
  inet_connection_sock* icsk = inet_csk(newsk);
  skb_queue_head_init(&newtp->reorder_queue);
  skb_queue_head_init(&newtp->reader_queue);
  newtp->reader_task = nullptr;
  newtp->reader_iov = nullptr;
  newtp->reader_queue_mem = 0;
  newtp->reader_len = 0;
  newtp->fastopen_request = nullptr;
  newtp->fastopen_req_sock = nullptr;
  newtp->fastopen_flags = 0;
  newtp->syn_has_data = newtp->syn_has_fastopen = newtp->syn_data_was_acked = 0;
  tcp_init_xmit_timers(newsk);
  newtp->recv_next = req->peer_isn + 1;
  newtp->read_seq = newtp->recv_next;
  newtp->update_recv_seq = newtp->recv_next;
  // Sending goes on after the constant data the SYN-ACK carried.
  const u32 first_unsent = req->own_isn + 1 + req->synack_data_len;
  newtp->send_unacked = first_unsent;
  newtp->send_next = first_unsent;
  newtp->recovery_point = newtp->send_next;
  newtp->write_end_seq = first_unsent;
  newtp->small_end_seq = first_unsent;
  newtp->last_pushed_seq = newtp->write_end_seq;
  newtp->window_update_seq = req->peer_isn;
  newtp->send_urgent_seq = first_unsent;
  newtp->send_urgent_mode = 0;
  newtp->urgent_data = 0;
  newtp->smoothed_rtt = 0;
  newtp->rtt_deviation = TCP_TIMEOUT_INIT;
  icsk->icsk_rto = TCP_TIMEOUT_INIT;
  newtp->in_flight = newtp->sacked_count = newtp->lost_count = newtp->retrans_in_flight = 0;
  newtp->cwnd = TCP_INIT_CWND;
  newtp->cwnd_count = 0;
  newtp->ssthresh = TCP_INFINITE_SSTHRESH;
  tcp_clear_retrans(newtp);
  newtp->bytes_acked = newtp->segs_in = newtp->segs_out = newtp->data_segs_out = newtp->total_retrans = 0;
  newtp->retrans_total = 0;
  newtp->first_retrans_time = 0;
  newtp->last_data_recv = jiffies;
  newtp->last_ack_time = jiffies;
  icsk->icsk_ack.last_recv_time = jiffies;
  icsk->ca_state = CA_OPEN;
  newtp->rx_opt.sack_mode = req->sack_ok ? (sysctl_tcp_fack ? 1 | TCP_SACK_FACK : 1) : 0;
  newtp->early_retrans_enabled = tcp_early_retrans_allowed();
  newtp->early_retrans_armed = 0;
  newtp->ecn_state = req->ecn_ok ? TCP_ECN_OK : 0;
  newtp->rx_opt.wscale_enabled = req->wscale_ok;
  newtp->rx_opt.send_wscale = req->wscale_ok ? req->send_wscale : 0;
  newtp->rx_opt.recv_wscale = req->wscale_ok ? req->recv_wscale : 0;
  newtp->rx_opt.sack_block_count = 0;
  newtp->rx_opt.dsack_pending = 0;
  newtp->rx_opt.ts_seen = 0;
  newtp->rx_opt.ts_enabled = req->ts_ok;
  newtp->rx_opt.peer_ts_recent = req->peer_ts_recent;
  newtp->rx_opt.peer_ts_stamp = req->ts_ok ? tcp_ts_seconds() : 0;
  newtp->header_len = static_cast<u16>(sizeof(tcphdr) + (req->ts_ok ? TCPOLEN_TSTAMP_ALIGNED : 0));
  newtp->recv_window = req->recv_window;
  newtp->recv_window_threshold = req->recv_window;
  newtp->recv_window_limit = req->window_limit;
  if (!req->wscale_ok && newtp->recv_window_limit > 65535) newtp->recv_window_limit = 65535;
  newtp->current_mss = req->mss;
  newtp->rx_opt.peer_mss_limit = req->mss;
  tcp_mtup_init(newsk);
  newtp->advertised_mss = static_cast<u16>(req->mss - (req->ts_ok ? TCPOLEN_TSTAMP_ALIGNED : 0));
  tcp_initialize_rcv_mss(newsk);
  newsk->sndbuf = sk->sndbuf;
  newsk->sk_rcvbuf = sk->sk_rcvbuf;
  if (sock_flag(newsk, SOCK_KEEPOPEN)) inet_csk_reset_keepalive_timer(newsk, keepalive_time_when(newtp));
  atomic_inc(&tcp_sockets_allocated);
  inherit_congestion_ops(newsk);
  tcp_init_congestion_control(newsk);
  tcp_inc_stats(TCP_MIB_PASSIVEOPENS);
  return newsk;
}

}  // namespace zelvo
