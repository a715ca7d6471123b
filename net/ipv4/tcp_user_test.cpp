// TCP between MIPS programs over lo through the real system calls: every
// case of user/programs/tcp_stream.c, with the kernel's own view (socket
// counts, TIME_WAIT socks, /proc/net/tcp, counters) checked around them.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../fs/ktest_user.h"
#include "ktest_inet.h"

namespace zelvo {
namespace {

template <typename... Args>
void run_case(const char* name, Args... args) {
  ktest::exec_env env;
  ktest::program_run run(env, "tcp_stream", name, args...);
  char expected[64];
  snprintf(expected, sizeof expected, "%s: ok\n", name);
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), expected);
  KEXPECT_EQ(run.status, 0);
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

KTEST(tcp_user, stream_cases_over_lo) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  tcp_counts before = counts();
  u32 resets = tcp_statistics[TCP_MIB_OUTRSTS];
  const char* const cases[] = {"echo", "refused", "urgent", "reset", "zero_window"};
  for (const char* name : cases) run_case(name);
  KEXPECT(tcp_statistics[TCP_MIB_OUTRSTS] >= resets + 2);  // the refused SYNs and the close with unread data
  let_time_pass(61);
  tcp_counts after = counts();
  KEXPECT_EQ(after.inuse, before.inuse);
  KEXPECT_EQ(after.orphans, 0);
  KEXPECT_EQ(after.tw, 0);
  KEXPECT_EQ(after.alloc, before.alloc);
  ktest::reset_lo();
}

// Bulk both ways (4 MB each; the CI size), digests checked by the programs.
KTEST(tcp_user, bulk_both_ways) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  run_case("bulk", "4194304");
  ktest::reset_lo();
}

// The receiver's filter drops every segment whose IP identification is a
// multiple of 16: the data still arrives whole, through retransmissions.
KTEST(tcp_user, loss_recovery) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  u32 retrans = tcp_statistics[TCP_MIB_RETRANSSEGS];
  run_case("loss", "2097152");
  KEXPECT(tcp_statistics[TCP_MIB_RETRANSSEGS] > retrans);
  ktest::reset_lo();
}

// 100 connections at once and 1,000 one after the other: the accepting side
// closes first and keeps TIME_WAIT socks, bounded and gone a minute later;
// every count returns to where it was.
KTEST(tcp_user, many_connections) {
  ktest::inet_up();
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
  const char* tw_line = strstr(text, " 06 00000000:00000000 03:");
  KEXPECT(tw_line != nullptr);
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

// Time-outs in virtual time: a SYN never answered (6 retries, 127 s) and
// keepalive probes left unanswered.
KTEST(tcp_user, timeouts) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  run_case("syn_timeout");
  run_case("keepalive");
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
