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
constexpr u16 LIMIT_PORT = 4861;
constexpr u16 CLAMP_PORT = 4871;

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
    u32 initial;  // from 60000 bytes of space, MSS 1000, a route asking for 60 segments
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
    tcp_select_initial_window(60000, 1000, &wnd, &clamp, r.wscale_ok, &wscale, 60);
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
    if (!KEXPECT_EQ(tp->recv_window_limit, want)) printk("%s: buffer window %u, mss %u\n", r.what, maxwin, mss);
    KEXPECT(tp->recv_window_threshold <= want);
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

// The first window is a few segments of the space (ten, fewer but at
// least two for a large MSS, or as many as the route asks); the limit is
// what the window field can carry at the chosen scale.
KTEST(tcp_window, initial_window_and_limit) {
  static const struct {
    const char* name;
    int space;
    u32 mss;
    u32 limit;  // on entry; 0: none
    bool wscale_ok;
    u32 route_segments;
    int rmem_max;
    u32 window, limit_after;
    u8 shift;
  } rows[] = {
      {"ten segments, unscaled", 1 << 20, 1460, 0, false, 0, 1 << 22, 14600, 65535, 0},
      {"ten segments, scaled", 1 << 20, 1460, 0, true, 0, 1 << 22, 14600, 65535u << 7, 7},
      {"two of a large MSS", 1 << 20, 9000, 0, true, 0, 1 << 22, 18000, 65535u << 7, 7},
      {"as many as the route asks", 1 << 20, 1460, 0, true, 40, 1 << 22, 58400, 65535u << 7, 7},
      {"space below ten segments", 10000, 1460, 0, false, 0, 1 << 22, 8760, 65535, 0},
      {"a user limit bounds the space and the scale", 1 << 20, 1460, 30000, true, 0, 1 << 22, 14600, 30000, 0},
      {"no cap when the scale unit exceeds the MSS", 1 << 20, 100, 0, true, 0, 1 << 30, 1048500, 0x3FFFC000, 14},
  };
  setting w(&sysctl_tcp_workaround_signed_windows, 0);
  for (const auto& r : rows) {
    setting rmem(&sysctl_tcp_rmem[2], r.rmem_max), core(&sysctl_rmem_max, r.rmem_max);
    u32 window = 0, limit = r.limit;
    u8 shift = 0xff;
    tcp_select_initial_window(r.space, r.mss, &window, &limit, r.wscale_ok, &shift, r.route_segments);
    bool ok = KEXPECT_EQ(window, r.window);
    ok &= KEXPECT_EQ(limit, r.limit_after);
    ok &= KEXPECT_EQ(shift, r.shift);
    if (!ok) printk("%s\n", r.name);
  }
}

// Both ends choose their window limit at the handshake: the user's clamp
// or a receive buffer the user fixed bounds it, and the window the
// connection offers starts at its first window, not at the limit. A
// disconnect leaves the choice to the next connection.
KTEST(tcp_window, limit_is_chosen_at_the_handshake) {
  static const struct {
    const char* name;
    int rcvbuf;  // SO_RCVBUF on both ends; 0: not set
    int clamp;   // TCP_WINDOW_CLAMP on both ends; 0: not set
  } rows[] = {
      {"defaults", 0, 0},
      {"a user clamp", 0, 20000},
      {"a receive buffer the user fixed", 16384, 0},
  };
  u16 port = LIMIT_PORT;
  for (const auto& r : rows) {
    ktest::lo_connection conn(++port);
    socket* client = nullptr;
    KASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &client), 0);
    socket* const ends[] = {client, conn.server};
    int rcvbuf = r.rcvbuf, clamp = r.clamp;  // option values come from kernel memory
    for (socket* s : ends) {
      if (rcvbuf) KEXPECT_EQ(kernel_setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
      if (clamp) KEXPECT_EQ(kernel_setsockopt(s, SOL_TCP, TCP_WINDOW_CLAMP, &clamp, sizeof clamp), 0);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = cpu_to_be16(conn.port);
    addr.sin_addr = ktest::LOOPBACK;
    kernel_connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr, O_NONBLOCK);
    local_bh_disable();
    local_bh_enable();  // the handshake runs here
    request_sock* req = inet_csk(conn.server->sk)->icsk_accept_queue.accept_tail;
    KASSERT(req && req->child_sock);
    sock* const socks[] = {client->sk, req->child_sock};
    for (sock* sk : socks) {
      const tcp_sock* tp = tcp_sk(sk);
      KEXPECT_EQ(sk->sk_state, TCP_ESTABLISHED);
      const u32 limit = tp->recv_window_limit;
      bool ok = KEXPECT(limit != 0);
      ok &= KEXPECT(limit <= 65535u << tp->rx_opt.recv_wscale);
      ok &= KEXPECT(limit <= tcp_full_space(sk));
      if (r.clamp) ok &= KEXPECT(limit <= static_cast<u32>(r.clamp));
      ok &= KEXPECT(tp->recv_window_threshold <= limit);
      ok &= KEXPECT(tp->recv_window_threshold <= tp->recv_window);
      if (!ok) printk("%s: limit %u, threshold %u, window %u\n", r.name, limit, tp->recv_window_threshold, tp->recv_window);
    }
    int seen = 0;
    u32 len = sizeof seen;
    KEXPECT_EQ(kernel_getsockopt(client, SOL_TCP, TCP_WINDOW_CLAMP, &seen, &len), 0);
    KEXPECT_EQ(static_cast<u32>(seen), tcp_sk(client->sk)->recv_window_limit);
    lock_sock(client->sk);
    tcp_disconnect(client->sk, 0);
    release_sock(client->sk);
    KEXPECT_EQ(tcp_sk(client->sk)->recv_window_limit, 0u);
    sock_release(client);
  }
}

// A user clamp is at least 1112 bytes; 0 only clears it on a closed socket.
KTEST(tcp_window, user_clamp_values) {
  static const struct {
    int value;
    bool connected;
    int result;
    u32 limit;
  } rows[] = {
      {100, false, 0, TCP_MIN_WINDOW_CLAMP},
      {5000, false, 0, 5000},
      {-1, false, 0, 0xffffffffu},
      {0, false, 0, 0},
      {0, true, -EINVAL, 0},
  };
  u16 port = CLAMP_PORT;
  for (const auto& r : rows) {
    ktest::lo_connection conn(++port);
    socket* s = conn.client;
    sock* sk = s->sk;
    if (!r.connected) {
      lock_sock(sk);
      tcp_disconnect(sk, 0);
      release_sock(sk);
      tcp_sk(sk)->recv_window_limit = 4000;
    }
    const u32 before = tcp_sk(sk)->recv_window_limit;
    int value = r.value;
    bool ok = KEXPECT_EQ(kernel_setsockopt(s, SOL_TCP, TCP_WINDOW_CLAMP, &value, sizeof value), r.result);
    ok &= KEXPECT_EQ(tcp_sk(sk)->recv_window_limit, r.result ? before : r.limit);
    if (!ok) printk("value %d, connected %d\n", r.value, r.connected);
  }
}

}  // namespace
}  // namespace zelvo
