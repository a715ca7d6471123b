// ICMP errors about TCP segments: unreachable reports never close an
// established connection; one for the oldest segment while the connection
// backs off brings the retransmission one back-off step closer; one about
// a listener's SYN-ACK drops the pending request it answered.
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_request_sock.h>
#include <zelvo/printk.h>
#include <zelvo/socket.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

constexpr u16 SERVER_PORT = 4966;

KTEST(tcp_icmp, unreachable_keeps_the_connection_and_may_undo_a_backoff) {
  const struct {
    const char* name;
    u8 code;
    s32 seq_offset;  // from the oldest unacknowledged byte
    bool reverted;
    int soft_error;
  } cases[] = {
      {"host unreachable for the oldest segment", ICMP_HOST_UNREACH, 0, true, EHOSTUNREACH},
      {"network unreachable for the oldest segment", ICMP_NET_UNREACH, 0, true, ENETUNREACH},
      {"host unreachable for a later segment", ICMP_HOST_UNREACH, 1, false, EHOSTUNREACH},
      {"port unreachable", ICMP_PORT_UNREACH, 0, false, ECONNREFUSED},
  };
  u16 port = SERVER_PORT;
  for (const auto& c : cases) {
    ktest::lo_connection conn(++port);
    socket* peer = nullptr;
    KASSERT(kernel_accept(conn.server, &peer, O_NONBLOCK) == 0);
    sock* sk = conn.client->sk;
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    // A segment the held peer does not acknowledge, as if it were being
    // retransmitted for the third time.
    lock_sock(peer->sk);
    char data[100] = {};
    KEXPECT_EQ(ktest::send_over_lo(conn.client, data, sizeof data), static_cast<int>(sizeof data));
    KEXPECT(tp->send_next != tp->send_unacked);
    icsk->icsk_retransmits = 3;
    icsk->icsk_backoff = 3;
    u32 base = tp->smoothed_rtt ? (tp->smoothed_rtt >> 3) + tp->rtt_variance : TCP_TIMEOUT_INIT;
    icsk->icsk_rto = base << 3;
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->icsk_rto, TCP_RTO_MAX);
    u32 sent = TCP_SKB_CB(tcp_write_queue_head(sk))->sent_time;
    ktest::icmp_about_client(conn, ICMP_DEST_UNREACH, c.code, tp->send_unacked + static_cast<u32>(c.seq_offset));
    KEXPECT_EQ(static_cast<int>(sk->sk_state), static_cast<int>(TCP_ESTABLISHED));
    KEXPECT_EQ(sk->sk_err, 0);
    KEXPECT_EQ(sk->err_soft, c.soft_error);
    KEXPECT_EQ(static_cast<u32>(icsk->icsk_backoff), c.reverted ? 2u : 3u);
    if (c.reverted) {
      KEXPECT_EQ(icsk->icsk_rto, base << 2);
      KEXPECT_EQ(icsk->timer_expiry, sent + (base << 2));
    }
    release_sock(peer->sk);
    local_bh_disable();
    local_bh_enable();
    KEXPECT_EQ(tp->send_next, tp->send_unacked);
    sock_release(peer);
  }
}

KTEST(tcp_icmp, unreachable_for_a_syn_ack_drops_the_request) {
  const struct {
    const char* name;
    s32 seq_offset;  // from the request's own initial sequence number
    bool dropped;
  } cases[] = {
      {"quoting the SYN-ACK", 0, true},
      {"quoting another sequence", 1, false},
  };
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  socket* listener = nullptr;
  KASSERT(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &listener) == 0);
  sockaddr_in a{AF_INET, cpu_to_be16(SERVER_PORT + 10), ktest::LOOPBACK, {}};
  KEXPECT_EQ(kernel_bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  KEXPECT_EQ(kernel_listen(listener, 4), 0);
  for (const auto& c : cases) {
    socket* client = nullptr;
    KASSERT(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &client) == 0);
    // The held client keeps the SYN-ACK in its backlog: the request waits.
    local_bh_disable();
    KEXPECT_EQ(kernel_connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a, O_NONBLOCK), -EINPROGRESS);
    lock_sock(client->sk);
    local_bh_enable();
    request_sock** link = nullptr;
    request_sock* req = inet_csk_search_req(listener->sk, &link, cpu_to_be16(ktest::local_port(client)),
                                            ktest::LOOPBACK, ktest::LOOPBACK);
    KASSERT(req != nullptr);
    u32 drops = tcp_ext_stat("ListenDrops"), ignored = tcp_ext_stat("OutOfWindowIcmps");
    ktest::icmp_about(SERVER_PORT + 10, ktest::local_port(client), ICMP_DEST_UNREACH, ICMP_HOST_UNREACH,
                      req->own_isn + static_cast<u32>(c.seq_offset));
    KEXPECT_EQ(inet_csk_reqsk_queue_len(listener->sk) == 0, c.dropped);
    KEXPECT_EQ(tcp_ext_stat("ListenDrops"), drops + (c.dropped ? 1 : 0));
    KEXPECT_EQ(tcp_ext_stat("OutOfWindowIcmps"), ignored + (c.dropped ? 0 : 1));
    KEXPECT_EQ(static_cast<int>(listener->sk->sk_state), static_cast<int>(TCP_LISTEN));
    release_sock(client->sk);
    local_bh_disable();
    local_bh_enable();
    sock_release(client);
    local_bh_disable();
    local_bh_enable();
  }
  sock_release(listener);
  ktest::reset_lo();
}

// An error about a connect's SYN ends the connect with that error, soft
// kinds too: nothing of the connection is established to keep.
KTEST(tcp_icmp, an_error_for_a_syn_ends_the_connect) {
  static const struct {
    const char* name;
    u8 type, code;
    int error;
  } rows[] = {
      {"host unreachable", ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, EHOSTUNREACH},
      {"port unreachable", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, ECONNREFUSED},
      {"time exceeded", ICMP_TIME_EXCEEDED, 0, EHOSTUNREACH},
  };
  ktest::inet_up();
  KASSERT_EQ(ktest::set_lo_up(true), 0);
  u16 port = SERVER_PORT + 20;
  for (const auto& r : rows) {
    socket* listener = nullptr;
    socket* client = nullptr;
    KASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &listener), 0);
    KASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &client), 0);
    sockaddr_in a{AF_INET, cpu_to_be16(++port), ktest::LOOPBACK, {}};
    KEXPECT_EQ(kernel_bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    KEXPECT_EQ(kernel_listen(listener, 4), 0);
    // The held listener leaves the SYN unanswered in its backlog.
    lock_sock(listener->sk);
    local_bh_disable();
    kernel_connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a, O_NONBLOCK);
    local_bh_enable();
    sock* sk = client->sk;
    KEXPECT_EQ(static_cast<int>(sk->sk_state), static_cast<int>(TCP_SYN_SENT));
    ktest::icmp_about(ktest::local_port(client), port, r.type, r.code, tcp_sk(sk)->send_unacked);
    bool ok = KEXPECT_EQ(static_cast<int>(sk->sk_state), static_cast<int>(TCP_CLOSE));
    ok &= KEXPECT_EQ(sk->sk_err, r.error);
    if (!ok) printk("%s\n", r.name);
    release_sock(listener->sk);
    sock_release(client);
    sock_release(listener);
  }
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
