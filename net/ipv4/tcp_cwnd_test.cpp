// How the congestion window grows and when it is reset, with the settings
// that steer it: limited slow start above tcp_max_ssthresh, the share of
// cwnd an offloading sender may keep back (tcp_tso_win_divisor), and the
// restart after idle time (tcp_slow_start_after_idle).
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

using ktest::bare_tcp;

constexpr u16 IDLE_PORT = 4761;

// A setting's value while it lives.
struct setting {
  int* where;
  int saved;
  setting(int* w, int value) : where(w), saved(*w) { *w = value; }
  ~setting() { *where = saved; }
};

KTEST(tcp_cong, slow_start_grows_less_above_max_ssthresh) {
  static const struct {
    int max_ssthresh;
    u32 cwnd, limit, acks, after;
  } rows[] = {
      {0, 10, 1000, 10, 20},   // one segment per acknowledged segment
      {20, 10, 1000, 10, 20},  // below the setting: unlimited
      {8, 10, 1000, 10, 13},   // above: 4 segments per window of ACKs
      {0, 10, 12, 10, 12},     // never beyond cwnd_limit
  };
  bare_tcp t;
  for (const auto& r : rows) {
    setting max(&sysctl_tcp_max_ssthresh, r.max_ssthresh);
    t.tp->cwnd = r.cwnd;
    t.tp->cwnd_count = 0;
    t.tp->cwnd_limit = r.limit;
    for (u32 i = 0; i < r.acks; ++i) tcp_slow_start(t.tp);
    if (!KEXPECT_EQ(t.tp->cwnd, r.after)) printk("max_ssthresh %d from cwnd %u\n", r.max_ssthresh, r.cwnd);
  }
}

KTEST(tcp_cong, cwnd_is_the_limit_within_the_deferral_share) {
  static const struct {
    bool offload;
    int divisor;
    u32 cwnd, in_flight;
    bool limited;
  } rows[] = {
      {false, 3, 20, 20, true},  {false, 3, 20, 17, true},  {false, 3, 20, 16, false},
      {true, 3, 30, 21, true},   {true, 3, 30, 20, false},  {true, 1, 30, 0, false},
      {true, 0, 30, 0, true},    // no share: any unused part may be held back
  };
  bare_tcp t;
  t.tp->current_mss = 1000;
  t.sk->sk_gso_max_size = 65536;
  t.sk->sk_gso_max_segs = 64;
  for (const auto& r : rows) {
    setting div(&sysctl_tcp_tso_win_divisor, r.divisor);
    t.sk->sk_route_caps = r.offload ? NETIF_F_TSO : 0;
    t.tp->cwnd = r.cwnd;
    if (!KEXPECT_EQ(tcp_is_cwnd_limited(t.sk, r.in_flight), r.limited))
      printk("offload %d divisor %d cwnd %u in flight %u\n", r.offload, r.divisor, r.cwnd, r.in_flight);
  }
}

// A connection over lo that sends one byte after the given idle time, its
// window last validated stamp_age jiffies ago.
KTEST(tcp_cong, window_restarts_after_idle_and_shrinks_when_unused) {
  static const struct {
    const char* name;
    int after_idle;
    u32 idle_rtos;  // idle time in RTOs, plus one jiffy
    u32 stamp_rtos;
    u32 cwnd, ssthresh_after;
  } rows[] = {
      {"idle one RTO", 1, 1, 0, 20, 30},
      {"idle three RTOs", 1, 3, 0, 10, 30},
      {"idle, restart off", 0, 3, 0, 40, 5},
      {"busy, window unused for an RTO", 1, 0, 1, 25, 30},
      {"busy, restart off", 0, 0, 1, 40, 5},
  };
  u16 port = IDLE_PORT;
  for (const auto& r : rows) {
    setting idle(&sysctl_tcp_slow_start_after_idle, r.after_idle);
    ktest::lo_connection conn(++port);
    sock* csk = conn.client->sk;
    tcp_sock* tp = tcp_sk(csk);
    tcp_set_congestion_control(csk, "reno");
    tp->nagle_mode |= TCP_NAGLE_OFF;
    u32 rto = inet_csk(csk)->icsk_rto;
    u32 now = static_cast<u32>(jiffies);
    tp->cwnd = 40;
    tp->cwnd_limit = 1000;
    tp->ssthresh = 5;
    tp->last_send_time = now - (r.idle_rtos ? r.idle_rtos * rto + 1 : 0);
    tp->cwnd_stamp = now - r.stamp_rtos * rto;
    u8 byte = 'x';
    KEXPECT_EQ(ktest::send_over_lo(conn.client, &byte, 1), 1);
    if (!KEXPECT_EQ(tp->cwnd, r.cwnd) || !KEXPECT_EQ(tp->ssthresh, r.ssthresh_after)) printk("%s\n", r.name);
  }
}

// A sock points at the placeholder until its connection is established
// and then takes the default algorithm; a choice made while closed is kept.
KTEST(tcp_cong, algorithm_is_chosen_when_the_connection_is_established) {
  bare_tcp fresh;
  KEXPECT(inet_csk(fresh.sk)->cong_ops == &tcp_init_congestion_ops);
  KEXPECT_EQ(tcp_init_congestion_ops.name[0], '\0');
  ktest::lo_connection conn(IDLE_PORT + 20);
  KEXPECT_STREQ(inet_csk(conn.client->sk)->cong_ops->name, "cubic");
  bare_tcp chosen;
  KEXPECT_EQ(tcp_set_congestion_control(chosen.sk, "reno"), 0);
  KEXPECT(inet_csk(chosen.sk)->cong_ops == &tcp_reno);
}

KTEST(tcp_cong, registration_needs_the_mandatory_hooks) {
  congestion_ops partial{};
  strlcpy(partial.name, "partial", sizeof partial.name);
  partial.next_ssthresh = tcp_reno_ssthresh;
  KEXPECT_EQ(tcp_register_congestion_control(&partial), -EINVAL);
  KEXPECT(tcp_ca_find("partial") == nullptr);
  congestion_ops again = tcp_reno;
  KEXPECT_EQ(tcp_register_congestion_control(&again), -EEXIST);
}

// Events an algorithm listening for them saw, by number.
u32 events_seen[CA_EVENT_SLOW_ACK + 1];
void count_event(sock*, u8 event) {
  if (event <= CA_EVENT_SLOW_ACK) events_seen[event]++;
}

// A sender that was idle starts transmitting, and its data is
// acknowledged: the algorithm hears both.
KTEST(tcp_cong, algorithm_hears_transmission_start_and_acks) {
  congestion_ops listener = tcp_reno;
  listener.link = {};
  listener.on_event = count_event;
  strlcpy(listener.name, "listener", sizeof listener.name);
  KASSERT_EQ(tcp_register_congestion_control(&listener), 0);
  {
    ktest::lo_connection conn(IDLE_PORT + 21);
    KASSERT_EQ(tcp_set_congestion_control(conn.client->sk, "listener"), 0);
    memset(events_seen, 0, sizeof events_seen);
    u8 byte = 'x';
    KEXPECT_EQ(ktest::send_over_lo(conn.client, &byte, 1), 1);
    KEXPECT(events_seen[CA_EVENT_TX_START] >= 1u);
    KEXPECT(events_seen[CA_EVENT_FAST_ACK] + events_seen[CA_EVENT_SLOW_ACK] >= 1u);
    KEXPECT_EQ(events_seen[CA_EVENT_LOSS], 0u);
    tcp_set_congestion_control(conn.client->sk, "reno");
  }
  tcp_unregister_congestion_control(&listener);
}

KTEST(tcp_cong, reno_halves_and_floors_at_half_the_threshold) {
  static const struct {
    u32 cwnd, ssthresh, next_ssthresh, floor;
  } rows[] = {{3, 40, 2, 20}, {10, 7, 5, 3}, {100, 2, 50, 1}};
  bare_tcp t;
  for (const auto& r : rows) {
    t.tp->cwnd = r.cwnd;
    t.tp->ssthresh = r.ssthresh;
    KEXPECT_EQ(tcp_reno.next_ssthresh(t.sk), r.next_ssthresh);
    KEXPECT_EQ(tcp_reno.cwnd_floor(t.sk), r.floor);
  }
}

}  // namespace
}  // namespace zelvo
