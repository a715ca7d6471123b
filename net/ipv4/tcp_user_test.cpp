// TCP between MIPS programs over lo through the real system calls: every
// case of user/programs/tcp_stream.c, with the kernel's own view (socket
// counts, TIME_WAIT socks, /proc/net/tcp, counters) checked around them.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net/udp.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../fs/ktest_user.h"
#include "../../kernel/time/posix_timers_ktest.h"
#include "../../crypto/ktest_crypto.h"
#include "ktest_inet.h"
#include "ktest_tcp_user.h"
#include "../../kernel/ktest_sysctl.h"

namespace zelvo {
int sysctl_ipv4_init();
namespace {

using ktest::one_ms;
using ktest::run_program;
using ktest::tcp_clock;

template <typename... Args>
void run_case(const char* name, Args... args) {
  run_program("tcp_stream", name, args...);
}

struct tcp_counts {
  int inuse, orphans, tw, alloc;
};

tcp_counts counts() {
  tcp_counts c;
  long mem;
  tcp_sockstat(&c.inuse, &c.orphans, &c.tw, &c.alloc, &mem);
  return c;
}

// Lets virtual time pass (TIME_WAIT socks die after a minute).
void let_time_pass(u32 seconds) {
  char arg[12];
  snprintf(arg, sizeof arg, "%u", seconds);
  run_case("sleep", arg);
}

// Runs the cases with lo up, lets a minute pass (TIME_WAIT socks die) and
// checks that every TCP sock is gone again.
template <typename... Names>
void run_up(Names... names) {
  ktest::inet_up();
  tcp_clock clock;
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  // A sock an earlier test left closing dies within the minute too: it
  // must not count against these cases.
  let_time_pass(61);
  tcp_counts before = counts();
  const char* const list[] = {names...};
  for (const char* name : list) run_case(name);
  let_time_pass(61);
  tcp_counts after = counts();
  KEXPECT_EQ(after.inuse, before.inuse);
  KEXPECT_EQ(after.orphans, 0);
  KEXPECT_EQ(after.tw, 0);
  KEXPECT_EQ(after.alloc, before.alloc);
  ktest::reset_lo();
}

KTEST(tcp_user, echo) { run_up("echo"); }
KTEST(tcp_user, refused) {
  u32 resets = tcp_statistics[TCP_MIB_OUTRSTS];
  run_up("refused");
  KEXPECT(tcp_statistics[TCP_MIB_OUTRSTS] >= resets + 2);  // one per refused SYN
}
KTEST(tcp_user, urgent) { run_up("urgent"); }
KTEST(tcp_user, write_fault) { run_up("write_fault"); }

// The congestion-control rows of net.ipv4: what they show, what a write
// changes and what it refuses without changing anything.
ssize_t ca_row(const char* row, char* text, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "net/ipv4/tcp_%s", row);
  memset(text, 0, size);
  return ktest::file_io(path, text, size - 1, 0);
}
ssize_t ca_write(const char* row, const char* value) {
  char path[64], text[64];
  snprintf(path, sizeof path, "net/ipv4/tcp_%s", row);
  strlcpy(text, value, sizeof text);
  return ktest::file_io(path, text, strlen(text), 1);
}
void expect_row(const char* row, const char* want) {
  char text[128];
  KEXPECT(ca_row(row, text, sizeof text) >= 0);
  KEXPECT_STREQ(text, want);
}

KTEST(tcp_user, congestion_control_rows) {
  ktest::inet_up();
  sysctl_ipv4_init();
  expect_row("available_congestion_control", "cubic reno\n");
  expect_row("congestion_control", "cubic\n");
  expect_row("allowed_congestion_control", "cubic reno\n");
  KEXPECT(ca_write("available_congestion_control", "reno") < 0);
  KEXPECT_EQ(ca_write("congestion_control", "vegas"), -ENOENT);
  expect_row("congestion_control", "cubic\n");
  // A list naming an unknown algorithm changes nothing; an empty one
  // allows nothing; the default is always allowed.
  KEXPECT_EQ(ca_write("allowed_congestion_control", "reno vegas"), -ENOENT);
  expect_row("allowed_congestion_control", "cubic reno\n");
  KEXPECT(ca_write("allowed_congestion_control", "\n") >= 0);
  expect_row("allowed_congestion_control", "\n");
  KEXPECT(ca_write("congestion_control", "reno") > 0);
  expect_row("available_congestion_control", "reno cubic\n");
  expect_row("allowed_congestion_control", "reno\n");
  KEXPECT(ca_write("congestion_control", "cubic") > 0);
  expect_row("allowed_congestion_control", "cubic reno\n");
  KEXPECT(ca_write("allowed_congestion_control", "reno") > 0);
  expect_row("allowed_congestion_control", "reno\n");
  expect_row("congestion_control", "cubic\n");
  KEXPECT(ca_write("allowed_congestion_control", "cubic reno") > 0);
}

// A program's choice by name through TCP_CONGESTION, with only reno
// allowed to unprivileged users.
KTEST(tcp_user, congestion_control_choice) {
  ktest::inet_up();
  sysctl_ipv4_init();
  KEXPECT(ca_write("allowed_congestion_control", "reno") > 0);
  run_up("congestion");
  KEXPECT(ca_write("allowed_congestion_control", "cubic reno") > 0);
  expect_row("allowed_congestion_control", "cubic reno\n");
}
KTEST(tcp_user, reset) { run_up("reset"); }
KTEST(tcp_user, zero_window) { run_up("zero_window"); }

// Bulk both ways (4 MB each; the CI size), digests checked by the programs.
// The steady flow takes the predicted path: data and ACKs there.
KTEST(tcp_user, bulk_both_ways) {
  u32 hits = tcp_ext_statistics[TCPEXT_HPHITS], acks = tcp_ext_statistics[TCPEXT_HPACKS];
  run_up("bulk");
  KEXPECT(tcp_ext_statistics[TCPEXT_HPHITS] - hits > 32);
  KEXPECT(tcp_ext_statistics[TCPEXT_HPACKS] - acks > 0);
}

// A reader asleep in recv has the segments for it held and runs them
// itself, the data going straight into its buffer (the echo's client waits
// for every answer); with "tcp_low_latency" on nothing is held for it.
KTEST(tcp_user, waiting_reader_takes_its_data_directly) {
  const struct {
    int low_latency;
    bool direct;
  } cases[] = {{0, true}, {1, false}};
  const int saved = sysctl_tcp_low_latency;
  for (const auto& c : cases) {
    sysctl_tcp_low_latency = c.low_latency;
    u32 held = tcp_ext_stat("TCPPrequeued");
    u32 direct = tcp_ext_stat("TCPDirectCopyFromPrequeue") + tcp_ext_stat("TCPDirectCopyFromBacklog");
    u32 predicted = tcp_ext_stat("TCPHPHitsToUser");
    run_up("echo");
    KEXPECT_EQ(tcp_ext_stat("TCPPrequeued") > held, c.direct);
    KEXPECT_EQ(tcp_ext_stat("TCPDirectCopyFromPrequeue") + tcp_ext_stat("TCPDirectCopyFromBacklog") > direct, c.direct);
    // Predicted segments among them went to the reader's buffer whole.
    KEXPECT_EQ(tcp_ext_stat("TCPHPHitsToUser") > predicted, c.direct);
  }
  sysctl_tcp_low_latency = saved;
}

// The receiver's filter drops every segment whose IP identification is a
// multiple of 16: the data still arrives whole, through retransmissions.
KTEST(tcp_user, loss_recovery) {
  u32 retrans = tcp_statistics[TCP_MIB_RETRANSSEGS];
  run_up("loss");
  KEXPECT(tcp_statistics[TCP_MIB_RETRANSSEGS] > retrans);
}

// A thin stream (three small segments a round) losing one segment in 13, with
// the thin-stream recovery asked for: every round's data arrives whole,
// repaired by retransmissions and SACK recoveries.
KTEST(tcp_user, thin_stream_loss) {
  // A loss test run before leaves a small slow-start threshold cached for
  // the peer; the stream would then keep fewer than three segments in
  // flight, and every loss would wait for the time-out.
  ktest::inet_up();
  tcp_metrics_flush(&init_net);
  u32 retrans = tcp_statistics[TCP_MIB_RETRANSSEGS], recoveries = tcp_ext_statistics[TCPEXT_SACKRECOVERY];
  run_up("thin");
  KEXPECT(tcp_statistics[TCP_MIB_RETRANSSEGS] > retrans);
  KEXPECT(tcp_ext_statistics[TCPEXT_SACKRECOVERY] > recoveries);
}

// Data sent again while the ACKs were lost: the receiver reports the
// repeat as a D-SACK block and the sender takes it in.
KTEST(tcp_user, repeated_data_reported_as_dsack) {
  u32 sent = tcp_ext_statistics[TCPEXT_DSACKOLDSENT], recv = tcp_ext_statistics[TCPEXT_DSACKRECV];
  run_up("dsack");
  KEXPECT(tcp_ext_statistics[TCPEXT_DSACKOLDSENT] > sent);
  KEXPECT(tcp_ext_statistics[TCPEXT_DSACKRECV] > recv);
}

// Time-outs: a SYN never answered (6 retries, 127 s) and keepalive probes
// left unanswered.
KTEST(tcp_user, timeouts) { run_up("syn_timeout", "keepalive"); }

// 100 connections at once and 1,000 one after the other: TIME_WAIT socks
// are kept, bounded, shown in /proc/net/tcp and gone a minute later.
// An ICMP fragmentation-needed report a program sends over a raw socket
// shrinks its connection's segments (lo at an Ethernet MTU).
KTEST(tcp_user, path_mtu_from_an_icmp_report) {
  ktest::inet_up();
  const int mtu = ktest::loopback()->mtu;
  KEXPECT_EQ(ktest::set_lo_mtu(1500), 0);
  run_up("pmtu");
  KEXPECT_EQ(ktest::set_lo_mtu(mtu), 0);
}

// Rapid connects from one local port to one peer, the client closing
// first: the last connection's TIME_WAIT pair is taken over when the peer
// used timestamps, on a port search only with "tcp_tw_reuse" and after a
// second; with "tcp_tw_recycle" TIME_WAIT itself lasts a few RTOs only.
KTEST(tcp_user, time_wait_reuse) {
  const struct {
    const char* name;
    const char* mode;  // "bound": bind() to the port; "search": the only local port
    int timestamps, reuse, recycle;
    const char* wait;    // seconds before each connect after the first
    const char* errnum;  // what those connects give (0: success)
    bool reused;
  } cases[] = {
      {"bound port, peer with timestamps", "bound", 1, 0, 0, "0", "0", true},
      {"bound port, peer without timestamps", "bound", 0, 0, 0, "0", "126", false},
      {"port search without tcp_tw_reuse", "search", 1, 0, 0, "2", "126", false},
      {"port search within a second", "search", 1, 1, 0, "0", "126", false},
      {"port search after two seconds", "search", 1, 1, 0, "2", "0", true},
      {"bound port with recycling", "bound", 1, 0, 1, "0", "0", true},
  };
  ktest::inet_up();
  const int saved_ts = sysctl_tcp_timestamps, saved_reuse = sysctl_tcp_tw_reuse;
  const int saved_recycle = tcp_death_row.sysctl_tw_recycle;
  const int saved_ports[2] = {sysctl_local_ports[0], sysctl_local_ports[1]};
  for (const auto& c : cases) {
    tcp_clock clock;
    KEXPECT_EQ(ktest::set_lo_up(true), 0);
    sysctl_tcp_timestamps = c.timestamps;
    sysctl_tcp_tw_reuse = c.reuse;
    tcp_death_row.sysctl_tw_recycle = c.recycle;
    if (!strcmp(c.mode, "search")) sysctl_local_ports[0] = sysctl_local_ports[1] = 40026;
    tcp_counts before = counts();
    u32 recycled = tcp_ext_statistics[TCPEXT_TWRECYCLED];
    run_case("tw_reuse", c.mode, c.wait, c.errnum);
    KEXPECT_EQ(tcp_ext_statistics[TCPEXT_TWRECYCLED] - recycled, c.reused ? 2u : 0u);
    // One TIME_WAIT pair is left: the last connection's (or the first's).
    KEXPECT_EQ(counts().tw - before.tw, 1);
    sysctl_local_ports[0] = saved_ports[0];
    sysctl_local_ports[1] = saved_ports[1];
    // Recycled, it is gone within seconds; else it takes the full minute.
    let_time_pass(5);
    KEXPECT_EQ(counts().tw - before.tw, c.recycle ? 0 : 1);
    let_time_pass(61);
    KEXPECT_EQ(counts().tw, before.tw);
    KEXPECT_EQ(counts().orphans, 0);
    ktest::reset_lo();
  }
  sysctl_tcp_timestamps = saved_ts;
  sysctl_tcp_tw_reuse = saved_reuse;
  tcp_death_row.sysctl_tw_recycle = saved_recycle;
}

KTEST(tcp_user, many_connections) {
  ktest::inet_up();
  tcp_clock clock;
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  tcp_counts before = counts();
  run_case("many", "100", "1000");
  tcp_counts mid = counts();
  KEXPECT(mid.tw > 0);
  KEXPECT(mid.tw <= tcp_death_row.sysctl_max_tw_buckets);
  constexpr size_t size = 1 << 20;
  auto* text = static_cast<char*>(kmalloc(size, GFP_KERNEL));
  KEXPECT(ktest::proc_net_text("tcp", text, size) > 0);
  // Every line is 149 characters and a newline; TIME_WAIT lines show 06 and timer 3.
  KEXPECT(strstr(text, " 06 00000000:00000000 03:") != nullptr);
  for (const char* p = text; *p;) {
    const char* nl = strchr(p, '\n');
    KEXPECT(nl && nl - p == 149);
    if (!nl) break;
    p = nl + 1;
  }
  kfree(text);
  let_time_pass(61);
  tcp_counts after = counts();
  KEXPECT_EQ(after.tw, 0);
  KEXPECT_EQ(after.inuse, before.inuse);
  KEXPECT_EQ(after.orphans, 0);
  KEXPECT_EQ(after.alloc, before.alloc);
  ktest::reset_lo();
}

// The metrics cache through generic netlink: the entry a connection leaves,
// get, dump, delete and flush, and their errors.
KTEST(tcp_user, metrics_over_netlink) {
  ktest::inet_up();
  tcp_clock clock;
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  run_program("tcp_metrics", "netlink");
  let_time_pass(61);
  ktest::reset_lo();
}

// Fast Open cookies: a send with MSG_FASTOPEN asks the listener for one and
// the client's cache keeps it, the listener's cookie for the address.
KTEST(tcp_user, fastopen_cookie) {
  ktest::inet_up();
  ktest::crypto_algs_up();
  const u8 key[TCP_FASTOPEN_KEY_LENGTH] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  KEXPECT_EQ(tcp_fastopen_reset_cipher(key, sizeof key), 0);
  tcp_clock clock;
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  tcp_metrics_flush(&init_net);
  int saved = sysctl_tcp_fastopen;
  sysctl_tcp_fastopen = 0;
  run_program("tcp_metrics", "fastopen_off");
  sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE;
  run_program("tcp_metrics", "fastopen_cookie");
  sysctl_tcp_fastopen = saved;
  tcp_fastopen_cookie valid{};
  tcp_fastopen_cookie_gen(ktest::LOOPBACK, &valid);
  rcu_read_lock();
  const tcp_metrics_entry* tm = tcp_metrics_find(&init_net, ktest::LOOPBACK);
  KEXPECT(tm && tm->fo_cookie.len == valid.len && !memcmp(tm->fo_cookie.val, valid.val, TCP_FASTOPEN_COOKIE_SIZE));
  rcu_read_unlock();
  let_time_pass(61);
  ktest::reset_lo();
}

// Data in the SYN between MIPS programs: with a cookie, before the client
// hears the SYN-ACK, with a cookie made stale by a new key, and without a
// cookie where the settings allow it. The counters tell which SYNs carried
// data and which the listener took.
KTEST(tcp_user, fastopen_data) {
  ktest::inet_up();
  ktest::crypto_algs_up();
  const u8 key[TCP_FASTOPEN_KEY_LENGTH] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  KEXPECT_EQ(tcp_fastopen_reset_cipher(key, sizeof key), 0);
  tcp_clock clock;
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  tcp_metrics_flush(&init_net);
  tcp_counts before = counts();
  int saved = sysctl_tcp_fastopen;
  struct fo_counts {
    u32 active, passive, fail, reqd, retrans;
  };
  auto now = [] {
    return fo_counts{tcp_ext_statistics[TCPEXT_FASTOPENACTIVE], tcp_ext_statistics[TCPEXT_FASTOPENPASSIVE],
                     tcp_ext_statistics[TCPEXT_FASTOPENPASSIVEFAIL], tcp_ext_statistics[TCPEXT_FASTOPENCOOKIEREQD],
                     tcp_statistics[TCP_MIB_RETRANSSEGS]};
  };
  sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE;
  fo_counts c0 = now();
  // The first send asks for the cookie; the next three carry data with it.
  run_program("tcp_metrics", "fastopen_data");
  fo_counts c1 = now();
  KEXPECT_EQ(c1.reqd - c0.reqd, 1u);
  KEXPECT_EQ(c1.active - c0.active, 2u);
  KEXPECT_EQ(c1.passive - c0.passive, 3u);  // the request and the two cookies
  KEXPECT_EQ(c1.fail - c0.fail, 0u);
  run_program("tcp_metrics", "fastopen_early");
  fo_counts c2 = now();
  KEXPECT_EQ(c2.active - c1.active, 2u);  // the program's first send too
  KEXPECT_EQ(c2.fail - c1.fail, 0u);
  KEXPECT(c2.retrans > c1.retrans);  // the SYN-ACK and the early answer went again

  const u8 other[TCP_FASTOPEN_KEY_LENGTH] = {1, 1, 2, 3, 5, 8, 13, 21};
  KEXPECT_EQ(tcp_fastopen_reset_cipher(other, sizeof other), 0);
  run_program("tcp_metrics", "fastopen_stale");
  fo_counts c3 = now();
  KEXPECT_EQ(c3.active - c2.active, 1u);
  KEXPECT_EQ(c3.fail - c2.fail, 1u);
  KEXPECT(c3.retrans > c2.retrans);  // the SYN's data, sent again
  tcp_fastopen_cookie valid{};
  tcp_fastopen_cookie_gen(ktest::LOOPBACK, &valid);
  rcu_read_lock();
  const tcp_metrics_entry* tm = tcp_metrics_find(&init_net, ktest::LOOPBACK);
  KEXPECT(tm && tm->fo_cookie.len == valid.len && !memcmp(tm->fo_cookie.val, valid.val, TCP_FASTOPEN_COOKIE_SIZE));
  rcu_read_unlock();

  tcp_metrics_flush(&init_net);
  sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE | TFO_CLIENT_NO_COOKIE | TFO_SERVER_COOKIE_NOT_REQD;
  run_program("tcp_metrics", "fastopen_bare");
  fo_counts c4 = now();
  KEXPECT_EQ(c4.active - c3.active, 1u);
  KEXPECT_EQ(c4.passive - c3.passive, 1u);
  KEXPECT_EQ(c4.reqd - c3.reqd, 0u);
  // A listener's queue from the setting alone (its limit the backlog).
  tcp_metrics_flush(&init_net);
  sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE | TFO_SERVER_QLEN_BACKLOG;
  run_program("tcp_metrics", "fastopen_implicit");
  KEXPECT_EQ(now().reqd - c4.reqd, 1u);
  sysctl_tcp_fastopen = saved;

  let_time_pass(61);
  tcp_counts after = counts();
  KEXPECT_EQ(after.inuse, before.inuse);
  KEXPECT_EQ(after.orphans, 0);
  KEXPECT_EQ(after.alloc, before.alloc);
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
