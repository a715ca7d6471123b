// CUBIC congestion control: after a loss the window follows a cubic curve
// of the time since the loss, centred on the window where the loss came,
// and never grows slower than Reno would. In slow start HyStart leaves
// early when the ACKs of a round stretch over half the minimum RTT (an ACK
// train) or when the round's RTT rises clearly above the minimum.
#include <zelvo/jiffies.h>
#include <zelvo/moduleparam.h>
#include <zelvo/init.h>
#include <zelvo/net/tcp.h>

namespace zelvo {

int cubic_fast_convergence = 1;
int cubic_beta = 717;  // 0.7 of the window is kept on a loss
int cubic_initial_ssthresh;
int cubic_bic_scale = 41;
int cubic_tcp_friendliness = 1;
int cubic_hystart = 1;
int cubic_hystart_detect = HYSTART_ACK_TRAIN | HYSTART_DELAY;
int cubic_hystart_low_window = 16;
int cubic_hystart_ack_delta = 2;

module_param_named_full("tcp_cubic.fast_convergence", cubic_fast_convergence, cubic_fast_convergence, int, 0644);
module_param_named_full("tcp_cubic.beta", cubic_beta, cubic_beta, int, 0644);
module_param_named_full("tcp_cubic.initial_ssthresh", cubic_initial_ssthresh, cubic_initial_ssthresh, int, 0644);
module_param_named_full("tcp_cubic.bic_scale", cubic_bic_scale, cubic_bic_scale, int, 0444);
module_param_named_full("tcp_cubic.tcp_friendliness", cubic_tcp_friendliness, cubic_tcp_friendliness, int, 0644);
module_param_named_full("tcp_cubic.hystart", cubic_hystart, cubic_hystart, int, 0644);
module_param_named_full("tcp_cubic.hystart_detect", cubic_hystart_detect, cubic_hystart_detect, int, 0644);
module_param_named_full("tcp_cubic.hystart_low_window", cubic_hystart_low_window, cubic_hystart_low_window, int,
                        0644);
module_param_named_full("tcp_cubic.hystart_ack_delta", cubic_hystart_ack_delta, cubic_hystart_ack_delta, int, 0644);

// Cube root of a: a table of the top six bits gives the first guess, one
// Newton step refines it.
u32 cubic_root(u64 a) {
  static const u8 v[64] = {
      0,   54,  54,  54,  118, 118, 118, 118, 123, 129, 134, 138, 143, 147, 151, 156,
      157, 161, 164, 168, 170, 173, 176, 179, 181, 185, 187, 190, 192, 194, 197, 199,
      200, 202, 204, 206, 209, 211, 213, 215, 217, 219, 221, 222, 224, 225, 227, 229,
      231, 232, 234, 236, 237, 239, 240, 242, 244, 245, 246, 248, 250, 251, 252, 254,
  };
  u32 b = a ? 64 - static_cast<u32>(__builtin_clzll(a)) : 0;  // highest set bit, 1-based
  if (b < 7) return (static_cast<u32>(v[a]) + 35) >> 6;
  b = ((b * 84) >> 8) - 1;
  u32 shift = static_cast<u32>(a >> (b * 3));
  u32 x = ((static_cast<u32>(v[shift]) + 10) << b) >> 6;
  x = (2 * x + static_cast<u32>(a / (static_cast<u64>(x) * (x - 1))));
  return (x * 341) >> 10;
}

namespace {

constexpr u32 BICTCP_BETA_SCALE = 1024;
constexpr u32 ACK_RATIO_SHIFT = 4;  // ack_ratio counts segments per ACK in 1/16
constexpr u32 ACK_RATIO_LIMIT = 32u << ACK_RATIO_SHIFT;
constexpr u32 HYSTART_MIN_SAMPLES = 8;
constexpr u32 HYSTART_DELAY_MIN = 4u << 3;  // ms x 8
constexpr u32 HYSTART_DELAY_MAX = 16u << 3;

// Fixed when the algorithm is registered; later parameter changes do not
// reach them.
u32 beta_scale;
u32 cube_rtt_scale;
u64 cube_factor;

u32 now_ms() { return jiffies_to_msecs(jiffies); }

void bictcp_reset(cubic_state* ca) {
  u32 cwnd_at_loss = ca->cwnd_at_loss;
  u32 round_begin = ca->round_begin, round_end_seq = ca->round_end_seq;
  u32 last_ack_ms = ca->last_ack_ms, round_min_rtt = ca->round_min_rtt;
  u8 sample_count = ca->sample_count;
  *ca = cubic_state{};
  ca->cwnd_at_loss = cwnd_at_loss;
  ca->round_begin = round_begin;
  ca->round_end_seq = round_end_seq;
  ca->last_ack_ms = last_ack_ms;
  ca->round_min_rtt = round_min_rtt;
  ca->sample_count = sample_count;
  ca->ack_ratio = 2u << ACK_RATIO_SHIFT;
}

void bictcp_hystart_reset(sock* sk) {
  cubic_state* ca = inet_csk_ca<cubic_state>(sk);
  ca->round_begin = ca->last_ack_ms = now_ms();
  ca->round_end_seq = tcp_sk(sk)->send_next;
  ca->round_min_rtt = 0;
  ca->sample_count = 0;
}

void bictcp_init(sock* sk) {
  cubic_state* ca = inet_csk_ca<cubic_state>(sk);
  bictcp_reset(ca);
  ca->cwnd_at_loss = 0;
  if (cubic_hystart) bictcp_hystart_reset(sk);
  else if (cubic_initial_ssthresh) tcp_sk(sk)->ssthresh = static_cast<u32>(cubic_initial_ssthresh);
}

// How many ACKs grow the window by one segment in congestion avoidance:
// the cubic curve's target one RTT ahead, bounded before the first loss and
// by the Reno estimate, scaled by the delayed-ACK ratio.
void bictcp_update(cubic_state* ca, u32 cwnd) {
  ca->ack_count++;
  u32 now = jiffies;
  if (ca->prev_cwnd == cwnd && now - ca->prev_time <= HZ / 32) return;
  ca->prev_cwnd = cwnd;
  ca->prev_time = now;
  if (ca->epoch_begin == 0) {
    ca->epoch_begin = now;
    ca->ack_count = 1;
    ca->reno_cwnd = cwnd;
    if (ca->window_max <= cwnd) {
      ca->time_to_origin = 0;
      ca->origin_cwnd = cwnd;
    } else {
      ca->time_to_origin = cubic_root(cube_factor * (ca->window_max - cwnd));
      ca->origin_cwnd = ca->window_max;
    }
  }
  u64 t = static_cast<u64>(now - ca->epoch_begin + msecs_to_jiffies(ca->min_delay >> 3)) * 1024 / HZ;
  u64 k = ca->time_to_origin;
  u64 offs = t < k ? k - t : t - k;
  u64 delta = (cube_rtt_scale * offs * offs * offs) >> 40;
  u64 target;
  if (t < k) target = ca->origin_cwnd > delta ? ca->origin_cwnd - delta : 0;
  else target = ca->origin_cwnd + delta;
  if (target > cwnd) ca->acks_per_step = static_cast<u32>(cwnd / (target - cwnd));
  else ca->acks_per_step = 100 * cwnd;
  // No loss yet: at most 5% growth per RTT.
  if (ca->window_max == 0 && ca->acks_per_step > 20) ca->acks_per_step = 20;
  if (cubic_tcp_friendliness) {
    u32 d = (cwnd * beta_scale) >> 3;
    if (!d) d = 1;
    while (ca->ack_count > d) {
      ca->ack_count -= d;
      ca->reno_cwnd++;
    }
    if (ca->reno_cwnd > cwnd) {
      u32 max_cnt = cwnd / (ca->reno_cwnd - cwnd);
      if (ca->acks_per_step > max_cnt) ca->acks_per_step = max_cnt;
    }
  }
  ca->acks_per_step = (ca->acks_per_step << ACK_RATIO_SHIFT) / ca->ack_ratio;
  if (ca->acks_per_step == 0) ca->acks_per_step = 1;
}

void bictcp_cong_avoid(sock* sk, u32 ack, u32 in_flight) {
  tcp_sock* tp = tcp_sk(sk);
  cubic_state* ca = inet_csk_ca<cubic_state>(sk);
  if (!tcp_is_cwnd_limited(sk, in_flight)) return;
  if (tp->cwnd <= tp->ssthresh) {
    if (cubic_hystart && after(ack, ca->round_end_seq)) bictcp_hystart_reset(sk);
    tcp_slow_start(tp);
  } else {
    bictcp_update(ca, tp->cwnd);
    tcp_cong_avoid_ai(tp, ca->acks_per_step);
  }
}

u32 bictcp_recalc_ssthresh(sock* sk) {
  const tcp_sock* tp = tcp_sk(sk);
  cubic_state* ca = inet_csk_ca<cubic_state>(sk);
  u32 beta = static_cast<u32>(cubic_beta);
  ca->epoch_begin = 0;
  if (tp->cwnd < ca->window_max && cubic_fast_convergence)
    ca->window_max = (tp->cwnd * (BICTCP_BETA_SCALE + beta)) / (2 * BICTCP_BETA_SCALE);
  else
    ca->window_max = tp->cwnd;
  ca->cwnd_at_loss = tp->cwnd;
  u32 w = (tp->cwnd * beta) / BICTCP_BETA_SCALE;
  return w > 2 ? w : 2;
}

// An undone reduction gives back the window the loss found.
u32 bictcp_undo_cwnd(sock* sk) {
  u32 cwnd = tcp_sk(sk)->cwnd, at_loss = inet_csk_ca<cubic_state>(sk)->cwnd_at_loss;
  return cwnd > at_loss ? cwnd : at_loss;
}

void bictcp_state(sock* sk, u8 new_state) {
  if (new_state != CA_LOSS) return;
  bictcp_reset(inet_csk_ca<cubic_state>(sk));
  bictcp_hystart_reset(sk);
}

// Slow-start exit by HyStart. An ACK within hystart_ack_delta ms of the
// previous one continues the round's ACK train; a train longer than half the
// minimum RTT means the pipe is full. The smallest of the round's first RTT
// samples rising 4 to 16 ms above the minimum means a queue builds.
void hystart_update(sock* sk, u32 delay) {
  tcp_sock* tp = tcp_sk(sk);
  cubic_state* ca = inet_csk_ca<cubic_state>(sk);
  u32 detect = static_cast<u32>(cubic_hystart_detect);
  u32 now = now_ms();
  if (now - ca->last_ack_ms <= static_cast<u32>(cubic_hystart_ack_delta)) {
    ca->last_ack_ms = now;
    if (now - ca->round_begin > ca->min_delay >> 4) ca->found_flags = static_cast<u8>(ca->found_flags | HYSTART_ACK_TRAIN);
  }
  if (ca->sample_count < HYSTART_MIN_SAMPLES) {
    if (ca->round_min_rtt == 0 || ca->round_min_rtt > delay) ca->round_min_rtt = delay;
    ca->sample_count++;
  }
  if (ca->sample_count >= HYSTART_MIN_SAMPLES) {
    u32 rise = ca->min_delay >> 4;
    if (rise < HYSTART_DELAY_MIN) rise = HYSTART_DELAY_MIN;
    if (rise > HYSTART_DELAY_MAX) rise = HYSTART_DELAY_MAX;
    if (ca->round_min_rtt > ca->min_delay + rise) ca->found_flags = static_cast<u8>(ca->found_flags | HYSTART_DELAY);
  }
  if (ca->found_flags & detect) tp->ssthresh = tp->cwnd;
}

// Per ACK: the delayed-ACK ratio, the minimum RTT and, in slow start, the
// HyStart checks. rtt_us is negative when the ACK gave no sample.
void bictcp_acked(sock* sk, u32 cnt, s32 rtt_us) {
  const tcp_sock* tp = tcp_sk(sk);
  cubic_state* ca = inet_csk_ca<cubic_state>(sk);
  if (inet_csk(sk)->ca_state == CA_OPEN) {
    u32 ratio = ca->ack_ratio - (ca->ack_ratio >> ACK_RATIO_SHIFT) + cnt;
    ca->ack_ratio = static_cast<u16>(ratio < ACK_RATIO_LIMIT ? ratio : ACK_RATIO_LIMIT);
  }
  if (rtt_us < 0) return;
  // No delay samples in the first second after a reduction: the queue is
  // still draining. Without an epoch there was no reduction to wait for.
  if (ca->epoch_begin && static_cast<s32>(static_cast<u32>(jiffies) - ca->epoch_begin) < static_cast<s32>(HZ)) return;
  s32 d = static_cast<s32>((static_cast<s64>(rtt_us) * 8) / 1000);
  u32 delay = d > 0 ? static_cast<u32>(d) : 1;
  if (ca->min_delay == 0 || ca->min_delay > delay) ca->min_delay = delay;
  if (cubic_hystart && tp->cwnd <= tp->ssthresh && tp->cwnd >= static_cast<u32>(cubic_hystart_low_window) &&
      !(ca->found_flags & static_cast<u32>(cubic_hystart_detect)))
    hystart_update(sk, delay);
}

}  // namespace

congestion_ops cubictcp = {
    .link = {},
    .option_bits = 0,
    .setup = bictcp_init,
    .teardown = nullptr,
    .next_ssthresh = bictcp_recalc_ssthresh,
    .cwnd_floor = nullptr,
    .grow_cwnd = bictcp_cong_avoid,
    .state_changed = bictcp_state,
    .on_event = nullptr,
    .undo_window = bictcp_undo_cwnd,
    .on_segments_acked = bictcp_acked,
    .put_info = nullptr,
    .name = "cubic",
    .owner = nullptr,
};

int cubictcp_register() {
  u32 beta = static_cast<u32>(cubic_beta), bic_scale = static_cast<u32>(cubic_bic_scale);
  beta_scale = 8 * (BICTCP_BETA_SCALE + beta) / 3 / (BICTCP_BETA_SCALE - beta);
  cube_rtt_scale = bic_scale * 10;
  cube_factor = (1ull << 40) / cube_rtt_scale;
  return tcp_register_congestion_control(&cubictcp);
}
device_initcall(cubictcp_register);

void cubictcp_unregister() { tcp_unregister_congestion_control(&cubictcp); }

}  // namespace zelvo
