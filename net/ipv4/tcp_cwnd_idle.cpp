// The congestion window of a sender that goes quiet: after an idle time
// longer than the RTO the window it grew no longer says anything about the
// path, so it restarts from the route's initial window; a window the
// application left unused for an RTO is pulled halfway back to what it
// used.
#include <asm/bitops.h>
#include <zelvo/jiffies.h>
#include <zelvo/net/dst.h>
#include <zelvo/net/tcp.h>
#include <zelvo/socket.h>

namespace zelvo {

namespace {

constexpr int RTAX_INITCWND = 11;

bool in_reduction(const sock* sk) {
  u8 st = inet_csk(sk)->ca_state;
  return st == CA_CWR || st == CA_RECOVERY;
}

// Restarts cwnd after idle jiffies: halved once per RTO of idleness, never
// below the restart window.
void cwnd_restart(sock* sk, u32 idle) {
  tcp_sock* tp = tcp_sk(sk);
  u32 restart = tcp_init_cwnd(tp, sk->sk_dst_cache);
  tcp_ca_event(sk, CA_EVENT_CWND_RESTART);
  if (!in_reduction(sk)) tp->ssthresh = tcp_current_ssthresh(sk);
  if (restart > tp->cwnd) restart = tp->cwnd;
  u32 rto = inet_csk(sk)->icsk_rto;
  s32 left = static_cast<s32>(idle - rto);
  u32 cwnd = tp->cwnd;
  while (left > 0 && cwnd > restart) {
    cwnd >>= 1;
    left -= static_cast<s32>(rto);
  }
  tp->cwnd = cwnd > restart ? cwnd : restart;
  tp->cwnd_stamp = jiffies;
  tp->cwnd_used = 0;
}

}  // namespace

u32 tcp_init_cwnd(const tcp_sock* tp, const dst_entry* dst) {
  u32 cwnd = dst ? dst_metrics_ptr(dst)[RTAX_INITCWND - 1] : 0;
  if (!cwnd) cwnd = TCP_INIT_CWND;
  return cwnd < tp->cwnd_limit ? cwnd : tp->cwnd_limit;
}

void tcp_cwnd_restart_if_idle(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  if (!sysctl_tcp_slow_start_after_idle || tp->in_flight) return;
  u32 idle = static_cast<u32>(jiffies) - tp->last_send_time;
  if (static_cast<s32>(idle) > static_cast<s32>(inet_csk(sk)->icsk_rto)) cwnd_restart(sk, idle);
}

void tcp_cwnd_application_limited(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  if (inet_csk(sk)->ca_state == CA_OPEN && sk->sk_socket &&
      !test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)) {
    u32 init = tcp_init_cwnd(tp, sk->sk_dst_cache);
    u32 used = tp->cwnd_used > init ? tp->cwnd_used : init;
    if (used < tp->cwnd) {
      tp->ssthresh = tcp_current_ssthresh(sk);
      tp->cwnd = (tp->cwnd + used) >> 1;
    }
    tp->cwnd_used = 0;
  }
  tp->cwnd_stamp = jiffies;
}

void tcp_cwnd_validate(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  if (tp->in_flight >= tp->cwnd) {
    tp->cwnd_used = 0;
    tp->cwnd_stamp = jiffies;
    return;
  }
  if (tp->in_flight > tp->cwnd_used) tp->cwnd_used = tp->in_flight;
  if (sysctl_tcp_slow_start_after_idle &&
      static_cast<s32>(static_cast<u32>(jiffies) - tp->cwnd_stamp) >= static_cast<s32>(inet_csk(sk)->icsk_rto))
    tcp_cwnd_application_limited(sk);
}

}  // namespace zelvo
