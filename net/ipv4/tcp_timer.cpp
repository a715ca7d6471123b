// TCP timers: retransmission with exponential back-off, zero-window
// probes, delayed ACKs, keepalive, the SYN-ACK resends of a listener and
// the FIN-WAIT-2 lifetime of an orphan.
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_request_sock.h>

namespace zelvo {

int sysctl_tcp_syn_retries = 6;
int sysctl_tcp_synack_retries = 5;
int sysctl_tcp_keepalive_time = TCP_KEEPALIVE_TIME;
int sysctl_tcp_keepalive_probes = TCP_KEEPALIVE_PROBES;
int sysctl_tcp_keepalive_intvl = TCP_KEEPALIVE_INTVL;
int sysctl_tcp_retries1 = 3;
int sysctl_tcp_retries2 = 15;
int sysctl_tcp_orphan_retries;
int sysctl_tcp_thin_linear_timeouts;

u32 keepalive_time_when(const tcp_sock* tp) {
  return tp->keepalive_idle ? tp->keepalive_idle : static_cast<u32>(sysctl_tcp_keepalive_time);
}
u32 keepalive_intvl_when(const tcp_sock* tp) {
  return tp->keepalive_interval ? tp->keepalive_interval : static_cast<u32>(sysctl_tcp_keepalive_intvl);
}
int keepalive_probes(const tcp_sock* tp) {
  return tp->keepalive_probe_limit ? tp->keepalive_probe_limit : sysctl_tcp_keepalive_probes;
}

namespace {

// Retransmissions a thin stream times out linearly before backing off.
constexpr u8 TCP_THIN_LINEAR_RETRIES = 6;

// An established stream with fewer than four segments in flight, past its
// initial slow start, that asked (or the system asks) for linear time-outs.
bool thin_linear_timeout(const sock* sk) {
  const tcp_sock* tp = tcp_sk(sk);
  return sk->sk_state == TCP_ESTABLISHED && (tp->thin_linear_timeouts || sysctl_tcp_thin_linear_timeouts) &&
         tp->in_flight < 4 && tp->ssthresh < TCP_INFINITE_SSTHRESH &&
         inet_csk(sk)->icsk_retransmits <= TCP_THIN_LINEAR_RETRIES;
}

void tcp_write_err(sock* sk) {
  sk->sk_err = sk->err_soft ? sk->err_soft : ETIMEDOUT;
  sk->sk_error_report(sk);
  tcp_done(sk);
  tcp_ext_inc(TCPEXT_ABORTONTIMEOUT);
}

// Whether the connection has been retransmitting for longer than
// `boundary` back-offs from the initial time-out would take.
bool retransmits_timed_out(sock* sk, u32 boundary) {
  inet_connection_sock* icsk = inet_csk(sk);
  if (!icsk->icsk_retransmits) return false;
  tcp_sock* tp = tcp_sk(sk);
  if (tp->user_timeout) return jiffies - tp->first_retrans_time >= tp->user_timeout;
  u32 base = TCP_RTO_MIN, linear = 9;  // doublings until TCP_RTO_MAX
  u32 timeout;
  if (boundary <= linear) timeout = ((2u << boundary) - 1) * base;
  else timeout = ((2u << linear) - 1) * base + (boundary - linear) * TCP_RTO_MAX;
  return jiffies - tp->first_retrans_time >= timeout;
}

// How often an orphan retransmits: the setting; none for one that got an
// error and has backed off to the limit; 8 when the setting is 0 and it
// is still alive.
int tcp_orphan_retries(const sock* sk, bool alive) {
  int retries = sysctl_tcp_orphan_retries;
  if (sk->err_soft && !alive) retries = 0;
  if (!retries && alive) return 8;
  return retries;
}

// Whether to give up: true after tcp_write_err.
bool tcp_write_timeout(sock* sk) {
  inet_connection_sock* icsk = inet_csk(sk);
  tcp_sock* tp = tcp_sk(sk);
  if ((1 << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV))) {
    // From the second time-out on, the route may be the fault.
    if (icsk->icsk_retransmits) dst_negative_advice(sk);
    int retries = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_syn_retries;
    if (icsk->icsk_retransmits >= retries) {
      tcp_write_err(sk);
      return true;
    }
    return false;
  }
  // Time-outs with the path otherwise alive may mean large packets vanish.
  if (retransmits_timed_out(sk, static_cast<u32>(sysctl_tcp_retries1))) {
    tcp_mtu_probing(sk);
    dst_negative_advice(sk);
  }
  int retries = sysctl_tcp_retries2;
  if (sock_flag(sk, SOCK_DEAD)) {
    bool alive = icsk->icsk_rto < TCP_RTO_MAX;
    retries = tcp_orphan_retries(sk, alive);
    if (tcp_out_of_resources(sk, alive || !retransmits_timed_out(sk, static_cast<u32>(retries)))) return true;
  }
  if (icsk->icsk_retransmits >= retries || (tp->user_timeout && retransmits_timed_out(sk, static_cast<u32>(retries)))) {
    tcp_write_err(sk);
    return true;
  }
  return false;
}

}  // namespace

void tcp_retransmit_timer(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  inet_connection_sock* icsk = inet_csk(sk);
  if (tp->early_retrans_armed) {
    tcp_resume_early_retransmit(sk);
    return;
  }
  // Nothing else goes again before the SYN-ACK of a Fast Open child is answered.
  if (tp->fastopen_req_sock) {
    tcp_fastopen_synack_timer(sk);
    return;
  }
  if (!tp->in_flight) return;
  sk_buff* head = tcp_write_queue_head(sk);
  if (!head) return;
  if (!tp->send_window && !sock_flag(sk, SOCK_DEAD) &&
      !((1 << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV)))) {
    // The peer shrank its window to nothing: keep probing with the head.
    // This is no time-out of the path, so the back-off counters stay: a
    // peer that keeps acknowledging is only given up after TCP_RTO_MAX
    // without any ACK.
    if (jiffies - tp->last_ack_time > TCP_RTO_MAX) {
      tcp_write_err(sk);
      return;
    }
    tcp_enter_loss(sk, false);
    tcp_retransmit_skb(sk, head);
    sk_dst_reset(sk);
  } else {
    if (tcp_write_timeout(sk)) return;
    if (icsk->icsk_retransmits == 0) tcp_ext_inc(TCPEXT_TIMEOUTS);
    // F-RTO resends the head alone and lets the next two ACKs tell whether
    // the time-out was spurious.
    if (sk->sk_state == TCP_ESTABLISHED && tcp_use_frto(sk)) tcp_enter_frto(sk);
    else tcp_enter_loss(sk, false);
    if (tcp_retransmit_skb(sk, head)) {
      // The head could not go out (no memory, no route, a congested device
      // below): nothing reached the path, so try again soon without backing
      // off, the time-out still counted for the give-up test.
      if (!icsk->icsk_retransmits) icsk->icsk_retransmits = 1;
      u32 retry = icsk->icsk_rto < TCP_RESOURCE_PROBE_INTERVAL ? icsk->icsk_rto : TCP_RESOURCE_PROBE_INTERVAL;
      inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, retry, TCP_RTO_MAX);
      return;
    }
    icsk->icsk_backoff++;
    icsk->icsk_retransmits++;
  }
  u32 rto;
  if (thin_linear_timeout(sk)) {
    // A thin stream cannot count on fast retransmit: its first time-outs
    // stay at the measured RTO instead of doubling.
    icsk->icsk_backoff = 0;
    rto = (tp->smoothed_rtt >> 3) + tp->rtt_variance;
  } else {
    rto = icsk->icsk_rto << 1;
  }
  icsk->icsk_rto = rto > TCP_RTO_MAX ? TCP_RTO_MAX : rto;
  inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->icsk_rto, TCP_RTO_MAX);
  // Past the first give-up boundary the next send looks its route up again.
  if (retransmits_timed_out(sk, static_cast<u32>(sysctl_tcp_retries1) + 1)) sk_dst_reset(sk);
}

int tcp_out_of_resources(sock* sk, bool do_reset) {
  tcp_sock* tp = tcp_sk(sk);
  // An orphan idle for long, or one whose peer is no longer to be told,
  // counts double; one with an error double again.
  int shift = 0;
  if (static_cast<s32>(jiffies - tp->last_send_time) > static_cast<s32>(2 * TCP_RTO_MAX) || !do_reset) shift++;
  if (sk->err_soft) shift++;
  if (!tcp_check_oom(sk, shift)) return 0;
  // A peer heard from lately, or one that closed its window, still listens.
  if (static_cast<s32>(jiffies - tp->last_send_time) <= static_cast<s32>(TCP_TIMEWAIT_LEN) ||
      (!tp->send_window && !tp->in_flight))
    do_reset = true;
  if (do_reset) tcp_send_active_reset(sk, GFP_ATOMIC);
  tcp_done(sk);
  tcp_ext_inc(TCPEXT_ABORTONMEMORY);
  return 1;
}

void tcp_fastopen_synack_timer(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  request_sock* req = tp->fastopen_req_sock;
  int limit = tp->syn_retries_limit ? tp->syn_retries_limit : sysctl_tcp_synack_retries + 1;
  req->ops->syn_ack_timeout(req->listener, req);
  if (req->timeout_count >= limit) {
    tcp_write_err(sk);
    return;
  }
  inet_rtx_syn_ack(req->listener, req);
  req->timeout_count++;
  u32 when = TCP_TIMEOUT_INIT << req->timeout_count;
  inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, when < TCP_RTO_MAX ? when : TCP_RTO_MAX, TCP_RTO_MAX);
}

namespace {

void tcp_probe_timer(sock* sk) {
  inet_connection_sock* icsk = inet_csk(sk);
  tcp_sock* tp = tcp_sk(sk);
  if (tp->in_flight || !tcp_send_head(sk)) {
    icsk->probes_out = 0;
    return;
  }
  int max_probes = sysctl_tcp_retries2;
  if (sock_flag(sk, SOCK_DEAD)) {
    bool alive = (icsk->icsk_rto << icsk->icsk_backoff) < TCP_RTO_MAX;
    max_probes = tcp_orphan_retries(sk, alive);
    if (tcp_out_of_resources(sk, alive || icsk->probes_out <= max_probes)) return;
  }
  if (icsk->probes_out > max_probes) tcp_write_err(sk);
  else tcp_send_probe0(sk);
}

}  // namespace

void tcp_write_timer_handler(sock* sk) {
  inet_connection_sock* icsk = inet_csk(sk);
  if (sk->sk_state == TCP_CLOSE || !icsk->icsk_pending) return;
  if (static_cast<s32>(icsk->timer_expiry - jiffies) > 0) {
    if (!mod_timer(&icsk->retransmit_timer, icsk->timer_expiry)) sock_hold(sk);
    return;
  }
  u8 event = icsk->icsk_pending;
  icsk->icsk_pending = 0;
  if (event == ICSK_TIME_RETRANS) tcp_retransmit_timer(sk);
  else if (event == ICSK_TIME_PROBE0) tcp_probe_timer(sk);
}

void tcp_delack_timer_handler(sock* sk) {
  inet_connection_sock* icsk = inet_csk(sk);
  if (sk->sk_state == TCP_CLOSE || !(icsk->icsk_ack.ack_flags & ICSK_ACK_TIMER)) return;
  icsk->icsk_ack.ack_flags &= ~ICSK_ACK_TIMER;
  // Segments held for a reader that did not come in time.
  tcp_sock* tp = tcp_sk(sk);
  if (!skb_queue_empty(&tp->reader_queue)) {
    tcp_ext_inc(TCPEXT_SCHEDULERFAILED);
    while (sk_buff* skb = __skb_dequeue(&tp->reader_queue)) sk_backlog_rcv(sk, skb);
    tp->reader_queue_mem = 0;
  }
  if (!(icsk->icsk_ack.ack_flags & ICSK_ACK_SCHED)) return;
  // The ACK waited in vain for a reply to ride on: outside interactive
  // mode the next one waits longer; an interactive exchange is over.
  if (!icsk->icsk_ack.interactive) {
    const u32 ato = 2 * icsk->icsk_ack.ack_timeout;
    icsk->icsk_ack.ack_timeout = ato < icsk->icsk_rto ? ato : icsk->icsk_rto;
  } else {
    icsk->icsk_ack.interactive = 0;
    icsk->icsk_ack.ack_timeout = TCP_ATO_MIN;
  }
  tcp_send_ack(sk);
  tcp_ext_inc(TCPEXT_DELAYEDACKS);
}

namespace {

// A timer that finds a process holding the sock leaves its work to
// tcp_release_cb; the first to set the bit takes the reference that
// tcp_release_cb drops.
void defer_to_owner(sock* sk, int bit) {
  if (!test_and_set_bit(bit, &tcp_sk(sk)->small_queue_flags)) sock_hold(sk);
}

void tcp_write_timer(unsigned long data) {
  auto* sk = reinterpret_cast<sock*>(data);
  spin_lock(&sk->sk_lock.slock);
  if (sock_owned_by_user(sk)) defer_to_owner(sk, TCP_WRITE_TIMER_DEFERRED);
  else tcp_write_timer_handler(sk);
  spin_unlock(&sk->sk_lock.slock);
  sock_put(sk);
}

void tcp_delack_timer(unsigned long data) {
  auto* sk = reinterpret_cast<sock*>(data);
  spin_lock(&sk->sk_lock.slock);
  if (sock_owned_by_user(sk)) {
    inet_csk(sk)->icsk_ack.ack_blocked = 1;  // the next ACK decision sends it at once
    tcp_ext_inc(TCPEXT_DELAYEDACKLOCKED);
    defer_to_owner(sk, TCP_DELACK_TIMER_DEFERRED);
  } else {
    tcp_delack_timer_handler(sk);
  }
  spin_unlock(&sk->sk_lock.slock);
  sock_put(sk);
}

void tcp_keepalive_timer(unsigned long data) {
  auto* sk = reinterpret_cast<sock*>(data);
  tcp_sock* tp = tcp_sk(sk);
  inet_connection_sock* icsk = inet_csk(sk);
  spin_lock(&sk->sk_lock.slock);
  if (sock_owned_by_user(sk)) {
    inet_csk_reset_keepalive_timer(sk, HZ / 20);
    goto out;
  }
  if (sk->sk_state == TCP_LISTEN) {
    inet_csk_reqsk_queue_prune(sk, TCP_SYNQ_INTERVAL, TCP_TIMEOUT_INIT, TCP_RTO_MAX);
    goto out;
  }
  if (!sock_flag(sk, SOCK_KEEPOPEN) || sk->sk_state == TCP_CLOSE) goto out;
  if ((1 << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV))) goto out;
  {
    u32 elapsed_base = tp->last_data_recv;
    if (after(tp->last_ack_time, elapsed_base)) elapsed_base = tp->last_ack_time;
    u32 elapsed = jiffies - elapsed_base;
    u32 when = keepalive_time_when(tp);
    if (tp->in_flight || tcp_send_head(sk)) {
      // Data in flight is guarded by the retransmit timer.
      inet_csk_reset_keepalive_timer(sk, when);
      goto out;
    }
    if (elapsed >= when) {
      if (icsk->probes_out >= keepalive_probes(tp)) {
        tcp_send_active_reset(sk, GFP_ATOMIC);
        tcp_write_err(sk);
        goto out;
      }
      if (tcp_write_wakeup(sk) <= 0) icsk->probes_out++;
      inet_csk_reset_keepalive_timer(sk, keepalive_intvl_when(tp));
    } else {
      inet_csk_reset_keepalive_timer(sk, when - elapsed);
    }
  }
out:
  spin_unlock(&sk->sk_lock.slock);
  sock_put(sk);
}

}  // namespace

void tcp_init_xmit_timers(sock* sk) {
  inet_csk_init_xmit_timers(sk, tcp_write_timer, tcp_delack_timer, tcp_keepalive_timer);
}

void tcp_clear_xmit_timers(sock* sk) { inet_csk_clear_xmit_timers(sk); }

void tcp_reset_keepalive_timer(sock* sk, u32 len) { inet_csk_reset_keepalive_timer(sk, len); }

void tcp_set_keepalive(sock* sk, int val) {
  if ((1 << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN))) return;
  if (val && !sock_flag(sk, SOCK_KEEPOPEN)) tcp_reset_keepalive_timer(sk, keepalive_time_when(tcp_sk(sk)));
  else if (!val) inet_csk_delete_keepalive_timer(sk);
}

}  // namespace zelvo
