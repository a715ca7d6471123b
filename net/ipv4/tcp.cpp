// TCP as the socket layer sees it: the life of a sock (initialisation,
// state changes, shutdown, close, abort, disconnect), receiving into user
// buffers, poll, ioctls and the TCP-level options. Sending is tcp_send.cpp.
#include "tcp_cookie.h"

#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/hardirq.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_request_sock.h>
#include <zelvo/net_stream.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdevice_offload.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/poll.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/string.h>

namespace zelvo {

int sysctl_tcp_fin_timeout = TCP_FIN_TIMEOUT;
int sysctl_tcp_wmem[3] = {4096, 16384, 4194304};
int sysctl_tcp_rmem[3] = {4096, 87380, 6291456};
int sysctl_tcp_adv_win_scale = 1;
int sysctl_tcp_stdurg;
int sysctl_tcp_retrans_collapse = 1;
int sysctl_tcp_slow_start_after_idle = 1;
int sysctl_tcp_tso_win_divisor = 3;
int sysctl_tcp_app_win = 31;
int sysctl_tcp_workaround_signed_windows;
int sysctl_tcp_max_ssthresh;
int sysctl_tcp_cookie_size;
long sysctl_tcp_mem[3];
atomic_t tcp_orphan_count;
atomic_t tcp_sockets_allocated;
atomic_t tcp_memory_allocated;
int tcp_memory_pressure;
u32 tcp_statistics[TCP_MIB_MAX];
u32 tcp_ext_statistics[TCPEXT_MAX];

namespace {
const char* const tcp_ext_names[] = {
    "TW",           "TWRecycled",      "TCPTimeouts",     "TCPFastRetrans",   "TCPSackRecovery", "TCPRenoRecovery",
    "TCPOFOQueue",  "TCPAbortOnData",  "TCPAbortOnClose", "TCPAbortOnTimeout", "TCPAbortOnLinger", "ListenOverflows",
    "ListenDrops",  "TCPRcvCollapsed", "PAWSActive",      "PAWSEstab",        "DelayedACKLost",  "TCPDSACKOldSent",
    "TCPDSACKOfoSent", "TCPDSACKRecv", "TCPOFOMerge",     "PruneCalled",      "RcvPruned",       "OfoPruned",
    "TCPSACKReneging", "TCPFullUndo",  "TCPPartialUndo",  "TCPDSACKUndo",     "TCPLossUndo",     "TCPSpuriousRTOs",
    "TCPRenoReorder", "TCPSACKReorder", "TCPChallengeACK", "TCPSYNChallenge",
    "TCPHPHits",      "TCPHPAcks",      "TCPPureAcks",    "TCPFACKReorder", "TCPFastOpenActive", "TCPFastOpenPassive",
    "TCPFastOpenPassiveFail", "TCPFastOpenListenOverflow", "TCPFastOpenCookieReqd", "TCPBacklogDrop",
    "TCPLostRetransmit", "TCPMinTTLDrop", "OutOfWindowIcmps", "LockDroppedIcmps", "TCPAbortOnMemory",
    "PAWSPassive", "TCPTimeWaitOverflow", "DelayedACKs", "DelayedACKLocked",
    "TCPPrequeued", "TCPDirectCopyFromBacklog", "TCPDirectCopyFromPrequeue", "TCPPrequeueDropped",
    "TCPSchedulerFailed", "TCPHPHitsToUser", "TCPReqQFullDrop",
    "TCPSACKDiscard", "TCPDSACKIgnoredOld", "TCPDSACKIgnoredNoUndo",
    "TCPSackShifted", "TCPSackMerged", "TCPSackShiftFallback", "IPReversePathFilter",
    "TCPDSACKOfoRecv", "TWKilled", "TCPForwardRetrans", "TCPSlowStartRetrans", "TCPRetransFail",
    "TCPTSReorder", "TCPRcvCoalesce", "TCPOFODrop", "TCPMemoryPressures", "TCPDeferAcceptDrop", "EmbryonicRsts",
};
static_assert(sizeof(tcp_ext_names) / sizeof(tcp_ext_names[0]) == TCPEXT_MAX);
}  // namespace

u32 tcp_ext_stat(const char* name) {
  for (int i = 0; i < TCPEXT_MAX; ++i)
    if (!strcmp(tcp_ext_names[i], name)) return __atomic_load_n(&tcp_ext_statistics[i], __ATOMIC_RELAXED);
  return 0;
}

namespace {

// The peer closed its half (poll).
constexpr u32 POLLRDHUP = 0x2000;

// What a close or a send shutdown moves to, and whether it sends a FIN.
constexpr u8 TCP_ACTION_FIN = 0x80;
constexpr u8 new_state[16] = {
    TCP_CLOSE,                         // 0
    TCP_FIN_WAIT1 | TCP_ACTION_FIN,    // ESTABLISHED
    TCP_CLOSE,                         // SYN_SENT
    TCP_FIN_WAIT1 | TCP_ACTION_FIN,    // SYN_RECV
    TCP_FIN_WAIT1,                     // FIN_WAIT1
    TCP_FIN_WAIT2,                     // FIN_WAIT2
    TCP_CLOSE,                         // TIME_WAIT
    TCP_CLOSE,                         // CLOSE
    TCP_LAST_ACK | TCP_ACTION_FIN,     // CLOSE_WAIT
    TCP_LAST_ACK,                      // LAST_ACK
    TCP_CLOSE,                         // LISTEN
    TCP_CLOSING,                       // CLOSING
};

// Deferred accept counts in SYN-ACK time-outs: the first after the initial
// RTO, then doubling up to the largest RTO.
constexpr int DEFER_FIRST_SECS = static_cast<int>(TCP_TIMEOUT_INIT / HZ);
constexpr int DEFER_MAX_SECS = static_cast<int>(TCP_RTO_MAX / HZ);

// Seconds of deferred accept as SYN-ACK retransmissions: the first after
// timeout seconds, each next one after twice as long, at most rto_max.
u8 secs_to_retrans(int seconds, int timeout, int rto_max) {
  if (seconds <= 0) return 0;
  u8 res = 1;
  int period = timeout, total = timeout;
  while (seconds > total && res < 255) {
    res++;
    period <<= 1;
    if (period > rto_max) period = rto_max;
    total += period;
  }
  return res;
}

int retrans_to_secs(u8 retrans, int timeout, int rto_max) {
  int period = 0;
  if (retrans > 0) {
    period = timeout;
    while (--retrans) {
      timeout <<= 1;
      if (timeout > rto_max) timeout = rto_max;
      period += timeout;
    }
  }
  return period;
}

// States in which the peer believes the connection synchronized: leaving
// them abruptly needs a reset.
bool tcp_need_reset(int state) {
  return (1 << state) & (TCPF(TCP_ESTABLISHED) | TCPF(TCP_CLOSE_WAIT) | TCPF(TCP_FIN_WAIT1) | TCPF(TCP_FIN_WAIT2) |
                         TCPF(TCP_SYN_RECV));
}

int tcp_close_state(sock* sk) {
  int next = new_state[sk->sk_state];
  tcp_set_state(sk, next & 0xF);
  return next & TCP_ACTION_FIN;
}

void tcp_stream_write_space(sock* sk) {
  if (sk->sndbuf - sk->wmem_queued < sk->wmem_queued / 2) return;
  if (sk->sk_socket) clear_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
  socket_wait* wq = sk->sk_wq;
  if (wq && waitqueue_active(&wq->wait)) wake_up_interruptible_poll(&wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
}

}  // namespace

// ---- Life of a sock ---------------------------------------------------------------

void tcp_set_state(sock* sk, int state) {
  int old = sk->sk_state;
  if (state == TCP_ESTABLISHED) {
    if (old != TCP_ESTABLISHED) tcp_statistics[TCP_MIB_CURRESTAB]++;
  } else {
    if (old == TCP_CLOSE_WAIT || old == TCP_ESTABLISHED) {
      tcp_statistics[TCP_MIB_CURRESTAB]--;
    }
    if (state == TCP_CLOSE) {
      if (old == TCP_CLOSE_WAIT || old == TCP_ESTABLISHED) tcp_inc_stats(TCP_MIB_ESTABRESETS);
      sk->sk_prot->unhash(sk);
      if (inet_csk(sk)->bind_bucket && !(sk->user_locks & SOCK_BINDPORT_LOCK)) inet_put_port(sk);
    }
  }
  // CLOSE_WAIT counts as established as far as CurrEstab goes.
  if (state == TCP_CLOSE_WAIT && old == TCP_ESTABLISHED) tcp_statistics[TCP_MIB_CURRESTAB]++;
  sk->sk_state = static_cast<u8>(state);
}

void tcp_done(sock* sk) {
  if (request_sock* req = tcp_sk(sk)->fastopen_req_sock) reqsk_fastopen_remove(sk, req, false);
  if (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV) tcp_inc_stats(TCP_MIB_ATTEMPTFAILS);
  tcp_set_state(sk, TCP_CLOSE);
  tcp_clear_xmit_timers(sk);
  sk->sk_shutdown = SHUTDOWN_MASK;
  if (!sock_flag(sk, SOCK_DEAD)) sk->state_change(sk);
  else inet_csk_destroy_sock(sk);
}

void tcp_sock_destruct(sock* sk) {
  inet_sock_destruct(sk);
  request_sock_queue* q = &inet_csk(sk)->icsk_accept_queue;
  kfree(q->fastopenq);
  q->fastopenq = nullptr;
}

void tcp_free_fastopen_req(tcp_sock* tp) {
  if (!tp->fastopen_request) return;
  kfree(tp->fastopen_request);
  tp->fastopen_request = nullptr;
}

void tcp_init_sock(sock* sk) {
  inet_connection_sock* icsk = inet_csk(sk);
  tcp_sock* tp = tcp_sk(sk);
  skb_queue_head_init(&tp->reorder_queue);
  skb_queue_head_init(&tp->reader_queue);
  tcp_init_xmit_timers(sk);
  icsk->icsk_rto = TCP_TIMEOUT_INIT;
  tp->rtt_deviation = TCP_TIMEOUT_INIT;
  tp->cwnd = TCP_INIT_CWND;
  tp->ssthresh = TCP_INFINITE_SSTHRESH;
  tp->cwnd_limit = ~0u;
  tp->current_mss = TCP_MSS_DEFAULT;
  tp->header_len = sizeof(tcphdr);
  tp->reorder_degree = static_cast<u8>(sysctl_tcp_reordering);
  tp->early_retrans_enabled = tcp_early_retrans_allowed();
  icsk->cong_ops = &tcp_init_congestion_ops;
  sk->sk_state = TCP_CLOSE;
  sk->sk_write_space = tcp_stream_write_space;
  sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
  // Without a record (none wanted, or no memory) the sock just does
  // without cookies.
  tp->cookie_record = sysctl_tcp_cookie_size > 0 ? tcp_cookie_values_alloc(0, sk->sk_allocation) : nullptr;
  sk->sndbuf = sysctl_tcp_wmem[1];
  sk->sk_rcvbuf = sysctl_tcp_rmem[1];
  atomic_inc(&tcp_sockets_allocated);
}

int tcp_v4_init_sock(sock* sk) {
  tcp_init_sock(sk);
  inet_csk(sk)->af_ops = &ipv4_specific;
  sk->sk_gso_type = static_cast<int>(SKB_GSO_TCPV4);  // what a route must segment to take our buffers whole
  return 0;
}

void tcp_v4_destroy_sock(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  tcp_clear_xmit_timers(sk);
  tcp_cleanup_congestion_control(sk);
  if (request_sock* req = tp->fastopen_req_sock) reqsk_fastopen_remove(sk, req, false);
  tcp_write_queue_purge(sk);
  __skb_queue_purge(&tp->reorder_queue);
  __skb_queue_purge(&tp->reader_queue);
  if (inet_csk(sk)->bind_bucket) inet_put_port(sk);
  // The queue's kept requests go now; the record itself with the sock.
  if (fastopen_queue* fq = inet_csk(sk)->icsk_accept_queue.fastopenq) fastopen_queue_prune(fq, true);
  tcp_cookie_values_put(tp->cookie_record);
  tp->cookie_record = nullptr;
  tcp_free_fastopen_req(tp);
  atomic_dec_return(&tcp_sockets_allocated);
}

void tcp_shutdown(sock* sk, int how) {
  if (!(how & SEND_SHUTDOWN)) return;
  if ((1 << sk->sk_state) & (TCPF(TCP_ESTABLISHED) | TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV) | TCPF(TCP_CLOSE_WAIT))) {
    if (tcp_close_state(sk)) tcp_send_fin(sk);
  }
}

bool tcp_check_oom(sock* sk, int shift) {
  int orphans = atomic_read(&tcp_orphan_count);
  if (orphans < 0) orphans = 0;
  bool too_many_orphans = (orphans << shift) > sysctl_tcp_max_orphans;
  bool out_of_memory = sk->wmem_queued > SOCK_MIN_SNDBUF && atomic_read(&tcp_memory_allocated) > sysctl_tcp_mem[2];
  if (too_many_orphans && net_ratelimit()) printk(KERN_INFO "TCP: too many orphaned sockets\n");
  if (out_of_memory && net_ratelimit()) printk(KERN_INFO "TCP: out of memory -- consider tuning tcp_mem\n");
  return too_many_orphans || out_of_memory;
}

void tcp_close(sock* sk, long timeout) {
  lock_sock(sk);
  sk->sk_shutdown = SHUTDOWN_MASK;
  if (sk->sk_state == TCP_LISTEN) {
    tcp_set_state(sk, TCP_CLOSE);
    inet_csk_listen_stop(sk);
    goto adjudge_to_death;
  }
  {
    // Unread data means the peer's data is lost: say so with a reset.
    u32 data_was_unread = 0;
    sk_buff* skb;
    while ((skb = __skb_dequeue(&sk->receive_queue)) != nullptr) {
      u32 len = TCP_SKB_CB(skb)->seq_end - TCP_SKB_CB(skb)->seq_start;
      if (TCP_SKB_CB(skb)->header_flags & TCPHDR_FIN) len--;
      data_was_unread += len;
      __kfree_skb(skb);
    }
    if (sk->sk_state == TCP_CLOSE) goto adjudge_to_death;
    if (tcp_sk(sk)->repair_mode) {
      // The connection lives on elsewhere: the peer is told nothing.
      sk->sk_prot->disconnect(sk, 0);
    } else if (data_was_unread) {
      tcp_set_state(sk, TCP_CLOSE);
      tcp_send_active_reset(sk, GFP_KERNEL);
      tcp_ext_inc(TCPEXT_ABORTONCLOSE);
    } else if (sock_flag(sk, SOCK_LINGER) && !sk->linger_time) {
      sk->sk_prot->disconnect(sk, 0);
      tcp_ext_inc(TCPEXT_ABORTONDATA);
    } else if (tcp_close_state(sk)) {
      tcp_send_fin(sk);
    }
  }
  if (timeout) {
    // Linger: wait while the FIN is unacknowledged.
    s32 t = static_cast<s32>(timeout);
    waitqueue_entry wait;
    init_waitqueue_entry(&wait, get_current());
    while (t && ((1 << sk->sk_state) & (TCPF(TCP_FIN_WAIT1) | TCPF(TCP_CLOSING) | TCPF(TCP_LAST_ACK))) &&
           !signal_pending(get_current())) {
      prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
      release_sock(sk);
      t = schedule_timeout(t);
      lock_sock(sk);
    }
    finish_wait(sk_sleep(sk), &wait);
  }
adjudge_to_death:
  {
    const int state_before = sk->sk_state;
    sock_hold(sk);
    sock_orphan(sk);
    release_sock(sk);
    local_bh_disable();
    spin_lock(&sk->sk_lock.slock);
    atomic_inc(&tcp_orphan_count);
    if (state_before != TCP_CLOSE && sk->sk_state == TCP_CLOSE) goto out;
    if (sk->sk_state == TCP_FIN_WAIT2) {
      tcp_sock* tp = tcp_sk(sk);
      if (tp->fin_wait2_timeout < 0) {
        tcp_set_state(sk, TCP_CLOSE);
        tcp_send_active_reset(sk, GFP_ATOMIC);
        tcp_ext_inc(TCPEXT_ABORTONLINGER);
      } else {
        int tmo = tp->fin_wait2_timeout ? tp->fin_wait2_timeout : sysctl_tcp_fin_timeout;
        tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
        goto out;
      }
    }
    if (sk->sk_state != TCP_CLOSE && tcp_check_oom(sk, 0)) {
      tcp_set_state(sk, TCP_CLOSE);
      tcp_send_active_reset(sk, GFP_ATOMIC);
      tcp_ext_inc(TCPEXT_ABORTONMEMORY);
    }
    if (sk->sk_state == TCP_CLOSE) inet_csk_destroy_sock(sk);
  out:
    spin_unlock(&sk->sk_lock.slock);
    local_bh_enable();
    sock_put(sk);
  }
}

int tcp_disconnect(sock* sk, int) {
  inet_connection_sock* icsk = inet_csk(sk);
  tcp_sock* tp = tcp_sk(sk);
  int old_state = sk->sk_state;
  if (old_state != TCP_CLOSE) tcp_set_state(sk, TCP_CLOSE);
  if (old_state == TCP_LISTEN) {
    inet_csk_listen_stop(sk);
  } else if (tp->repair_mode) {
    sk->sk_err = ECONNABORTED;
  } else if (tcp_need_reset(old_state) || (tp->send_next != tp->write_end_seq &&
                                            ((1 << old_state) & (TCPF(TCP_CLOSING) | TCPF(TCP_LAST_ACK))))) {
    // The peer still thinks the connection open, or waits for data of ours.
    tcp_send_active_reset(sk, in_softirq() ? GFP_ATOMIC : GFP_KERNEL);
    sk->sk_err = ECONNRESET;
  } else if (old_state == TCP_SYN_SENT) {
    sk->sk_err = ECONNRESET;
  }
  tcp_clear_xmit_timers(sk);
  __skb_queue_purge(&sk->receive_queue);
  tcp_write_queue_purge(sk);
  __skb_queue_purge(&tp->reorder_queue);
  inet_dport(sk) = 0;
  if (!(sk->user_locks & SOCK_BINDADDR_LOCK)) inet_sk(sk)->inet_saddr = inet_rcv_saddr(sk) = 0;
  sk->sk_shutdown = 0;
  sock_reset_flag(sk, SOCK_DONE);
  tp->write_end_seq += tp->max_peer_window + 2;
  if (!tp->write_end_seq) tp->write_end_seq = 1;
  icsk->icsk_backoff = 0;
  icsk->probes_out = 0;
  icsk->icsk_rto = TCP_TIMEOUT_INIT;
  // The next connection's start sets the real initial window.
  tp->cwnd = 2;
  tp->ssthresh = TCP_INFINITE_SSTHRESH;
  tp->cwnd_count = 0;
  // The next connection chooses its own window limit.
  tp->recv_window_limit = 0;
  tp->in_flight = 0;
  tcp_clear_retrans(tp);
  tp->send_window = 0;
  tp->smoothed_rtt = 0;
  tp->rtt_deviation = TCP_TIMEOUT_INIT;
  tp->urgent_data = 0;
  tp->send_urgent_mode = 0;
  icsk->ca_state = CA_OPEN;
  icsk->icsk_ack = icsk_ack_block{};
  u16 user_mss = tp->rx_opt.user_mss_limit;
  tp->rx_opt = tcp_options_received{};
  tp->rx_opt.user_mss_limit = user_mss;
  tp->header_len = sizeof(tcphdr);
  sk_dst_reset(sk);
  sk->sk_error_report(sk);
  return 0;
}

// ---- Receiving --------------------------------------------------------------------

namespace {

// Grows the receive buffer to size bytes (within tcp_rmem's maximum and
// unless the user set it); false when it stays as it is.
bool rcvbuf_grow(sock* sk, u64 size) {
  if (sk->user_locks & SOCK_RCVBUF_LOCK) return false;
  if (size > static_cast<u64>(sysctl_tcp_rmem[2])) size = static_cast<u64>(sysctl_tcp_rmem[2]);
  if (static_cast<int>(size) <= sk->sk_rcvbuf) return false;
  sk->sk_rcvbuf = static_cast<int>(size);
  return true;
}

// The buffer keeps room for what is queued and a few segments more, and
// the window opens with it at once: growth per round trip alone leaves a
// fast sender stalled behind a reader that lags for a moment.
void rcvbuf_grow_for_queued(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  const u32 queued = tp->recv_next - tp->read_seq;
  if (!rcvbuf_grow(sk, 4 * (static_cast<u64>(queued) + tp->current_mss * 4))) return;
  const u32 window = tcp_full_space(sk);
  if (window > tp->recv_window_limit) tp->recv_window_limit = window;
  if (window > tp->recv_window_threshold) tp->recv_window_threshold = window;
}

// Per receiver RTT: twice what the reader took in it, in segments' worth
// of memory, so that the sender is never held back by a window the reader
// would have emptied in time.
void rcv_space_per_rtt(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  const u32 now = static_cast<u32>(jiffies);
  if (tp->recv_space_time) {
    if (!tp->recv_rtt || static_cast<s32>(now - tp->recv_space_time) < static_cast<s32>(tp->recv_rtt >> 3)) return;
    u32 space = 2 * (tp->read_seq - tp->recv_space_seq);
    if (space < tp->recv_space) space = tp->recv_space;
    if (space != tp->recv_space) {
      tp->recv_space = space;
      if (sysctl_tcp_moderate_rcvbuf) {
        const u32 mss = tp->advertised_mss ? tp->advertised_mss : TCP_MSS_DEFAULT;
        const u32 segments = space / mss ? space / mss : 1;
        // The window limit follows what the reader takes per round trip.
        if (rcvbuf_grow(sk, static_cast<u64>(segments) * tcp_segment_memory(mss))) tp->recv_window_limit = space;
      }
    }
  }
  tp->recv_space_seq = tp->read_seq;
  tp->recv_space_time = now ? now : 1;
}

}  // namespace

int sysctl_tcp_moderate_rcvbuf = 1;

// After the reader took data: the buffer keeps room for what is queued
// and a few segments more at once, and follows the reading rate per RTT.
void tcp_rcv_space_adjust(sock* sk) {
  rcvbuf_grow_for_queued(sk);
  rcv_space_per_rtt(sk);
}

void tcp_rcv_rtt_update(tcp_sock* tp, u32 sample, bool window_based) {
  if (!sample) sample = 1;
  if (!tp->recv_rtt) {
    tp->recv_rtt = sample << 3;
  } else if (!window_based) {
    tp->recv_rtt = static_cast<u32>(static_cast<s32>(tp->recv_rtt) + static_cast<s32>(sample) -
                                    static_cast<s32>(tp->recv_rtt >> 3));
  } else if (sample << 3 < tp->recv_rtt) {
    tp->recv_rtt = sample << 3;
  }
}

void tcp_cleanup_rbuf(sock* sk, int copied) {
  tcp_sock* tp = tcp_sk(sk);
  inet_connection_sock* icsk = inet_csk(sk);
  if (sk_buff* head = skb_peek(&sk->receive_queue); head && !after(TCP_SKB_CB(head)->seq_end, tp->read_seq))
    WARN(1, "cleanup rbuf bug: copied %X seq %X rcvnxt %X\n", tp->read_seq, TCP_SKB_CB(head)->seq_end,
         tp->recv_next);
  const u8 flags = icsk->icsk_ack.ack_flags;
  bool time_to_ack = false;
  if (flags & ICSK_ACK_SCHED) {
    // A reader that emptied the queue of pushed data gets its ACK now,
    // unless the exchange is interactive and a reply may carry it.
    const bool pushed = (flags & ICSK_ACK_PUSHED2) || ((flags & ICSK_ACK_PUSHED) && !icsk->icsk_ack.interactive);
    if (icsk->icsk_ack.ack_blocked || tp->recv_next - tp->update_recv_seq > icsk->icsk_ack.recv_mss ||
        (copied > 0 && !sk_rmem_alloc_get(sk) && pushed))
      time_to_ack = true;
  }
  // A window that has grown a lot since it was advertised is announced.
  // The bound is the largest window this connection can advertise: without
  // window scaling an ACK that cannot move the right edge would only look
  // like a duplicate to the peer.
  if (copied > 0 && !time_to_ack && !(sk->sk_shutdown & RCV_SHUTDOWN)) {
    const u32 most = 65535u << tp->rx_opt.recv_wscale;
    const u32 limit = tp->recv_window_limit && tp->recv_window_limit < most ? tp->recv_window_limit : most;
    const u32 rcv_window_now = tcp_receive_window(tp);
    if (2 * rcv_window_now <= limit) {
      u32 new_window = __tcp_select_window(sk);
      if (new_window > most) new_window = most;
      if (new_window && new_window >= 2 * rcv_window_now) time_to_ack = true;
    }
  }
  if (time_to_ack && sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN) tcp_send_ack(sk);
}

namespace {

// Waits until a segment joins the receive queue (what is there may all be
// read or peeked), an error or the peer's FIN, or the time-out.
// Data copied straight to a waiting reader while the backlog ran, or
// segments held for it, end the wait as well.
void tcp_wait_data(sock* sk, s32* timeo) {
  tcp_sock* tp = tcp_sk(sk);
  sk_buff* last = skb_peek_tail(&sk->receive_queue);
  const int wanted = tp->reader_len;
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
  set_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
  release_sock(sk);
  if (skb_peek_tail(&sk->receive_queue) == last && !sk->sk_err && !(sk->sk_shutdown & RCV_SHUTDOWN) &&
      sk->sk_state != TCP_CLOSE && tp->reader_len == wanted && skb_queue_empty(&tp->reader_queue))
    *timeo = schedule_timeout(*timeo);
  lock_sock(sk);
  clear_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
  finish_wait(sk_sleep(sk), &wait);
}

int tcp_recv_urg(sock* sk, msghdr* m, int len, int flags) {
  tcp_sock* tp = tcp_sk(sk);
  if (sock_flag(sk, SOCK_URGINLINE) || !tp->urgent_data || (tp->urgent_data & TCP_URG_READ)) return -EINVAL;
  if (sk->sk_state == TCP_CLOSE && !sock_flag(sk, SOCK_DONE)) return -ENOTCONN;
  if (tp->urgent_data & TCP_URG_VALID) {
    u8 c = static_cast<u8>(tp->urgent_data);
    if (!(flags & MSG_PEEK)) tp->urgent_data |= TCP_URG_READ;
    m->msg_flags |= MSG_OOB;
    if (len > 0) {
      if (memcpy_toiovec(m->msg_iov, &c, 1)) return -EFAULT;
      return 1;
    }
    m->msg_flags |= MSG_TRUNC;
    return 0;
  }
  if (sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN)) return 0;
  return -EAGAIN;
}

}  // namespace

// The segments held for the reader run through TCP now: the bytes they
// put straight into its buffer.
int run_reader_queue(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  const int wanted = tp->reader_len;
  tcp_prequeue_process(sk);
  const int chunk = wanted - tp->reader_len;
  if (chunk > 0) tcp_ext_add(TCPEXT_DIRECTCOPYFROMPREQUEUE, static_cast<u32>(chunk));
  return chunk;
}

// Before a reader sleeps: unless it only peeks or low latency is asked
// for, it becomes the sock's waiting reader, so that the receive path
// holds its segments for it and in-order data goes straight into its
// buffer. True when segments already wait for it.
bool install_reader(sock* sk, msghdr* m, int wanted, int flags, task_struct** reader) {
  tcp_sock* tp = tcp_sk(sk);
  if (sysctl_tcp_low_latency || tp->reader_task != *reader) return false;
  if (!*reader && !(flags & MSG_PEEK)) {
    *reader = get_current();
    tp->reader_task = *reader;
    tp->reader_iov = m->msg_iov;
  }
  if (!*reader) return false;
  tp->reader_len = wanted;
  WARN_ON(tp->read_seq != tp->recv_next);
  return !skb_queue_empty(&tp->reader_queue);
}

// The reader leaves: what still waits for it runs through TCP, straight
// into its buffer only when it read something already (else an error or
// nothing is what it returns). Returns what it got that way.
int remove_reader(sock* sk, int copied, int wanted) {
  tcp_sock* tp = tcp_sk(sk);
  int chunk = 0;
  if (!skb_queue_empty(&tp->reader_queue)) {
    tp->reader_len = copied > 0 ? wanted : 0;
    chunk = run_reader_queue(sk);
  }
  tp->reader_task = nullptr;
  tp->reader_len = 0;
  return copied > 0 ? chunk : 0;
}

int tcp_recvmsg(kiocb*, sock* sk, msghdr* m, size_t len, int nonblock, int flags, int*) {
  tcp_sock* tp = tcp_sk(sk);
  int copied = 0, err = 0;
  task_struct* reader = nullptr;  // this call, once it is the sock's waiting reader
  lock_sock(sk);
  if (sk->sk_state == TCP_LISTEN) {
    release_sock(sk);
    return -ENOTCONN;
  }
  if (flags & MSG_OOB) {
    err = tcp_recv_urg(sk, m, static_cast<int>(len), flags);
    release_sock(sk);
    return err;
  }
  if (tp->repair_mode && !((flags & MSG_PEEK) && tp->repair_queue_id == TCP_RECV_QUEUE)) {
    // A sock under repair is only looked at: its queues stay as they are.
    if (!(flags & MSG_PEEK)) err = -EPERM;
    else if (tp->repair_queue_id == TCP_SEND_QUEUE) err = tcp_peek_sndq(sk, m, len);
    else err = -EINVAL;
    release_sock(sk);
    return err;
  }
  s32 timeo = sock_rcvtimeo(sk, nonblock);
  u32 peek_seq = tp->read_seq;
  u32* seq = (flags & MSG_PEEK) ? &peek_seq : &tp->read_seq;
  int target = (flags & MSG_WAITALL) ? static_cast<int>(len) : (sk->rcvlowat < static_cast<int>(len) ? sk->rcvlowat : static_cast<int>(len));
  if (target < 1) target = 1;
  while (static_cast<size_t>(copied) < len) {
    // Segments read to their end (an urgent byte skipped last) go.
    sk_buff* head;
    while (!(flags & MSG_PEEK) && (head = skb_peek(&sk->receive_queue)) != nullptr &&
           !before(tp->read_seq, TCP_SKB_CB(head)->seq_start + head->len)) {
      __skb_unlink(head, &sk->receive_queue);
      __kfree_skb(head);
    }
    // Stop at the urgent mark once something was read.
    if (copied && tp->urgent_data && tp->recv_urgent_seq == *seq) break;
    sk_buff* skb;
    bool found = false;
    u32 offset = 0;
    skb_queue_walk(&sk->receive_queue, skb) {
      tcp_segment_cb* cb = TCP_SKB_CB(skb);
      offset = *seq - cb->seq_start;
      if (offset < skb->len) {
        found = true;
        break;
      }
    }
    if (found) {
      u32 used = skb->len - offset;
      if (used > len - static_cast<u32>(copied)) used = static_cast<u32>(len - static_cast<u32>(copied));
      if (tp->urgent_data) {
        u32 urg_offset = tp->recv_urgent_seq - *seq;
        if (urg_offset < used) {
          if (!urg_offset) {
            if (!sock_flag(sk, SOCK_URGINLINE)) {
              // The urgent byte is not part of the stream.
              ++*seq;
              continue;
            }
          } else {
            used = urg_offset;
          }
        }
      }
      if (memcpy_toiovec(m->msg_iov, skb->data + offset, static_cast<int>(used))) {
        if (!copied) copied = -EFAULT;
        break;
      }
      *seq += used;
      copied += static_cast<int>(used);
      if (tp->urgent_data && after(tp->read_seq, tp->recv_urgent_seq)) tp->urgent_data = 0;
      if (!(flags & MSG_PEEK) && used + offset >= skb->len) {
        __skb_unlink(skb, &sk->receive_queue);
        __kfree_skb(skb);
      }
      continue;
    }
    if (copied >= target) break;
    if (copied) {
      if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) || !timeo ||
          signal_pending(get_current()))
        break;
    } else {
      if (sock_flag(sk, SOCK_DONE)) break;
      if (sk->sk_err) {
        copied = sock_error(sk);
        break;
      }
      if (sk->sk_shutdown & RCV_SHUTDOWN) break;
      if (sk->sk_state == TCP_CLOSE) {
        copied = -ENOTCONN;
        break;
      }
      if (!timeo) {
        copied = -EAGAIN;
        break;
      }
      if (signal_pending(get_current())) {
        copied = sock_intr_errno(timeo);
        break;
      }
    }
    tcp_cleanup_rbuf(sk, copied);
    bool held = install_reader(sk, m, static_cast<int>(len) - copied, flags, &reader);
    if (!held) {
      const int wanted = tp->reader_len;
      tcp_wait_data(sk, &timeo);
      if (reader) {
        if (const int chunk = wanted - tp->reader_len; chunk > 0) {
          tcp_ext_add(TCPEXT_DIRECTCOPYFROMBACKLOG, static_cast<u32>(chunk));
          copied += chunk;
        }
        held = tp->recv_next == tp->read_seq && !skb_queue_empty(&tp->reader_queue);
      }
    }
    if (held) copied += run_reader_queue(sk);
    if ((flags & MSG_PEEK) && peek_seq != tp->read_seq) peek_seq = tp->read_seq;
  }
  if (reader) copied += remove_reader(sk, copied, static_cast<int>(len) - copied);
  if (copied > 0 && !(flags & MSG_PEEK)) tcp_rcv_space_adjust(sk);
  tcp_cleanup_rbuf(sk, copied);
  release_sock(sk);
  (void)err;
  return copied;
}

// ---- Poll and ioctls -------------------------------------------------------------

u32 tcp_poll(file* f, socket* sock, poll_table* wait) {
  struct sock* sk = sock->sk;
  tcp_sock* tp = tcp_sk(sk);
  poll_wait(f, sk_sleep(sk), wait);
  if (sk->sk_state == TCP_LISTEN) {
    return inet_csk(sk)->icsk_accept_queue.accept_head ? POLLIN | POLLRDNORM : 0;
  }
  u32 mask = 0;
  if (sk->sk_shutdown == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE) mask |= POLLHUP;
  if (sk->sk_shutdown & RCV_SHUTDOWN) mask |= POLLIN | POLLRDNORM | POLLRDHUP;
  if ((1 << sk->sk_state) & ~(TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV)) ||
      (sk->sk_state == TCP_SYN_RECV && tp->fastopen_req_sock)) {
    int target = sk->rcvlowat > 0 ? sk->rcvlowat : 1;
    u32 avail = tp->recv_next - tp->read_seq;
    if (tp->urgent_data && !sock_flag(sk, SOCK_URGINLINE) && !before(tp->recv_urgent_seq, tp->read_seq) &&
        before(tp->recv_urgent_seq, tp->recv_next) && avail)
      avail--;  // the urgent byte is not readable in line
    if (avail >= static_cast<u32>(target)) mask |= POLLIN | POLLRDNORM;
    if (!(sk->sk_shutdown & SEND_SHUTDOWN)) {
      if (sk->sndbuf - sk->wmem_queued >= sk->wmem_queued / 2) {
        mask |= POLLOUT | POLLWRNORM;
      } else {
        set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
        set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
      }
    } else {
      mask |= POLLOUT | POLLWRNORM;
    }
    if (tp->urgent_data & TCP_URG_VALID) mask |= POLLPRI;
  }
  if (sk->sk_err) mask |= POLLERR;
  return mask;
}

int tcp_ioctl(sock* sk, int cmd, u32 arg) {
  tcp_sock* tp = tcp_sk(sk);
  int answ;
  switch (static_cast<u32>(cmd)) {
    case SIOCINQ:
      if (sk->sk_state == TCP_LISTEN) return -EINVAL;
      lock_sock(sk);
      if ((1 << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV))) {
        answ = 0;
      } else {
        answ = static_cast<int>(tp->recv_next - tp->read_seq);
        if (answ && sock_flag(sk, SOCK_DONE)) answ--;  // the FIN
        if (tp->urgent_data && !sock_flag(sk, SOCK_URGINLINE) && !before(tp->recv_urgent_seq, tp->read_seq) &&
            before(tp->recv_urgent_seq, tp->read_seq + static_cast<u32>(answ)))
          answ--;
      }
      release_sock(sk);
      break;
    case SIOCATMARK:
      answ = tp->urgent_data && tp->recv_urgent_seq == tp->read_seq;
      break;
    case SIOCOUTQ:
      if (sk->sk_state == TCP_LISTEN) return -EINVAL;
      answ = (1 << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV)) ? 0
                                                                            : static_cast<int>(tp->write_end_seq - tp->send_unacked);
      break;
    case SIOCOUTQNSEND:
      if (sk->sk_state == TCP_LISTEN) return -EINVAL;
      answ = (1 << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV)) ? 0
                                                                            : static_cast<int>(tp->write_end_seq - tp->send_next);
      break;
    default:
      return -ENOIOCTLCMD;
  }
  return put_user(static_cast<s32>(answ), arg) ? -EFAULT : 0;
}

}  // namespace zelvo

// ---- Options --------------------------------------------------------------------

namespace zelvo {

namespace {

inline constexpr u8 TCPI_OPT_TIMESTAMPS = 1, TCPI_OPT_SACK = 2, TCPI_OPT_WSCALE = 4;

}  // namespace

void tcp_get_info(const sock* sk, tcp_info* info) {
  const tcp_sock* tp = tcp_sk(sk);
  const inet_connection_sock* icsk = inet_csk(sk);
  u32 now = jiffies;
  *info = tcp_info{};
  info->tcpi_state = sk->sk_state;
  info->tcpi_ca_state = icsk->ca_state;
  info->tcpi_retransmits = icsk->icsk_retransmits;
  info->tcpi_probes = icsk->probes_out;
  info->tcpi_backoff = icsk->icsk_backoff;
  if (tp->rx_opt.ts_enabled) info->tcpi_options |= TCPI_OPT_TIMESTAMPS;
  if (tp->rx_opt.sack_mode) info->tcpi_options |= TCPI_OPT_SACK;
  if (tp->rx_opt.wscale_enabled) {
    info->tcpi_options |= TCPI_OPT_WSCALE;
    info->tcpi_snd_rcv_wscale = static_cast<u8>(tp->rx_opt.send_wscale | tp->rx_opt.recv_wscale << 4);
  }
  info->tcpi_rto = icsk->icsk_rto * 1000;
  info->tcpi_ato = icsk->icsk_ack.ack_timeout * 1000;
  info->tcpi_snd_mss = tp->current_mss;
  info->tcpi_rcv_mss = icsk->icsk_ack.recv_mss;
  if (sk->sk_state == TCP_LISTEN) {
    info->tcpi_unacked = sk->ack_backlog;
    info->tcpi_sacked = sk->max_ack_backlog;
  } else {
    info->tcpi_unacked = tp->in_flight;
    info->tcpi_sacked = tp->sacked_count;
  }
  info->tcpi_lost = tp->lost_count;
  info->tcpi_retrans = tp->retrans_in_flight;
  info->tcpi_last_data_sent = now - tp->last_send_time;
  info->tcpi_last_data_recv = now - tp->last_data_recv;
  info->tcpi_last_ack_recv = now - tp->last_ack_time;
  info->tcpi_pmtu = tp->current_mss + 40;
  info->tcpi_rcv_ssthresh = tp->recv_window_threshold;
  info->tcpi_rtt = (tp->smoothed_rtt >> 3) * 1000;
  info->tcpi_rttvar = (tp->rtt_deviation >> 2) * 1000;
  info->tcpi_snd_ssthresh = tp->ssthresh;
  info->tcpi_snd_cwnd = tp->cwnd;
  info->tcpi_advmss = tp->advertised_mss;
  info->tcpi_reordering = tp->reorder_degree;
  info->tcpi_rcv_space = tp->recv_space;
  info->tcpi_rcv_rtt = (tp->recv_rtt >> 3) * 1000;
  info->tcpi_total_retrans = tp->total_retrans;
}

int tcp_setsockopt(sock* sk, int level, int optname, u32 optval, u32 optlen) {
  if (level != SOL_TCP) return ip_setsockopt(sk, level, optname, optval, optlen);
  tcp_sock* tp = tcp_sk(sk);
  inet_connection_sock* icsk = inet_csk(sk);
  if (optname == TCP_CONGESTION) {
    char name[16] = {};
    if (optlen < 1) return -EINVAL;
    u32 n = optlen < sizeof name - 1 ? optlen : static_cast<u32>(sizeof name - 1);
    if (copy_from_user(name, optval, n)) return -EFAULT;
    lock_sock(sk);
    int err = tcp_set_congestion_control(sk, name);
    release_sock(sk);
    return err;
  }
  if (optname == TCP_COOKIE_TRANSACTIONS) return tcp_cookie_setsockopt(sk, optval, optlen);
  if (optlen < sizeof(int)) return -EINVAL;
  s32 val;
  if (get_user(val, optval)) return -EFAULT;
  int err = 0;
  lock_sock(sk);
  switch (optname) {
    case TCP_REPAIR:
    case TCP_REPAIR_QUEUE:
    case TCP_QUEUE_SEQ:
    case TCP_REPAIR_OPTIONS:
    case TCP_TIMESTAMP:
      err = tcp_repair_setsockopt(sk, optname, val, optval, optlen);
      break;
    case TCP_MAXSEG:
      if (val < 0 || val > 65495 || (val && val < static_cast<s32>(TCP_MIN_MSS))) err = -EINVAL;
      else tp->rx_opt.user_mss_limit = static_cast<u16>(val);
      break;
    case TCP_NODELAY:
      if (val) {
        tp->nagle_mode |= TCP_NAGLE_OFF | TCP_NAGLE_PUSH;
        tcp_push(sk, tp->nagle_mode);
        tp->nagle_mode &= ~TCP_NAGLE_PUSH;
      } else {
        tp->nagle_mode &= ~TCP_NAGLE_OFF;
      }
      break;
    case TCP_CORK:
      if (val) {
        tp->nagle_mode |= TCP_NAGLE_CORK;
      } else {
        tp->nagle_mode &= ~TCP_NAGLE_CORK;
        if (tp->nagle_mode & TCP_NAGLE_OFF) tp->nagle_mode |= TCP_NAGLE_PUSH;
        tcp_push(sk, tp->nagle_mode | TCP_NAGLE_PUSH);
        tp->nagle_mode &= ~TCP_NAGLE_PUSH;
      }
      break;
    case TCP_KEEPIDLE:
      if (val < 1 || val > 32767) {
        err = -EINVAL;
      } else {
        tp->keepalive_idle = static_cast<u32>(val) * HZ;
        if (sock_flag(sk, SOCK_KEEPOPEN) && !((1 << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN)))) {
          u32 elapsed = jiffies - tp->last_data_recv;
          tcp_reset_keepalive_timer(sk, tp->keepalive_idle > elapsed ? tp->keepalive_idle - elapsed : 0);
        }
      }
      break;
    case TCP_KEEPINTVL:
      if (val < 1 || val > 32767) err = -EINVAL;
      else tp->keepalive_interval = static_cast<u32>(val) * HZ;
      break;
    case TCP_KEEPCNT:
      if (val < 1 || val > 127) err = -EINVAL;
      else tp->keepalive_probe_limit = static_cast<u8>(val);
      break;
    case TCP_SYNCNT:
      if (val < 1 || val > 127) err = -EINVAL;
      else icsk->icsk_syn_retries = static_cast<u8>(val);
      break;
    case TCP_LINGER2:
      if (val < 0) tp->fin_wait2_timeout = -1;
      else if (static_cast<u32>(val) > TCP_FIN_TIMEOUT / HZ) tp->fin_wait2_timeout = 0;
      else tp->fin_wait2_timeout = val * static_cast<s32>(HZ);
      break;
    case TCP_WINDOW_CLAMP:
      if (!val) {
        if (sk->sk_state != TCP_CLOSE) err = -EINVAL;
        else tp->recv_window_limit = 0;
      } else {
        tp->recv_window_limit = static_cast<u32>(val) < TCP_MIN_WINDOW_CLAMP ? TCP_MIN_WINDOW_CLAMP : static_cast<u32>(val);
      }
      break;
    case TCP_QUICKACK:
      if (!val) {
        icsk->icsk_ack.interactive = 1;
      } else {
        icsk->icsk_ack.interactive = 0;
        if ((1 << sk->sk_state) & (TCPF(TCP_ESTABLISHED) | TCPF(TCP_CLOSE_WAIT)) && (icsk->icsk_ack.ack_flags & ICSK_ACK_SCHED))
          tcp_send_ack(sk);
      }
      break;
    case TCP_THIN_LINEAR_TIMEOUTS:
      if (val < 0 || val > 1) err = -EINVAL;
      else tp->thin_linear_timeouts = val;
      break;
    case TCP_THIN_DUPACK:
      if (val < 0 || val > 1) {
        err = -EINVAL;
      } else {
        tp->thin_first_dupack = val;
        if (val) tp->early_retrans_enabled = 0;
      }
      break;
    case TCP_USER_TIMEOUT:
      if (val < 0) err = -EINVAL;
      else tp->user_timeout = static_cast<u32>(val);
      break;
    case TCP_FASTOPEN:
      // The limit of a listener's Fast Open queue, made on first use.
      if (val < 0 || !((1 << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN)))) {
        err = -EINVAL;
      } else {
        request_sock_queue* q = &icsk->icsk_accept_queue;
        if (!q->fastopenq) {
          q->fastopenq = static_cast<fastopen_queue*>(kzalloc(sizeof(fastopen_queue), sk->sk_allocation));
          if (q->fastopenq) sk->sk_destruct = tcp_sock_destruct;
        }
        if (!q->fastopenq) err = -ENOMEM;
        else q->fastopenq->max_qlen = val;
      }
      break;
    case TCP_DEFER_ACCEPT:
      icsk->icsk_accept_queue.rskq_defer_accept = secs_to_retrans(val, DEFER_FIRST_SECS, DEFER_MAX_SECS);
      break;
    default:
      err = -ENOPROTOOPT;
  }
  release_sock(sk);
  return err;
}

int tcp_getsockopt(sock* sk, int level, int optname, u32 optval, u32 optlen) {
  if (level != SOL_TCP) return ip_getsockopt(sk, level, optname, optval, optlen);
  tcp_sock* tp = tcp_sk(sk);
  inet_connection_sock* icsk = inet_csk(sk);
  s32 len;
  if (get_user(len, optlen)) return -EFAULT;
  if (len < 0) return -EINVAL;
  if (optname == TCP_INFO) {
    tcp_info info;
    tcp_get_info(sk, &info);
    if (static_cast<u32>(len) > sizeof info) len = sizeof info;
    if (put_user(len, optlen) || copy_to_user(optval, &info, static_cast<u32>(len))) return -EFAULT;
    return 0;
  }
  if (optname == TCP_CONGESTION) {
    // Copied through the stack: the record itself is static data, which
    // user copies do not take from.
    char name[16];
    memcpy(name, icsk->cong_ops->name, sizeof name);
    if (len > 16) len = 16;
    if (put_user(len, optlen) || copy_to_user(optval, name, static_cast<u32>(len))) return -EFAULT;
    return 0;
  }
  if (optname == TCP_COOKIE_TRANSACTIONS) return tcp_cookie_getsockopt(sk, optval, optlen, static_cast<u32>(len));
  if (static_cast<u32>(len) > sizeof(int)) len = sizeof(int);
  s32 val;
  switch (optname) {
    case TCP_REPAIR:
    case TCP_REPAIR_QUEUE:
    case TCP_QUEUE_SEQ:
    case TCP_TIMESTAMP:
      if (int err = tcp_repair_getsockopt(sk, optname, &val)) return err;
      break;
    case TCP_MAXSEG:
      if (tp->repair_mode) {
        val = tp->rx_opt.peer_mss_limit;
        break;
      }
      val = static_cast<s32>(tp->current_mss);
      if (!val || (1 << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN))) val = tp->rx_opt.user_mss_limit;
      if (!val) val = TCP_MSS_DEFAULT;
      break;
    case TCP_NODELAY: val = (tp->nagle_mode & TCP_NAGLE_OFF) ? 1 : 0; break;
    case TCP_CORK: val = (tp->nagle_mode & TCP_NAGLE_CORK) ? 1 : 0; break;
    case TCP_KEEPIDLE: val = static_cast<s32>(keepalive_time_when(tp) / HZ); break;
    case TCP_KEEPINTVL: val = static_cast<s32>(keepalive_intvl_when(tp) / HZ); break;
    case TCP_KEEPCNT: val = keepalive_probes(tp); break;
    case TCP_SYNCNT: val = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_syn_retries; break;
    case TCP_LINGER2:
      val = tp->fin_wait2_timeout;
      if (val >= 0) val = (val ? val : sysctl_tcp_fin_timeout) / static_cast<s32>(HZ);
      break;
    case TCP_DEFER_ACCEPT:
      val = retrans_to_secs(icsk->icsk_accept_queue.rskq_defer_accept, DEFER_FIRST_SECS, DEFER_MAX_SECS);
      break;
    case TCP_WINDOW_CLAMP: val = static_cast<s32>(tp->recv_window_limit); break;
    case TCP_QUICKACK: val = !icsk->icsk_ack.interactive; break;
    case TCP_THIN_LINEAR_TIMEOUTS: val = tp->thin_linear_timeouts; break;
    case TCP_THIN_DUPACK: val = tp->thin_first_dupack; break;
    case TCP_USER_TIMEOUT: val = static_cast<s32>(tp->user_timeout); break;
    default: return -ENOPROTOOPT;
  }
  if (put_user(len, optlen) || copy_to_user(optval, &val, static_cast<u32>(len))) return -EFAULT;
  return 0;
}

}  // namespace zelvo
