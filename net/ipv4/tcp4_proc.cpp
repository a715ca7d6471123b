// The lines of /proc/net/tcp for IPv4: a full sock, a pending request and
// a time-wait sock, each padded to the same width for tools that read the
// file by columns; and the file's registration in every namespace.
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_request_sock.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>

namespace zelvo {

namespace {

constexpr int TMPSZ = 150;

// Clock ticks (100 a second) until a time; a time already past is 0.
unsigned long ticks(s32 j) { return j <= 0 ? 0UL : static_cast<unsigned long>(static_cast<u32>(j) / (HZ / USER_HZ)); }
unsigned long ticks_until(u32 when) { return ticks(static_cast<s32>(when - jiffies)); }

void pad_line(seq_file* seq, int len) { seq_printf(seq, "%*s\n", TMPSZ - 1 - len, ""); }

struct sock_timer {
  int code;  // 1 retransmit, 4 zero-window probe, 2 keepalive, SYN-ACK or FIN-WAIT-2, else 0
  unsigned long ticks;
};

sock_timer pending_timer(sock* sk) {
  inet_connection_sock* icsk = inet_csk(sk);
  if (icsk->icsk_pending == ICSK_TIME_RETRANS) return {1, ticks_until(icsk->timer_expiry)};
  if (icsk->icsk_pending == ICSK_TIME_PROBE0) return {4, ticks_until(icsk->timer_expiry)};
  if (timer_pending(&sk->sk_timer)) return {2, ticks_until(sk->sk_timer.expires)};
  return {0, 0};
}

// A listener's accept queue, or the bytes received and not yet read.
int rx_queue_of(sock* sk) {
  if (sk->sk_state == TCP_LISTEN) return sk->ack_backlog;
  const tcp_sock* tp = tcp_sk(sk);
  int unread = static_cast<int>(tp->recv_next - tp->read_seq);
  return unread < 0 ? 0 : unread;
}

// A listener's Fast Open queue limit; for a connection its slow-start
// threshold, -1 while it is still in the initial slow start.
int last_column_of(sock* sk) {
  if (sk->sk_state == TCP_LISTEN) {
    fastopen_queue* fq = inet_csk(sk)->icsk_accept_queue.fastopenq;
    return fq ? fq->max_qlen : 0;
  }
  const tcp_sock* tp = tcp_sk(sk);
  return tp->ssthresh >= TCP_INFINITE_SSTHRESH ? -1 : static_cast<int>(tp->ssthresh);
}

void get_tcp4_sock(seq_file* seq, sock* sk, int i) {
  const tcp_sock* tp = tcp_sk(sk);
  const inet_connection_sock* icsk = inet_csk(sk);
  sock_timer timer = pending_timer(sk);
  int len = 0;
  seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %pK %lu %lu %u %u %d%n", i,
             inet_rcv_saddr(sk), be16_to_cpu(inet_sk(sk)->inet_sport), inet_daddr(sk), be16_to_cpu(inet_dport(sk)),
             sk->sk_state, tp->write_end_seq - tp->send_unacked, rx_queue_of(sk), timer.code, timer.ticks,
             icsk->icsk_retransmits, static_cast<int>(from_kuid_munged(nullptr, sock_i_uid(sk))), icsk->probes_out,
             sock_i_ino(sk), atomic_read(&sk->sk_refcnt), static_cast<void*>(sk),
             ticks(static_cast<s32>(icsk->icsk_rto)), ticks(static_cast<s32>(icsk->icsk_ack.ack_timeout)),
             (icsk->icsk_ack.quick_acks << 1) | icsk->icsk_ack.interactive, tp->cwnd, last_column_of(sk), &len);
  pad_line(seq, len);
}

void get_openreq4(seq_file* seq, const tcp_proc_iter* st, request_sock* req, int i) {
  sock* listener = st->syn_wait_sk;
  int len = 0;
  seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %u %d %pK%n", i, req->local_addr,
             be16_to_cpu(inet_sk(listener)->inet_sport), req->remote_addr, be16_to_cpu(req->remote_port), TCP_SYN_RECV, 0, 0,
             1, ticks_until(req->expires), req->timeout_count, static_cast<int>(from_kuid_munged(nullptr, st->uid)), 0,
             0u, atomic_read(&listener->sk_refcnt), static_cast<void*>(req), &len);
  pad_line(seq, len);
}

void get_timewait4_sock(seq_file* seq, tw_sock* tw, int i) {
  int len = 0;
  seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK%n", i, tw->skc_rcv_saddr,
             tw->skc_num, tw->skc_daddr, be16_to_cpu(tw->skc_dport), tw->tw_substate, 0, 0, 3, ticks_until(tw->tw_ttd),
             0, 0, 0, 0, atomic_read(&tw->tw_refcnt), static_cast<void*>(tw), &len);
  pad_line(seq, len);
}

int tcp4_seq_show(seq_file* seq, void* v) {
  if (v == SEQ_START_TOKEN) {
    seq_printf(seq, "%-*s\n", TMPSZ - 1,
               "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode");
    return 0;
  }
  const tcp_proc_iter* st = static_cast<tcp_proc_iter*>(seq->priv);
  switch (st->state) {
    case TCP_SEQ_STATE_LISTENING:
    case TCP_SEQ_STATE_ESTABLISHED:
      get_tcp4_sock(seq, static_cast<sock*>(v), st->num);
      break;
    case TCP_SEQ_STATE_OPENREQ:
      get_openreq4(seq, st, static_cast<request_sock*>(v), st->num);
      break;
    case TCP_SEQ_STATE_TIME_WAIT:
      get_timewait4_sock(seq, static_cast<tw_sock*>(v), st->num);
      break;
  }
  return 0;
}

const file_operations tcp_afinfo_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = tcp_seq_open, .release = seq_release_net};

tcp_seq_afinfo tcp4_seq_afinfo = {
    .name = "tcp",
    .family = AF_INET,
    .seq_fops = &tcp_afinfo_seq_fops,
    .seq_ops = {.start = nullptr, .stop = nullptr, .next = nullptr, .show = tcp4_seq_show},
};

int tcp4_proc_init_net(net* n) {
  if (!n->proc_net) return 0;
  return tcp_proc_register(n, &tcp4_seq_afinfo);
}

void tcp4_proc_exit_net(net* n) {
  if (n->proc_net) tcp_proc_unregister(n, &tcp4_seq_afinfo);
}

pernet_operations tcp4_net_ops = {.init = tcp4_proc_init_net, .exit = tcp4_proc_exit_net};

}  // namespace

int tcp4_proc_init() { return register_pernet_subsys(&tcp4_net_ops); }

void tcp4_proc_exit() { unregister_pernet_subsys(&tcp4_net_ops); }

}  // namespace zelvo
