// A passive Fast Open child whose handshake is still open judges each
// segment as its request would: a SYN inside the window is answered with a
// reset but leaves the child, a segment beyond the window gets an ACK and
// is dropped, and a reset inside the window ends the child.
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_request_sock.h>
#include <zelvo/printk.h>
#include <zelvo/socket.h>

#include "../../crypto/ktest_crypto.h"
#include "ktest_tcp.h"

namespace zelvo {
namespace {

constexpr u16 SERVER_PORT = 5470;

KTEST(tcp_fastopen_child, segments_are_judged_against_the_request) {
  ktest::inet_up();
  ktest::crypto_algs_up();
  KASSERT_EQ(ktest::set_lo_up(true), 0);
  const int saved = sysctl_tcp_fastopen;
  // Data in the SYN without any cookie, on both ends.
  sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE | TFO_CLIENT_NO_COOKIE | TFO_SERVER_COOKIE_NOT_REQD;
  socket* listener = nullptr;
  socket* client = nullptr;
  KASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &listener), 0);
  KASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &client), 0);
  sockaddr_in addr{AF_INET, cpu_to_be16(SERVER_PORT), ktest::LOOPBACK, {}};
  KEXPECT_EQ(kernel_bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  KEXPECT_EQ(kernel_listen(listener, 4), 0);
  int qlen = 4;
  KEXPECT_EQ(kernel_setsockopt(listener, SOL_TCP, TCP_FASTOPEN, &qlen, sizeof qlen), 0);

  // The client's SYN carries data; the client then holds its sock, so the
  // SYN-ACK waits in its backlog and the child's handshake stays open.
  char data[] = "bare";
  kvec v{data, 4};
  msghdr m{};
  m.msg_name = &addr;
  m.msg_namelen = sizeof addr;
  m.msg_flags = MSG_FASTOPEN | MSG_DONTWAIT;
  local_bh_disable();
  KEXPECT_EQ(kernel_sendmsg(client, &m, &v, 1, 4), 4);
  lock_sock(client->sk);
  local_bh_enable();
  request_sock* req = inet_csk(listener->sk)->icsk_accept_queue.accept_tail;
  KASSERT(req && req->child_sock);
  sock* child = req->child_sock;
  KASSERT(tcp_sk(child)->fastopen_req_sock == req);
  KEXPECT_EQ(child->sk_state, TCP_SYN_RECV);
  const u16 cport = ktest::local_port(client);

  static const struct {
    const char* name;
    u8 flags;
    u32 beyond;  // bytes past the request's window edge; 0: at its left edge
    u32 resets, acks;  // segments the child sends in answer
    bool child_ends;
  } rows[] = {
      {"a SYN inside the window", TCPHDR_SYN, 0, 1, 0, false},
      {"data beyond the window", TCPHDR_ACK, 1000, 0, 1, false},
      {"a reset inside the window", TCPHDR_RST, 0, 0, 0, true},
  };
  for (const auto& r : rows) {
    const u32 seq = req->recv_next + (r.beyond ? req->recv_window + r.beyond : 0);
    const ktest::segment seg{r.name, r.flags, 5, 0, 0, 65535, 0, {}, r.flags == TCPHDR_ACK ? 10u : 0u};
    const u32 rsts = tcp_statistics[TCP_MIB_OUTRSTS], segs = tcp_statistics[TCP_MIB_OUTSEGS];
    ktest::receive(ktest::tcp_frame(seg, cport, SERVER_PORT, seq, tcp_sk(child)->send_next));
    const u32 sent_rsts = tcp_statistics[TCP_MIB_OUTRSTS] - rsts;
    bool ok = KEXPECT_EQ(sent_rsts, r.resets);
    ok &= KEXPECT_EQ(tcp_statistics[TCP_MIB_OUTSEGS] - segs - sent_rsts, r.acks);
    const int state = r.child_ends ? static_cast<int>(TCP_CLOSE) : static_cast<int>(TCP_SYN_RECV);
    ok &= KEXPECT_EQ(static_cast<int>(child->sk_state), state);
    ok &= KEXPECT_EQ(tcp_sk(child)->fastopen_req_sock == nullptr, r.child_ends);
    if (!ok) printk("%s\n", r.name);
  }
  release_sock(client->sk);
  sock_release(client);
  sock_release(listener);
  sysctl_tcp_fastopen = saved;
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
