// The retransmission time-out from round-trip samples: the first sample,
// the damping of samples below the mean, the per-round decay of the
// variance, and the route's locked minimum.
#include <zelvo/ktest.h>
#include <zelvo/net/dst.h>
#include <zelvo/net/tcp.h>
#include <zelvo/printk.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

using ktest::bare_tcp;

KTEST(tcp_rtt, samples_set_the_retransmission_timeout) {
  static const struct {
    const char* name;
    u32 samples[4];
    int count;
    u32 srtt8, deviation, variance, rto;
  } rows[] = {
      {"first sample", {100}, 1, 800, 200, 200, 300},
      {"a zero sample counts as one", {0}, 1, 8, 2, 200, 201},
      // 100 then 20: err = -80; 80 - 200/4 = 30, damped to 3.
      {"a fast sample moves the deviation an eighth", {100, 20}, 2, 720, 203, 203, 293},
      // 100 then 300: err = 200; 200 - 50 = 150.
      {"a slow sample moves it a quarter", {100, 300}, 2, 1000, 350, 350, 475},
  };
  bare_tcp t;
  for (const auto& r : rows) {
    t.tp->smoothed_rtt = 0;
    t.tp->send_unacked = t.tp->send_next = 1000;
    inet_csk(t.sk)->icsk_backoff = 3;
    for (int i = 0; i < r.count; ++i) tcp_valid_rtt_meas(t.sk, r.samples[i]);
    if (!KEXPECT_EQ(t.tp->smoothed_rtt, r.srtt8) || !KEXPECT_EQ(t.tp->rtt_deviation, r.deviation) ||
        !KEXPECT_EQ(t.tp->rtt_variance, r.variance) || !KEXPECT_EQ(inet_csk(t.sk)->icsk_rto, r.rto))
      printk("%s\n", r.name);
    KEXPECT_EQ(inet_csk(t.sk)->icsk_backoff, 0);
  }
}

// The variance keeps the round's largest deviation and decays by a
// quarter of its excess once a round trip has passed.
KTEST(tcp_rtt, variance_decays_once_per_round) {
  bare_tcp t;
  t.tp->smoothed_rtt = 0;  // no sample yet
  t.tp->send_unacked = t.tp->send_next = 1000;
  tcp_valid_rtt_meas(t.sk, 400);  // deviation and variance 800
  KEXPECT_EQ(t.tp->rtt_variance, 800u);
  t.tp->send_next = 5000;
  tcp_valid_rtt_meas(t.sk, 400);  // same round: deviation 600, variance stays
  KEXPECT_EQ(t.tp->rtt_deviation, 600u);
  KEXPECT_EQ(t.tp->rtt_variance, 800u);
  t.tp->send_unacked = 2000;      // past the round's end
  tcp_valid_rtt_meas(t.sk, 400);  // deviation 450; max 800 is not below: no decay
  KEXPECT_EQ(t.tp->rtt_variance, 800u);
  KEXPECT_EQ(t.tp->rtt_deviation_max, static_cast<u32>(TCP_RTO_MIN));
  KEXPECT_EQ(t.tp->rtt_period_seq, 5000u);
  t.tp->send_unacked = 6000;      // the next round ends
  tcp_valid_rtt_meas(t.sk, 400);  // deviation 338, max 338: 800 - (800 - 338) / 4
  KEXPECT_EQ(t.tp->rtt_deviation, 338u);
  KEXPECT_EQ(t.tp->rtt_variance, 685u);
  KEXPECT_EQ(inet_csk(t.sk)->icsk_rto, 400u + 685u);
}

}  // namespace
}  // namespace zelvo
