// CUBIC driven through its hooks with made-up ACK timings: the cube root,
// the reductions on loss, and where HyStart ends slow start for each way of
// detecting a full pipe.
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/module.h>
#include <zelvo/moduleparam.h>
#include <zelvo/net/tcp.h>
#include <zelvo/printk.h>
#include <zelvo/sysfs.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

// A closed TCP socket under CUBIC whose ACKs the test makes up: time,
// RTT and acknowledged sequence of each.
struct cubic_sock {
  socket* sock_ = nullptr;
  sock* sk = nullptr;
  tcp_sock* tp = nullptr;

  explicit cubic_sock(u32 cwnd) {
    ktest::inet_up();
    sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock_);
    sk = sock_->sk;
    tp = tcp_sk(sk);
    tp->send_next = 1000;
    tp->cwnd = cwnd;
    tp->ssthresh = TCP_INFINITE_SSTHRESH;
    inet_csk(sk)->cong_ops = &cubictcp;
    cubictcp.setup(sk);
  }
  ~cubic_sock() { sock_release(sock_); }
  cubic_state* ca() const { return inet_csk_ca<cubic_state>(sk); }
  // One ACK of one segment, after_ms after the previous one, as the ACK
  // path calls the hooks; the window is in full use.
  void ack(u32 after_ms, s32 rtt_ms, u32 seq) {
    jiffies_64 = jiffies_64 + msecs_to_jiffies(after_ms);
    cubictcp.on_segments_acked(sk, 1, rtt_ms < 0 ? -1 : rtt_ms * 1000);
    cubictcp.grow_cwnd(sk, seq, tp->cwnd);
  }
};

KTEST(tcp_cubic, cube_root_of_small_and_large_values) {
  static const struct {
    u64 a;
    u32 low, high;
  } rows[] = {
      {0, 0, 0},         {1, 1, 1},           {3, 1, 1},         {64, 4, 4},
      {1000, 9, 11},     {1u << 30, 1020, 1028}, {27000000, 298, 302}, {1ull << 45, 32700, 32800},
  };
  for (const auto& r : rows) {
    u32 root = cubic_root(r.a);
    if (!KEXPECT(root >= r.low && root <= r.high)) printk("cube root of %llu: %u\n", static_cast<unsigned long long>(r.a), root);
  }
}

// Fast convergence lowers the plateau when a loss comes before the last
// one's window was reached; an undo restores the window the loss found; the window before any loss grows at most 5% per
// RTT; an ACK without an RTT sample changes only the ACK ratio.
KTEST(tcp_cubic, reductions_and_growth_limits) {
  cubic_sock c(100);
  KEXPECT_EQ(cubictcp.next_ssthresh(c.sk), 70u);
  KEXPECT_EQ(c.ca()->window_max, 100u);
  KEXPECT_EQ(c.ca()->cwnd_at_loss, 100u);
  c.tp->cwnd = 80;
  KEXPECT_EQ(cubictcp.next_ssthresh(c.sk), 56u);
  KEXPECT_EQ(c.ca()->window_max, 68u);
  // The second loss proves spurious: the window it found comes back.
  c.tp->cwnd = 56;
  KEXPECT_EQ(cubictcp.undo_window(c.sk), 80u);
  c.tp->cwnd = 90;
  KEXPECT_EQ(cubictcp.undo_window(c.sk), 90u);

  cubic_sock fresh(40);
  fresh.tp->ssthresh = 20;
  fresh.ack(1, -1, 900);
  KEXPECT_EQ(fresh.ca()->min_delay, 0u);
  KEXPECT_EQ(fresh.ca()->ack_ratio, static_cast<u16>(31));
  KEXPECT(fresh.ca()->acks_per_step >= 1u && fresh.ca()->acks_per_step <= 10u);

  // A timeout forgets the plateau.
  cubictcp.state_changed(c.sk, CA_LOSS);
  KEXPECT_EQ(c.ca()->window_max, 0u);
  KEXPECT_EQ(c.ca()->ack_ratio, static_cast<u16>(32));
}

enum class pattern { ack_train, delay_rise };

// Slow start from 8 segments: eight ACKs 5 ms apart with a 10 ms RTT bring
// the window to 16 and set the minimum RTT; then a new round starts whose
// ACKs come either 1 ms apart with the same RTT (a train that passes half
// the minimum RTT at its sixth ACK) or 5 ms apart with a 20 ms RTT (a rise
// the eighth sample confirms).
u32 ssthresh_after(pattern p) {
  cubic_sock c(8);
  for (int i = 0; i < 8; ++i) c.ack(5, 10, 900);
  KEXPECT_EQ(c.tp->cwnd, 16u);
  KEXPECT_EQ(c.ca()->min_delay, 80u);
  c.tp->send_next = 5000;
  c.ack(5, 10, 1001);  // passes the round's end: a new round from here
  for (int i = 0; i < 12; ++i) {
    if (p == pattern::ack_train) c.ack(1, 10, 2000);
    else c.ack(5, 20, 2000);
  }
  return c.tp->ssthresh;
}

KTEST(tcp_cubic, hystart_leaves_slow_start_where_it_detects_a_full_pipe) {
  constexpr u32 NONE = TCP_INFINITE_SSTHRESH;
  static const struct {
    const char* name;
    int hystart, detect, low_window;
    pattern p;
    u32 ssthresh;
  } rows[] = {
      {"train, both exits", 1, 3, 16, pattern::ack_train, 22},
      {"delay, both exits", 1, 3, 16, pattern::delay_rise, 24},
      {"train, delay exit only", 1, 2, 16, pattern::ack_train, NONE},
      {"delay, train exit only", 1, 1, 16, pattern::delay_rise, NONE},
      {"train, off", 0, 3, 16, pattern::ack_train, NONE},
      {"delay, off", 0, 3, 16, pattern::delay_rise, NONE},
      {"train, window below the low window", 1, 3, 32, pattern::ack_train, NONE},
  };
  for (const auto& r : rows) {
    cubic_hystart = r.hystart;
    cubic_hystart_detect = r.detect;
    cubic_hystart_low_window = r.low_window;
    if (!KEXPECT_EQ(ssthresh_after(r.p), r.ssthresh)) printk("row: %s\n", r.name);
  }
  cubic_hystart = 1;
  cubic_hystart_detect = HYSTART_ACK_TRAIN | HYSTART_DELAY;
  cubic_hystart_low_window = 16;
}

// The tunables appear under /sys/module/tcp_cubic/parameters, writable
// except the scaling constant the curve was computed with at registration.
KTEST(tcp_cubic, tunables_are_module_parameters) {
  if (!module_sysfs_initialized) KEXPECT_EQ(param_sysfs_init(), 0);
  static const struct {
    const char* name;
    u16 mode;
  } rows[] = {
      {"fast_convergence", 0644}, {"beta", 0644},    {"initial_ssthresh", 0644},   {"bic_scale", 0444},
      {"tcp_friendliness", 0644}, {"hystart", 0644}, {"hystart_detect", 0644},     {"hystart_low_window", 0644},
      {"hystart_ack_delta", 0644},
  };
  sysfs_dirent* dir = sysfs_get_dirent(sysfs_get_dirent(nullptr, nullptr, "module"), nullptr, "tcp_cubic");
  if (dir) dir = sysfs_get_dirent(dir, nullptr, "parameters");
  KASSERT(dir != nullptr);
  for (const auto& r : rows) {
    sysfs_dirent* sd = sysfs_get_dirent(dir, nullptr, r.name);
    if (!KEXPECT_EQ(sd ? static_cast<u32>(sd->s_mode & 07777) : 0u, static_cast<u32>(r.mode))) printk("parameter %s\n", r.name);
  }
}

}  // namespace
}  // namespace zelvo
