// Dropping a connection that is closing from our side: a reset goes out
// only while the peer still waits for data of ours, and then the owner
// learns of the reset.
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

}  // namespace
}  // namespace zelvo
