// Dropping a connection: from LAST-ACK a reset goes out only while the
// peer still waits for data of ours, and then the owner learns of the
// reset; a close with a zero linger time aborts at once.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/printk.h>
#include <zelvo/socket.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

constexpr int SHUT_WR = 1;  // shutdown()'s "how" for the send half

KTEST(tcp_disconnect, last_ack_resets_only_with_data_unsent) {
  static const struct {
    const char* name;
    u32 unsent;  // bytes queued beyond what was sent
    bool reset;
  } rows[] = {
      {"our FIN is out, nothing else pending", 0, false},
      {"data still waits to be sent", 10, true},
  };
  u16 port = 5260;
  for (const auto& r : rows) {
    ktest::lo_connection conn(port++);
    socket* child = nullptr;
    KASSERT_EQ(kernel_accept(conn.server, &child, O_NONBLOCK), 0);
    sock* sk = child->sk;
    KEXPECT_EQ(kernel_sock_shutdown(conn.client, SHUT_WR), 0);  // the peer's FIN
    local_bh_disable();
    local_bh_enable();
    KEXPECT_EQ(sk->sk_state, TCP_CLOSE_WAIT);
    // The client holds what we send from now on in its backlog, so our FIN
    // stays unacknowledged.
    lock_sock(conn.client->sk);
    KEXPECT_EQ(kernel_sock_shutdown(child, SHUT_WR), 0);
    KEXPECT_EQ(sk->sk_state, TCP_LAST_ACK);
    tcp_sk(sk)->write_end_seq += r.unsent;
    const u32 resets = tcp_statistics[TCP_MIB_OUTRSTS];
    ktest::disconnect(sk);
    bool ok = KEXPECT_EQ(sk->sk_state, TCP_CLOSE);
    ok &= KEXPECT_EQ(tcp_statistics[TCP_MIB_OUTRSTS] - resets, r.reset ? 1u : 0u);
    ok &= KEXPECT_EQ(sk->sk_err, r.reset ? ECONNRESET : 0);
    if (!ok) printk("case: %s\n", r.name);
    release_sock(conn.client->sk);
    sock_release(child);
  }
}

// Closing with the linger option on and no time to linger resets the
// connection instead of sending a FIN, and counts it as an abort on data.
KTEST(tcp_disconnect, zero_linger_close_aborts) {
  ktest::lo_connection conn(5270);
  s32 linger[2] = {1, 0};
  KEXPECT_EQ(kernel_setsockopt(conn.client, SOL_SOCKET, SO_LINGER, linger, sizeof linger), 0);
  const u32 aborts = tcp_ext_stat("TCPAbortOnData");
  const u32 resets = tcp_statistics[TCP_MIB_OUTRSTS];
  conn.connect();  // closes the lingering client, then makes a new one
  KEXPECT_EQ(tcp_ext_stat("TCPAbortOnData") - aborts, 1u);
  KEXPECT_EQ(tcp_statistics[TCP_MIB_OUTRSTS] - resets, 1u);
}

}  // namespace
}  // namespace zelvo
