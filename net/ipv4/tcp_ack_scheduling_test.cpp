// When a receiver acknowledges: the first data and data after a long
// silence are acknowledged at once (quick ACKs), other small segments wait
// for the delayed ACK; and the peer's segment size is learned from what
// arrives, small segments counting only when two unpushed ones agree.
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

constexpr u16 SERVER_PORT = 5430;

// Data of the server to the client, in sequence, built field by field.
void data_to_client(ktest::lo_connection& conn, u8 flags, u32 len) {
  const tcp_sock* tp = tcp_sk(conn.client->sk);
  const ktest::segment seg{"data", flags, 5, 0, 0, 65535, 0, {}, len};
  ktest::receive(ktest::tcp_frame(seg, conn.port, conn.client_port(), tp->recv_next, tp->send_next));
}

KTEST(tcp_ack_scheduling, first_data_and_data_after_silence_are_acknowledged_at_once) {
  ktest::lo_connection conn(SERVER_PORT);
  sock* sk = conn.client->sk;
  inet_connection_sock* icsk = inet_csk(sk);
  KASSERT(sk->sk_state == TCP_ESTABLISHED);
  KEXPECT_EQ(icsk->icsk_ack.ack_timeout, 0u);
  data_to_client(conn, TCPHDR_ACK, 100);
  KEXPECT_EQ(icsk->icsk_ack.ack_timeout, TCP_ATO_MIN);
  KEXPECT(icsk->icsk_ack.quick_acks > 0);  // granted, one of them used
  KEXPECT_EQ(icsk->icsk_ack.ack_flags & ICSK_ACK_SCHED, 0);

  // A small segment (well below any segment size the receiver could have
  // learned, so that no "two full segments" rule applies) waits for the
  // delayed ACK, unless the sender was silent for longer than an RTO: it
  // restarts in slow start.
  const struct {
    const char* name;
    bool after_silence;
  } cases[] = {
      {"right after other data", false},
      {"after more than an RTO", true},
  };
  for (const auto& c : cases) {
    icsk->icsk_ack.quick_acks = 0;
    icsk->icsk_ack.last_recv_time = static_cast<u32>(jiffies) - (c.after_silence ? icsk->icsk_rto + 1 : 0);
    data_to_client(conn, TCPHDR_ACK, 40);
    KEXPECT_EQ(icsk->icsk_ack.ack_flags & ICSK_ACK_SCHED, c.after_silence ? 0 : ICSK_ACK_SCHED);
    KEXPECT_EQ(icsk->icsk_ack.ack_flags & ICSK_ACK_TIMER, c.after_silence ? 0 : ICSK_ACK_TIMER);
  }
}

KTEST(tcp_ack_scheduling, small_segments_set_the_peer_mss_only_when_two_unpushed_agree) {
  const struct {
    const char* name;
    u8 flags;
    bool learned;  // from two segments of 150 bytes, below the default MSS
  } cases[] = {
      {"pushed", TCPHDR_ACK | TCPHDR_PSH, false},
      {"not pushed", TCPHDR_ACK, true},
  };
  u16 port = SERVER_PORT + 10;
  for (const auto& c : cases) {
    ktest::lo_connection conn(++port);
    sock* sk = conn.client->sk;
    inet_connection_sock* icsk = inet_csk(sk);
    icsk->icsk_ack.recv_mss = 1460;
    const u32 option_bytes = tcp_sk(sk)->header_len - sizeof(tcphdr);
    data_to_client(conn, c.flags, 150);
    KEXPECT_EQ(icsk->icsk_ack.recv_mss, 1460u);
    data_to_client(conn, c.flags, 150);
    // The option bytes every segment of the connection carries count as
    // payload here, where the segments carry none.
    KEXPECT_EQ(icsk->icsk_ack.recv_mss, c.learned ? 150u - option_bytes : 1460u);
  }
}

// The handshake's last ACK waits to ride on the client's first data when
// the exchange is interactive or the client deferred accepting; otherwise
// it goes at once and the server makes the child.
KTEST(tcp_ack_scheduling, handshake_ack_waits_for_data_when_asked) {
  static const struct {
    const char* name;
    int option;  // set to 0 (TCP_QUICKACK) or 1 (TCP_DEFER_ACCEPT) before connecting; 0: none
    bool waits;
  } rows[] = {
      {"plain", 0, false},
      {"interactive", TCP_QUICKACK, true},
      {"deferred accept", TCP_DEFER_ACCEPT, true},
  };
  u16 port = SERVER_PORT + 30;
  for (const auto& r : rows) {
    ktest::lo_connection conn(++port);
    socket* client = nullptr;
    KASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &client), 0);
    int value = r.option == TCP_DEFER_ACCEPT ? 1 : 0;
    if (r.option) KEXPECT_EQ(kernel_setsockopt(client, SOL_TCP, r.option, &value, sizeof value), 0);
    const u16 children = conn.server->sk->ack_backlog;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = cpu_to_be16(conn.port);
    addr.sin_addr = ktest::LOOPBACK;
    kernel_connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr, O_NONBLOCK);
    local_bh_disable();
    local_bh_enable();  // the handshake runs here
    const inet_connection_sock* icsk = inet_csk(client->sk);
    bool ok = KEXPECT_EQ(client->sk->sk_state, TCP_ESTABLISHED);
    ok &= KEXPECT_EQ(icsk->icsk_ack.ack_flags & ICSK_ACK_TIMER, r.waits ? ICSK_ACK_TIMER : 0);
    ok &= KEXPECT_EQ(conn.server->sk->ack_backlog - children, r.waits ? 0 : 1);
    if (!ok) printk("%s\n", r.name);
    sock_release(client);
  }
}

}  // namespace
}  // namespace zelvo
