// CUBIC congestion control: after a loss the window follows a cubic curve
// of the time since the loss, centred on the window where the loss came,
// and never grows slower than Reno would.
#include <zelvo/jiffies.h>
#include <zelvo/net/tcp.h>

namespace zelvo {

namespace {

constexpr u32 BICTCP_BETA_SCALE = 1024;
constexpr u32 BICTCP_HZ = 10;
constexpr u32 beta = 717;  // 0.7 of the window is kept on a loss
constexpr u32 bic_scale = 41;
constexpr bool fast_convergence = true;
constexpr u32 cube_rtt_scale = bic_scale * 10;
constexpr u64 cube_factor = (1ull << (10 + 3 * BICTCP_HZ)) / cube_rtt_scale;
constexpr u32 beta_scale = 8 * (BICTCP_BETA_SCALE + beta) / 3 / (BICTCP_BETA_SCALE - beta);

struct bictcp {
  u32 cnt;
  u32 last_max_cwnd;
  u32 loss_cwnd;
  u32 last_cwnd;
  u32 last_time;
  u32 bic_origin_point;
  u32 bic_K;
  u32 delay_min;
  u32 epoch_start;
  u32 ack_cnt;
  u32 tcp_cwnd;
};

u32 cubic_root(u64 a) {
  u64 lo = 0, hi = 1u << 22;
  while (lo < hi) {
    u64 mid = (lo + hi + 1) / 2;
    if (mid * mid * mid <= a) lo = mid;
    else hi = mid - 1;
  }
  return static_cast<u32>(lo);
}

void bictcp_reset(bictcp* ca) { *ca = bictcp{}; }

void bictcp_init(sock* sk) { bictcp_reset(inet_csk_ca<bictcp>(sk)); }

void bictcp_update(bictcp* ca, u32 cwnd, u32 srtt) {
  ca->ack_cnt++;
  u32 now = jiffies;
  if (ca->last_cwnd == cwnd && now - ca->last_time <= HZ / 32) return;
  ca->last_cwnd = cwnd;
  ca->last_time = now;
  if (ca->epoch_start == 0) {
    ca->epoch_start = now ? now : 1;
    ca->ack_cnt = 1;
    ca->tcp_cwnd = cwnd;
    if (ca->last_max_cwnd <= cwnd) {
      ca->bic_K = 0;
      ca->bic_origin_point = cwnd;
    } else {
      ca->bic_K = cubic_root(cube_factor * (ca->last_max_cwnd - cwnd));
      ca->bic_origin_point = ca->last_max_cwnd;
    }
  }
  ca->delay_min = srtt;
  u64 t = static_cast<u64>(now + (ca->delay_min >> 3) - ca->epoch_start);
  t <<= BICTCP_HZ;
  t /= HZ;
  u64 offs = t < ca->bic_K ? ca->bic_K - t : t - ca->bic_K;
  u64 delta = (cube_rtt_scale * offs * offs * offs) >> (10 + 3 * BICTCP_HZ);
  u64 target;
  if (t < ca->bic_K) target = ca->bic_origin_point > delta ? ca->bic_origin_point - delta : 1;
  else target = ca->bic_origin_point + delta;
  if (target > cwnd) ca->cnt = static_cast<u32>(cwnd / (target - cwnd));
  else ca->cnt = 100 * cwnd;
  if (ca->last_max_cwnd == 0 && ca->cnt > 20) ca->cnt = 20;
  // Never slower than Reno.
  u32 d = (cwnd * beta_scale) >> 3;
  if (!d) d = 1;
  while (ca->ack_cnt > d) {
    ca->ack_cnt -= d;
    ca->tcp_cwnd++;
  }
  if (ca->tcp_cwnd > cwnd) {
    u32 max_cnt = cwnd / (ca->tcp_cwnd - cwnd);
    if (ca->cnt > max_cnt) ca->cnt = max_cnt;
  }
  if (ca->cnt == 0) ca->cnt = 1;
}

void bictcp_cong_avoid(sock* sk, u32, u32 in_flight) {
  tcp_sock* tp = tcp_sk(sk);
  bictcp* ca = inet_csk_ca<bictcp>(sk);
  if (in_flight + 1 < tp->cwnd && !tcp_send_head(sk)) return;
  if (tp->cwnd <= tp->ssthresh) {
    tcp_slow_start(tp);
  } else {
    bictcp_update(ca, tp->cwnd, tp->smoothed_rtt);
    tcp_cong_avoid_ai(tp, ca->cnt);
  }
}

u32 bictcp_recalc_ssthresh(sock* sk) {
  const tcp_sock* tp = tcp_sk(sk);
  bictcp* ca = inet_csk_ca<bictcp>(sk);
  ca->epoch_start = 0;
  if (tp->cwnd < ca->last_max_cwnd && fast_convergence)
    ca->last_max_cwnd = (tp->cwnd * (BICTCP_BETA_SCALE + beta)) / (2 * BICTCP_BETA_SCALE);
  else
    ca->last_max_cwnd = tp->cwnd;
  ca->loss_cwnd = tp->cwnd;
  u32 w = (tp->cwnd * beta) / BICTCP_BETA_SCALE;
  return w > 2 ? w : 2;
}

void bictcp_state(sock* sk, u8 new_state) {
  if (new_state == TCP_CA_Loss) bictcp_reset(inet_csk_ca<bictcp>(sk));
}

}  // namespace

tcp_congestion_ops cubictcp = {
    .list = {},
    .init = bictcp_init,
    .ssthresh = bictcp_recalc_ssthresh,
    .cong_avoid = bictcp_cong_avoid,
    .set_state = bictcp_state,
    .pkts_acked = nullptr,
    .name = "cubic",
};

void tcp_cubic_register() {
  tcp_register_congestion_control(&cubictcp);
  tcp_set_default_congestion_control("cubic");
}

}  // namespace zelvo
