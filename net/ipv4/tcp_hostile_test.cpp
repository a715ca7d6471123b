// Hostile TCP segments received on lo, sent to a listener and to an open
// connection: each is dropped or answered, the socks keep their state, and
// the replies they provoke (resets, challenge and duplicate ACKs) come to an
// end.
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/string.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

using ktest::frame;
using ktest::receive;
using ktest::segment;
using ktest::tcp_frame;

constexpr u16 SERVER_PORT = 4711;

// The segments, each sent once to the listener and once to the client end
// of an established connection (from its peer's address and port).
const segment hostile[] = {
    {"data offset below the header", TCPHDR_ACK, 3, 0, 0, 1000, 0, {}, 4},
    {"data offset past the segment", TCPHDR_ACK, 15, 0, 0, 1000, 0, {}, 0},
    {"option running past the header", TCPHDR_ACK, 6, 0, 0, 1000, 0, {TCPOPT_TIMESTAMP, 40, 1, 2}, 0},
    {"SACK block count beyond the option", TCPHDR_ACK, 7, 0, 0, 1000, 0, {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK, 34}, 0},
    {"SYN and FIN", TCPHDR_SYN | TCPHDR_FIN, 5, 0, 0, 1000, 0, {}, 0},
    {"SYN, FIN and ACK", TCPHDR_SYN | TCPHDR_FIN | TCPHDR_ACK, 5, 0, 0, 1000, 0, {}, 0},
    {"RST out of window", TCPHDR_RST, 5, 100000, 0, 0, 0, {}, 0},
    {"RST inside the window, off its sequence", TCPHDR_RST | TCPHDR_ACK, 5, 10, 0, 0, 0, {}, 0},
    {"data before the window", TCPHDR_ACK, 5, -100000, 0, 1000, 0, {}, 8},
    {"ACK of bytes never sent", TCPHDR_ACK, 5, 0, 5000, 1000, 0, {}, 0},
    {"zero window", TCPHDR_ACK, 5, 0, 0, 0, 0, {}, 0},
    {"huge urgent pointer", TCPHDR_ACK | TCPHDR_URG, 5, 0, 0, 1000, 0xFFFF, {}, 1},
    // Forged in-sequence data: the client takes it and ACKs bytes its peer
    // never sent; the peer's answer must not start an exchange without end.
    {"forged data in sequence", TCPHDR_ACK | TCPHDR_PSH, 5, 0, 0, 1000, 0, {}, 16},
    {"window back", TCPHDR_ACK, 5, 0, 0, 1000, 0, {}, 0},
};

KTEST(tcp_rx, hostile_segments_leave_listener_and_connection_standing) {
  ktest::lo_connection c(SERVER_PORT);
  socket* server = c.server;
  sock* csk = c.client->sk;
  KASSERT_EQ(static_cast<int>(csk->sk_state), static_cast<int>(TCP_ESTABLISHED));
  u16 cport = c.client_port();

  for (const segment& s : hostile) {
    // To the listener, from a port with no connection.
    receive(tcp_frame(s, 5555, SERVER_PORT, 1000, 1));
    KEXPECT_EQ(static_cast<int>(server->sk->sk_state), static_cast<int>(TCP_LISTEN));
    // To the connection, numbered against where it stands.
    tcp_sock* tp = tcp_sk(csk);
    u32 seq = tp->recv_next + static_cast<u32>(s.seq_delta);
    u32 ack = tp->send_next + static_cast<u32>(s.ack_delta);
    receive(tcp_frame(s, SERVER_PORT, cport, seq, ack));
    KEXPECT_EQ(static_cast<int>(csk->sk_state), static_cast<int>(TCP_ESTABLISHED));
  }
  // A reset exactly in sequence still ends the connection.
  segment rst{"RST in sequence", TCPHDR_RST, 5, 0, 0, 0, 0, {}, 0};
  receive(tcp_frame(rst, SERVER_PORT, cport, tcp_sk(csk)->recv_next, 0));
  KEXPECT_EQ(static_cast<int>(csk->sk_state), static_cast<int>(TCP_CLOSE));
  KEXPECT_EQ(csk->sk_err, ECONNRESET);
}

// Segments a blind attacker could place: a reset inside the window but off
// its sequence, a SYN, an ACK far behind what was acknowledged. Each draws
// a challenge ACK instead of acting, and no more than the limit a second.
KTEST(tcp_rx, blind_segments_draw_rate_limited_challenge_acks) {
  const segment blind[] = {
      {"RST one byte past the expected sequence", TCPHDR_RST, 5, 1, 0, 0, 0, {}, 0},
      {"SYN in the window", TCPHDR_SYN, 5, 0, 0, 1000, 0, {}, 0},
      {"SYN out of the window", TCPHDR_SYN, 5, 1000000, 0, 1000, 0, {}, 0},
      {"ACK behind the peer's largest window", TCPHDR_ACK, 5, 0, -0x10000000, 1000, 0, {}, 0},
  };
  ktest::lo_connection c(SERVER_PORT + 1);
  sock* csk = c.client->sk;
  tcp_sock* tp = tcp_sk(csk);
  u16 cport = c.client_port();
  int saved = sysctl_tcp_challenge_ack_limit;
  for (const segment& s : blind) {
    sysctl_tcp_challenge_ack_limit = 100;
    u32 second = jiffies / HZ;
    u32 challenges = tcp_ext_statistics[TCPEXT_CHALLENGEACK], out = tcp_statistics[TCP_MIB_OUTSEGS];
    u32 syn_challenges = tcp_ext_statistics[TCPEXT_SYNCHALLENGE];
    receive(tcp_frame(s, SERVER_PORT + 1, cport, tp->recv_next + static_cast<u32>(s.seq_delta),
                      tp->send_next + static_cast<u32>(s.ack_delta)));
    KEXPECT_EQ(static_cast<int>(csk->sk_state), static_cast<int>(TCP_ESTABLISHED));
    KEXPECT_EQ(tcp_ext_statistics[TCPEXT_CHALLENGEACK] - challenges, 1u);
    KEXPECT_EQ(tcp_statistics[TCP_MIB_OUTSEGS] - out, 1u);
    KEXPECT_EQ(tcp_ext_statistics[TCPEXT_SYNCHALLENGE] - syn_challenges, s.flags & TCPHDR_SYN ? 1u : 0u);
    // With the limit reached within the same second, nothing more is sent.
    sysctl_tcp_challenge_ack_limit = 0;
    out = tcp_statistics[TCP_MIB_OUTSEGS];
    receive(tcp_frame(s, SERVER_PORT + 1, cport, tp->recv_next + static_cast<u32>(s.seq_delta),
                      tp->send_next + static_cast<u32>(s.ack_delta)));
    if (jiffies / HZ == second) KEXPECT_EQ(tcp_statistics[TCP_MIB_OUTSEGS] - out, 0u);
  }
  sysctl_tcp_challenge_ack_limit = saved;
}

}  // namespace
}  // namespace zelvo
