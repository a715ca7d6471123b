// The receive window a connection offers and the MSS it advertises: the
// cap for peers that read the window as signed
// (tcp_workaround_signed_windows), the share of the buffer kept for the
// application (tcp_app_win), and the MSS taken from the route.
#include <zelvo/ktest.h>
#include <zelvo/net/route.h>
#include <zelvo/net/tcp.h>
#include <zelvo/printk.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

constexpr u16 APP_WIN_PORT = 4771;
constexpr u16 SIGNED_PORT = 4781;
constexpr u16 UPDATE_PORT = 4795;

struct setting {
  int* where;
  int saved;
  setting(int* w, int value) : where(w), saved(*w) { *w = value; }
  ~setting() { *where = saved; }
};

KTEST(tcp_window, signed_window_workaround_caps_what_is_offered) {
  static const struct {
    int workaround;
    bool wscale_ok;
    u32 initial;  // from 60000 bytes of space, MSS 1000
    u32 field_max;  // the largest window field once established without scaling
  } rows[] = {
      {0, false, 60000, 65535},
      {1, false, 32767, 32767},
      {1, true, 32767, 32767},
  };
  u16 port = SIGNED_PORT;
  for (const auto& r : rows) {
    setting w(&sysctl_tcp_workaround_signed_windows, r.workaround);
    u32 wnd = 0, clamp = 0;
    u8 wscale = 0;
    tcp_select_initial_window(60000, 1000, &wnd, &clamp, r.wscale_ok, &wscale);
    KEXPECT_EQ(wnd, r.initial);
    // An established connection without window scaling and plenty of room.
    ktest::lo_connection conn(++port);
    sock* csk = conn.client->sk;
    tcp_sock* tp = tcp_sk(csk);
    csk->sk_rcvbuf = 1 << 20;
    tp->rx_opt.recv_wscale = 0;
    tp->recv_window_threshold = 1 << 20;
    local_bh_disable();
    u32 field = tcp_select_window(csk);
    local_bh_enable();
    if (!KEXPECT_EQ(field, r.field_max)) printk("workaround %d\n", r.workaround);
  }
}

// After a read, a window update goes out only when it moves the window's
// right edge a good way. Without window scaling the field tops out at
// 65535: an "update" of a window already offered whole would reach the
// peer as a duplicate ACK, and three of them make it resend data that
// arrived.
KTEST(tcp_window, a_read_announces_only_a_window_that_moves) {
  static const struct {
    u32 unannounced;  // bytes received since the last window update
    u32 acks;         // segments the read sends
  } rows[] = {{0, 0}, {20000, 0}, {40000, 1}};
  u16 port = UPDATE_PORT;
  for (const auto& r : rows) {
    ktest::lo_connection conn(++port);
    sock* csk = conn.client->sk;
    tcp_sock* tp = tcp_sk(csk);
    lock_sock(csk);
    csk->sk_rcvbuf = 1 << 20;
    tp->rx_opt.recv_wscale = 0;
    tp->recv_window_threshold = 1 << 20;
    tp->recv_window = 65535;
    tp->update_recv_seq = tp->recv_next - r.unannounced;
    const u32 out = tcp_statistics[TCP_MIB_OUTSEGS];
    tcp_cleanup_rbuf(csk, 1000);
    if (!KEXPECT_EQ(tcp_statistics[TCP_MIB_OUTSEGS] - out, r.acks)) printk("%u unannounced\n", r.unannounced);
    release_sock(csk);
  }
}

KTEST(tcp_window, app_win_keeps_part_of_the_buffer_from_the_window) {
  static const struct {
    int app_win;
    const char* what;
  } rows[] = {{31, "one segment kept back"}, {1, "half the buffer kept back"}, {0, "the whole buffer offered"}};
  // Segments small beside the buffer, so that the share shows.
  ktest::inet_up();
  int mtu = ktest::loopback()->mtu;
  KASSERT_EQ(ktest::set_lo_mtu(1500), 0);
  u16 port = APP_WIN_PORT;
  for (const auto& r : rows) {
    setting a(&sysctl_tcp_app_win, r.app_win);
    ktest::lo_connection conn(++port);
    sock* csk = conn.client->sk;
    tcp_sock* tp = tcp_sk(csk);
    u32 maxwin = tcp_win_from_space(static_cast<u32>(csk->sk_rcvbuf));
    u32 mss = tp->advertised_mss;
    u32 want = maxwin;
    if (r.app_win == 31) want = maxwin - mss;
    if (r.app_win == 1) want = maxwin - (maxwin >> 1);
    KEXPECT(maxwin > 8 * mss);
    if (!KEXPECT_EQ(tp->recv_window_threshold, want)) printk("%s: buffer window %u, mss %u\n", r.what, maxwin, mss);
  }
  ktest::set_lo_mtu(mtu);
}

KTEST(tcp_window, advertised_mss_comes_from_the_device_not_the_path) {
  static const struct {
    int dev_mtu;
    u32 path_mtu;  // learned for the route; 0 none
    u16 mss;
  } rows[] = {{1500, 0, 1460}, {1500, 1000, 1460}, {200, 0, 256}, {65536, 0, 65495}};
  ktest::inet_up();
  int mtu = ktest::loopback()->mtu;
  ipv4_route* rt = rt_dst_alloc(ktest::loopback(), false, false, false);
  KASSERT(rt != nullptr);
  for (const auto& r : rows) {
    KASSERT_EQ(ktest::set_lo_mtu(r.dev_mtu), 0);
    rt->rt_pmtu = r.path_mtu;
    if (!KEXPECT_EQ(advertised_mss_of(rt), r.mss)) printk("device MTU %d, path MTU %u\n", r.dev_mtu, r.path_mtu);
  }
  ktest::set_lo_mtu(mtu);
  ktest::reset_lo();
  ip_rt_put(rt);
  rcu_barrier();
}

}  // namespace
}  // namespace zelvo
