// Deferred accept: a listener that asked for it makes no child for a bare
// final ACK, only for the first segment with data; the option's seconds are
// kept as SYN-ACK retransmissions.
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_request_sock.h>
#include <zelvo/printk.h>
#include <zelvo/socket.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

constexpr u16 DEFER_PORT = 5240;

int set_defer(socket* s, int seconds) {
  return kernel_setsockopt(s, SOL_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
}

int get_defer(socket* s) {
  int v = -1;
  u32 len = sizeof v;
  KEXPECT_EQ(kernel_getsockopt(s, SOL_TCP, TCP_DEFER_ACCEPT, &v, &len), 0);
  return v;
}

KTEST(tcp_defer_accept, seconds_round_up_to_whole_retransmissions) {
  static const struct {
    int seconds;
    u8 retransmissions;
    int read_back;
  } rows[] = {
      {-5, 0, 0}, {0, 0, 0}, {1, 1, 1}, {2, 2, 3}, {3, 2, 3}, {10, 4, 15}, {200, 8, 247},
  };
  ktest::bare_tcp t;
  for (const auto& r : rows) {
    KEXPECT_EQ(set_defer(t.sock_, r.seconds), 0);
    bool ok = KEXPECT_EQ(inet_csk(t.sk)->icsk_accept_queue.rskq_defer_accept, r.retransmissions);
    ok &= KEXPECT_EQ(get_defer(t.sock_), r.read_back);
    if (!ok) printk("seconds: %d\n", r.seconds);
  }
}

KTEST(tcp_defer_accept, bare_ack_waits_and_data_makes_the_child) {
  socket* listener = nullptr;
  socket* client = nullptr;
  ktest::inet_up();
  ktest::set_lo_up(true);
  KASSERT(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &listener) == 0);
  sockaddr_in addr{AF_INET, cpu_to_be16(DEFER_PORT), ktest::LOOPBACK, {}};
  KEXPECT_EQ(kernel_bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  KEXPECT_EQ(set_defer(listener, 5), 0);
  KEXPECT_EQ(kernel_listen(listener, 4), 0);
  sock* lsk = listener->sk;
  const u32 drops = tcp_ext_stat("TCPDeferAcceptDrop");

  KASSERT(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &client) == 0);
  kernel_connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr, O_NONBLOCK);
  local_bh_disable();
  local_bh_enable();  // the handshake runs here
  KEXPECT_EQ(client->sk->sk_state, TCP_ESTABLISHED);
  // The bare ACK is held back: the request stays, marked acknowledged.
  KEXPECT_EQ(lsk->ack_backlog, 0);
  KEXPECT_EQ(inet_csk_reqsk_queue_len(lsk), 1);
  KEXPECT_EQ(tcp_ext_stat("TCPDeferAcceptDrop") - drops, 1u);
  request_sock** link;
  request_sock* req =
      inet_csk_search_req(lsk, &link, cpu_to_be16(ktest::local_port(client)), ktest::LOOPBACK, ktest::LOOPBACK);
  KASSERT(req != nullptr);
  KEXPECT(req->acked);

  char data[] = "hello";
  KEXPECT_EQ(ktest::send_over_lo(client, data, 5), 5);
  KEXPECT_EQ(lsk->ack_backlog, 1);
  KEXPECT_EQ(inet_csk_reqsk_queue_len(lsk), 0);
  request_sock* done = inet_csk(lsk)->icsk_accept_queue.accept_head;
  KASSERT(done && done->child_sock);
  KEXPECT_EQ(done->child_sock->sk_state, TCP_ESTABLISHED);
  KEXPECT_EQ(skb_queue_len(&done->child_sock->receive_queue), 1u);

  sock_release(client);
  sock_release(listener);
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
