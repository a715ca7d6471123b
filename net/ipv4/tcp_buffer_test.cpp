// Receive buffers at establishment: whatever the MSS, the buffer holds at
// least two full segments, so a sender on lo's 64 KB MTU need not wait for
// the reader after every segment; a buffer the user set stays as set.
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

constexpr u16 SERVER_PORT = 4780;

KTEST(tcp_rx, segment_memory_is_the_least_whose_window_share_covers_the_segment) {
  const u32 sizes[] = {TCP_MIN_MSS, TCP_MSS_DEFAULT, 1448, 8948, 65483};
  for (u32 mss : sizes) {
    u32 mem = tcp_segment_memory(mss);
    KEXPECT(mem >= mss + TCP_SEGMENT_OVERHEAD);
    KEXPECT(tcp_win_from_space(mem) >= mss);
    KEXPECT(mem == mss + TCP_SEGMENT_OVERHEAD || tcp_win_from_space(mem - 128) < mss);
  }
}

// The newest connection waiting in the listener's accept queue.
sock* newest_child(socket* listener) {
  request_sock* req = inet_csk(listener->sk)->icsk_accept_queue.accept_tail;
  return req ? req->child_sock : nullptr;
}

KTEST(tcp_rx, receive_buffer_holds_two_segments_of_a_large_mss) {
  const struct {
    const char* name;
    int mtu;
    int user_rcvbuf;  // 0: not set
  } cases[] = {
      {"lo's 64 KB MTU", 65536, 0},
      {"an Ethernet MTU", 1500, 0},
      {"buffer set by the user", 65536, 8192},
  };
  ktest::inet_up();
  int mtu = ktest::loopback()->mtu;
  u16 port = SERVER_PORT;
  for (const auto& c : cases) {
    KEXPECT_EQ(ktest::set_lo_mtu(c.mtu), 0);
    ktest::lo_connection conn(++port);
    if (c.user_rcvbuf) {
      KEXPECT_EQ(kernel_setsockopt(conn.server, SOL_SOCKET, SO_RCVBUF, &c.user_rcvbuf, sizeof c.user_rcvbuf), 0);
      conn.connect();
    }
    sock* child = newest_child(conn.server);
    KEXPECT(child != nullptr);
    if (!child) continue;
    const tcp_sock* tp = tcp_sk(child);
    int two_segments = static_cast<int>(2 * tcp_segment_memory(tp->advertised_mss));
    if (c.user_rcvbuf) {
      KEXPECT_EQ(child->sk_rcvbuf, conn.server->sk->sk_rcvbuf);
      KEXPECT(child->sk_rcvbuf < two_segments);
      continue;
    }
    KEXPECT(child->sk_rcvbuf >= two_segments);
    KEXPECT(child->sk_rcvbuf >= sysctl_tcp_rmem[1]);  // never below the default
    if (c.mtu < 65536) continue;

    // Two full segments reach the peer before it reads anything.
    u32 mss = tcp_current_mss(conn.client->sk);
    u32 len = 2 * mss;
    u8* data = static_cast<u8*>(kmalloc(len, GFP_KERNEL));
    KEXPECT(data != nullptr);
    if (!data) continue;
    memset(data, 'z', len);
    KEXPECT_EQ(ktest::send_over_lo(conn.client, data, len), static_cast<int>(len));
    KEXPECT_EQ(tp->recv_next - tp->read_seq, len);
    kfree(data);
  }
  KEXPECT_EQ(ktest::set_lo_mtu(mtu), 0);
}

// The receiver's RTT: the first sample sets it, a timestamp sample is
// smoothed in by an eighth, a window-based one only ever lowers it.
KTEST(tcp_rx, receiver_rtt_estimate) {
  tcp_sock tp{};
  const struct {
    u32 sample;
    bool window_based;
    u32 rtt;  // jiffies x 8 afterwards
  } steps[] = {{0, true, 8}, {20, true, 8}, {20, false, 8 + 20 - 1}, {2, true, 16}, {40, false, 16 + 40 - 2}};
  for (const auto& st : steps) {
    tcp_rcv_rtt_update(&tp, st.sample, st.window_based);
    KEXPECT_EQ(tp.recv_rtt, st.rtt);
  }
}

// A reader that took N bytes in one receiver RTT gets a buffer of 2N
// bytes' worth of segments and a window threshold that opens with it;
// sooner than one RTT nothing changes, and a locked buffer stays as set.
KTEST(tcp_rx, receive_buffer_follows_what_the_reader_takes_per_rtt) {
  ktest::inet_up();
  const int lo_mtu = ktest::loopback()->mtu;
  KEXPECT_EQ(ktest::set_lo_mtu(1500), 0);
  ktest::lo_connection conn(SERVER_PORT + 20);
  sock* child = newest_child(conn.server);
  KASSERT(child != nullptr);
  tcp_sock* tp = tcp_sk(child);
  const u32 taken = 100000;
  const u32 now = static_cast<u32>(jiffies);
  tp->recv_rtt = 8 * 10;
  tp->recv_space = 20000;
  tp->recv_space_seq = tp->read_seq - taken;
  tp->recv_space_time = now - 5;  // half an RTT ago
  tcp_rcv_space_adjust(child);
  KEXPECT_EQ(tp->recv_space, 20000u);
  const int before_rcvbuf = child->sk_rcvbuf;

  tp->recv_space_seq = tp->read_seq - taken;
  tp->recv_space_time = now - 10;
  tcp_rcv_space_adjust(child);
  KEXPECT_EQ(tp->recv_space, 2 * taken);
  u64 want = static_cast<u64>(2 * taken / tp->advertised_mss) * tcp_segment_memory(tp->advertised_mss);
  if (want > static_cast<u64>(sysctl_tcp_rmem[2])) want = static_cast<u64>(sysctl_tcp_rmem[2]);
  KEXPECT(static_cast<int>(want) > before_rcvbuf);
  KEXPECT_EQ(child->sk_rcvbuf, static_cast<int>(want));
  KEXPECT_EQ(tp->recv_window_limit, 2 * taken);
  KEXPECT_EQ(tp->recv_space_seq, tp->read_seq);

  child->user_locks |= SOCK_RCVBUF_LOCK;
  child->sk_rcvbuf = 4096;
  tp->recv_space_seq = tp->read_seq - 4 * taken;
  tp->recv_space_time = now - 10;
  tcp_rcv_space_adjust(child);
  KEXPECT_EQ(tp->recv_space, 8 * taken);
  KEXPECT_EQ(child->sk_rcvbuf, 4096);
  child->user_locks &= ~SOCK_RCVBUF_LOCK;
  KEXPECT_EQ(ktest::set_lo_mtu(lo_mtu), 0);
}

}  // namespace
}  // namespace zelvo
