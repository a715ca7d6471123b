// The metrics cache on connections over lo: what a closing connection
// stores, what the next one to the same address starts from, the rules that
// keep locked or untrusted values out, the reuse of a long chain's oldest
// entry, the hourly refill and the client's Fast Open state.
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/net/tcp.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/string.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

constexpr u16 PORT = 4791;

tcp_metrics_entry* entry_of(u32 daddr) {
  rcu_read_lock();
  tcp_metrics_entry* tm = tcp_metrics_find(&init_net, daddr);
  rcu_read_unlock();
  return tm;
}

// A connection over lo with an empty cache; the client end is the one the
// tests close and reopen.
bool flush_cache() {
  ktest::inet_up();
  tcp_metrics_flush(&init_net);
  return true;
}

struct metrics_conn {
  bool flushed = flush_cache();
  ktest::lo_connection conn{PORT};
  ~metrics_conn() { tcp_metrics_flush(&init_net); }
  sock* client() { return conn.client->sk; }
  // The client closed (its own close stores nothing more afterwards), a new one opened.
  void reopen(tcp_metrics_entry* tm, const u32 (&values)[TCP_METRIC_MAX]) {
    sock_release(conn.client);
    conn.client = nullptr;
    memcpy(tm->values, values, sizeof values);
    conn.connect();
  }
};

KTEST(tcp_metrics, a_closing_connection_seeds_the_next_to_its_address) {
  metrics_conn c;
  tcp_sock* tp = tcp_sk(c.client());
  KASSERT(tp->smoothed_rtt != 0u);
  KEXPECT(entry_of(ktest::LOOPBACK) != nullptr);  // made when it became established
  tp->cwnd = 20;
  tcp_update_metrics(c.client());
  tcp_metrics_entry* tm = entry_of(ktest::LOOPBACK);
  KASSERT(tm != nullptr);
  KEXPECT_EQ(tm->values[TCP_METRIC_RTT], tp->smoothed_rtt);
  // The entry had no RTT: the variance is half the RTT or the deviation.
  const u32 half_rtt = tp->smoothed_rtt / 2;
  KEXPECT_EQ(tm->values[TCP_METRIC_RTTVAR], half_rtt > tp->rtt_deviation ? half_rtt : tp->rtt_deviation);
  KEXPECT_EQ(tm->values[TCP_METRIC_CWND], 20u);
  KEXPECT_EQ(tm->values[TCP_METRIC_SSTHRESH], 0u);

  // A slower, reordering path learned before: RTT 500 ms, variance 300 ms.
  c.reopen(tm, {500 << 3, 300 << 2, 7, 0, 9});
  tp = tcp_sk(c.client());
  KEXPECT_EQ(static_cast<int>(c.client()->sk_state), static_cast<int>(TCP_ESTABLISHED));
  KEXPECT_EQ(tp->smoothed_rtt, 4000u);
  KEXPECT_EQ(tp->rtt_deviation, 1200u);
  KEXPECT_EQ(tp->rtt_variance, 1200u);
  KEXPECT_EQ(inet_csk(c.client())->icsk_rto, 1700u);
  KEXPECT_EQ(tp->ssthresh, 7u);
  KEXPECT_EQ(static_cast<u32>(tp->reorder_degree), 9u);
  KEXPECT_EQ(tp->cwnd, TCP_INIT_CWND);

  // Nothing learned: the defaults stay.
  c.reopen(tm, {0, 0, 0, 0, 0});
  tp = tcp_sk(c.client());
  KEXPECT_EQ(tp->ssthresh, TCP_INFINITE_SSTHRESH);
  KEXPECT_EQ(static_cast<int>(tp->reorder_degree), sysctl_tcp_reordering);
  KEXPECT(inet_csk(c.client())->icsk_rto < 1000u);
}

KTEST(tcp_metrics, learning_rules_at_close) {
  metrics_conn c;
  sock* sk = c.client();
  tcp_sock* tp = tcp_sk(sk);
  tcp_metrics_entry* tm = entry_of(ktest::LOOPBACK);
  KASSERT(tm != nullptr);
  const struct {
    const char* name;
    u32 ssthresh, cwnd;
    u8 ca_state;
    u32 stored_ssthresh, stored_cwnd;
    u32 want_ssthresh, want_cwnd;
  } cases[] = {
      {"slow start, threshold below half", TCP_INFINITE_SSTHRESH, 20, CA_OPEN, 4, 30, 10, 30},
      {"slow start, no threshold yet", TCP_INFINITE_SSTHRESH, 20, CA_OPEN, 0, 10, 0, 20},
      {"congestion avoidance", 8, 20, CA_OPEN, 5, 30, 10, 25},
      {"in recovery, larger threshold", 8, 6, CA_RECOVERY, 5, 30, 8, 19},
      {"in recovery, smaller threshold", 8, 6, CA_RECOVERY, 10, 30, 10, 19},
  };
  for (const auto& k : cases) {
    tp->ssthresh = k.ssthresh;
    tp->cwnd = k.cwnd;
    inet_csk(sk)->ca_state = k.ca_state;
    tm->values[TCP_METRIC_SSTHRESH] = k.stored_ssthresh;
    tm->values[TCP_METRIC_CWND] = k.stored_cwnd;
    tcp_update_metrics(sk);
    bool ok = KEXPECT_EQ(tm->values[TCP_METRIC_SSTHRESH], k.want_ssthresh);
    if (!KEXPECT_EQ(tm->values[TCP_METRIC_CWND], k.want_cwnd) || !ok) printk("case: %s\n", k.name);
  }
  inet_csk(sk)->ca_state = CA_OPEN;

  // A locked metric is not learned.
  tm->values[TCP_METRIC_RTT] = 4000;
  tm->locked = 1u << TCP_METRIC_RTT;
  tcp_update_metrics(sk);
  KEXPECT_EQ(tm->values[TCP_METRIC_RTT], 4000u);
  tm->locked = 0;

  // After a back-off only the RTT is forgotten.
  inet_csk(sk)->icsk_backoff = 1;
  tm->values[TCP_METRIC_SSTHRESH] = 7;
  tcp_update_metrics(sk);
  KEXPECT_EQ(tm->values[TCP_METRIC_RTT], 0u);
  KEXPECT_EQ(tm->values[TCP_METRIC_SSTHRESH], 7u);
  inet_csk(sk)->icsk_backoff = 0;

  // With saving off nothing is stored, but set-up still reads the cache.
  sysctl_tcp_no_metrics_save = 1;
  tcp_update_metrics(sk);
  KEXPECT_EQ(tm->values[TCP_METRIC_RTT], 0u);
  c.reopen(tm, {0, 0, 6, 0, 0});
  KEXPECT_EQ(tcp_sk(c.client())->ssthresh, 6u);
  sysctl_tcp_no_metrics_save = 0;
}

// The chain slot of an address, as the cache hashes it.
u32 slot_of(u32 addr) {
  u32 log = totalram_pages >= 128 * 1024 ? 14 : 13;
  return (addr * 0x9E370001u) >> (32 - log);
}

KTEST(tcp_metrics, a_long_chain_reuses_its_oldest_entry) {
  metrics_conn c;
  sock* sk = c.client();
  u32 saved = inet_daddr(sk);
  // Seven addresses of one chain.
  u32 addrs[7];
  int n = 0;
  const u32 first = 0x0A000001;
  for (u32 a = first; n < 7; ++a)
    if (slot_of(a) == slot_of(first)) addrs[n++] = a;
  tcp_metrics_entry* made[6];
  for (int i = 0; i < 6; ++i) {
    inet_daddr(sk) = addrs[i];
    tcp_update_metrics(sk);
    made[i] = entry_of(addrs[i]);
    KASSERT(made[i] != nullptr);
    made[i]->stamp = jiffies - 10 + static_cast<u32>(i);
  }
  made[2]->stamp = jiffies - 100;  // the oldest, though not the first made
  inet_daddr(sk) = addrs[6];
  tcp_update_metrics(sk);
  KEXPECT(entry_of(addrs[6]) == made[2]);
  KEXPECT(entry_of(addrs[2]) == nullptr);
  for (int i = 0; i < 6; ++i)
    if (i != 2) KEXPECT(entry_of(addrs[i]) == made[i]);
  inet_daddr(sk) = saved;
}

KTEST(tcp_metrics, entries_an_hour_old_are_refilled_from_the_route) {
  metrics_conn c;
  tcp_metrics_entry* tm = entry_of(ktest::LOOPBACK);
  KASSERT(tm != nullptr);
  const struct {
    u32 age;
    bool refilled;
  } cases[] = {{60 * 60 * 1000, false}, {60 * 60 * 1000 + 1, true}};
  for (const auto& k : cases) {
    tm->values[TCP_METRIC_SSTHRESH] = 9;
    tm->fo_mss = 1400;
    tm->stamp = jiffies - k.age;
    u16 mss = 0;
    tcp_fastopen_cookie cookie{};
    int losses;
    u32 last;
    tcp_fastopen_cache_get(c.client(), &mss, &cookie, &losses, &last);
    KEXPECT_EQ(tm->values[TCP_METRIC_SSTHRESH], k.refilled ? 0u : 9u);
    KEXPECT_EQ(static_cast<u32>(mss), k.refilled ? 0u : 1400u);
  }
}

KTEST(tcp_metrics, fast_open_state_of_a_client) {
  metrics_conn c;
  sock* sk = c.client();
  tcp_fastopen_cookie cookie{};
  cookie.len = 8;
  memcpy(cookie.val, "cookie!!", 8);
  tcp_fastopen_cache_set(sk, 1460, &cookie, false);
  tcp_fastopen_cookie none{};
  tcp_fastopen_cache_set(sk, 1400, &none, true);  // an empty cookie keeps the old one
  u16 mss = 0;
  tcp_fastopen_cookie got{};
  int losses = -1;
  u32 last = 0;
  tcp_fastopen_cache_get(sk, &mss, &got, &losses, &last);
  KEXPECT_EQ(static_cast<u32>(mss), 1400u);
  KEXPECT_EQ(static_cast<int>(got.len), 8);
  KEXPECT(!memcmp(got.val, "cookie!!", 8));
  KEXPECT_EQ(losses, 1);
  KEXPECT_EQ(last, jiffies);

  // The loss count has ten bits: the 1024th loss wraps it to none.
  entry_of(ktest::LOOPBACK)->fo_syn_losses = 1023;
  tcp_fastopen_cache_set(sk, 1400, nullptr, true);
  tcp_fastopen_cache_get(sk, &mss, &got, &losses, &last);
  KEXPECT_EQ(losses, 0);
  KEXPECT_EQ(last, 0u);
  // A SYN that got through clears the count.
  tcp_fastopen_cache_set(sk, 1400, nullptr, true);
  tcp_fastopen_cache_set(sk, 1400, nullptr, false);
  tcp_fastopen_cache_get(sk, &mss, &got, &losses, &last);
  KEXPECT_EQ(losses, 0);
}

}  // namespace
}  // namespace zelvo
