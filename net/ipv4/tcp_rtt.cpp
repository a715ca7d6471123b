// The round-trip-time estimator behind the retransmission time-out: a
// smoothed RTT and a mean deviation, whose per-round maximum feeds the
// variance term, so that one quiet round does not shrink the time-out
// below what the previous round needed.
#include <zelvo/jiffies.h>
#include <zelvo/net/dst.h>
#include <zelvo/net/tcp.h>

namespace zelvo {

namespace {

// The route's slot of the lock word and of the minimum RTO (ms).
constexpr int ROUTE_METRIC_LOCK = 1;
constexpr int ROUTE_METRIC_RTO_MIN = 13;

// The route's minimum RTO when the route locks it, else the default.
u32 rto_floor(const sock* sk) {
  const dst_entry* dst = sk->sk_dst_cache;
  if (!dst) return TCP_RTO_MIN;
  const u32* metrics = dst_metrics_ptr(dst);
  if (!(metrics[ROUTE_METRIC_LOCK - 1] & (1u << ROUTE_METRIC_RTO_MIN))) return TCP_RTO_MIN;
  return msecs_to_jiffies(metrics[ROUTE_METRIC_RTO_MIN - 1]);
}

void first_sample(tcp_sock* tp, u32 m, u32 floor) {
  tp->smoothed_rtt = m << 3;
  tp->rtt_deviation = m << 1;
  tp->rtt_deviation_max = tp->rtt_variance = tp->rtt_deviation > floor ? tp->rtt_deviation : floor;
  tp->rtt_period_seq = tp->send_next;
}

// The deviation moves by a quarter of the change; a sample below the mean
// moves it eight times less, so that a sudden fast sample does not raise
// the time-out.
void next_sample(tcp_sock* tp, u32 m, u32 floor) {
  s32 err = static_cast<s32>(m) - static_cast<s32>(tp->smoothed_rtt >> 3);
  tp->smoothed_rtt = static_cast<u32>(static_cast<s32>(tp->smoothed_rtt) + err);
  const s32 quarter = static_cast<s32>(tp->rtt_deviation >> 2);
  if (err < 0) {
    err = -err - quarter;
    if (err > 0) err >>= 3;
  } else {
    err -= quarter;
  }
  tp->rtt_deviation = static_cast<u32>(static_cast<s32>(tp->rtt_deviation) + err);
  if (tp->rtt_deviation > tp->rtt_deviation_max) {
    tp->rtt_deviation_max = tp->rtt_deviation;
    if (tp->rtt_deviation_max > tp->rtt_variance) tp->rtt_variance = tp->rtt_deviation_max;
  }
  // Once per round trip the variance decays toward the round's largest
  // deviation.
  if (after(tp->send_unacked, tp->rtt_period_seq)) {
    if (tp->rtt_deviation_max < tp->rtt_variance)
      tp->rtt_variance -= (tp->rtt_variance - tp->rtt_deviation_max) >> 2;
    tp->rtt_period_seq = tp->send_next;
    tp->rtt_deviation_max = floor;
  }
}

}  // namespace

void tcp_set_rto(sock* sk) {
  const tcp_sock* tp = tcp_sk(sk);
  u32 rto = (tp->smoothed_rtt >> 3) + tp->rtt_variance;
  inet_csk(sk)->icsk_rto = rto < TCP_RTO_MAX ? rto : TCP_RTO_MAX;
}

void tcp_valid_rtt_meas(sock* sk, u32 m) {
  tcp_sock* tp = tcp_sk(sk);
  if (!m) m = 1;
  const u32 floor = rto_floor(sk);
  if (tp->smoothed_rtt) next_sample(tp, m, floor);
  else first_sample(tp, m, floor);
  tcp_set_rto(sk);
  inet_csk(sk)->icsk_backoff = 0;
}

}  // namespace zelvo
