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
  request_sock* req = inet_csk(listener->sk)->icsk_accept_queue.rskq_accept_tail;
  return req ? req->sk : nullptr;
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

}  // namespace
}  // namespace zelvo
