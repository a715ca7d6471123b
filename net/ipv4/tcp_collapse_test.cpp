// Receive memory running out on a connection over lo: one-byte segments,
// each costing far more memory than its data, fill a small receive buffer;
// the queues are compacted instead of data being dropped, and what the
// reader finally gets is every byte in order, with the end of the stream
// where the peer put it.
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/string.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

using ktest::receive;
using ktest::segment;
using ktest::tcp_frame;

constexpr u16 SERVER_PORT = 4716;
constexpr u32 BYTES = 120;

u8 byte_at(u32 i) { return static_cast<u8>(i * 7 + 3); }

// One byte of the stream at offset i from base, FIN after it when fin.
void send_byte(tcp_sock* tp, u16 sport, u16 cport, u32 base, u32 i, bool fin) {
  segment s{"byte", static_cast<u8>(TCPHDR_ACK | (fin ? TCPHDR_FIN : 0)), 5, 0, 0, 1000, 0, {}, 1};
  u8 b = byte_at(i);
  receive(tcp_frame(s, sport, cport, base + i, tp->send_next, &b));
}

// Reads until the end of the stream; the count of bytes that match.
u32 read_all(socket* sock, u32* total) {
  u8 buf[BYTES + 16];
  u32 got = 0, good = 0;
  for (;;) {
    kvec v{buf, sizeof buf};
    msghdr m{};
    int n = kernel_recvmsg(sock, &m, &v, 1, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    for (int k = 0; k < n; ++k) good += buf[k] == byte_at(got + static_cast<u32>(k));
    got += static_cast<u32>(n);
  }
  *total = got;
  return good;
}

KTEST(tcp_rx, full_receive_buffer_is_collapsed_without_losing_data_or_fin) {
  const struct {
    const char* name;
    // The first byte comes last, so the rest waits out of order; it comes
    // backwards, so that no byte continues the one held before it (those
    // would be merged as they come) and the queue must be collapsed.
    bool hole_first;
    tcp_ext_mib compacted;  // how: in-order bytes merge as they come, queued ones are collapsed
  } cases[] = {{"in order", false, TCPEXT_RCVCOALESCE}, {"out of order behind a hole", true, TCPEXT_RCVCOLLAPSED}};
  u16 port = SERVER_PORT;
  for (const auto& c : cases) {
    ktest::lo_connection conn(++port);
    sock* csk = conn.client->sk;
    tcp_sock* tp = tcp_sk(csk);
    u16 cport = conn.client_port();
    csk->sk_rcvbuf = 16 * 1024;
    u32 base = tp->recv_next;
    u32 compacted = tcp_ext_statistics[c.compacted], ofo_pruned = tcp_ext_statistics[TCPEXT_OFOPRUNED];
    for (u32 k = c.hole_first ? 1 : 0; k < BYTES; ++k) {
      const u32 i = c.hole_first ? BYTES - k : k;
      send_byte(tp, port, cport, base, i, i == BYTES - 1);
    }
    if (c.hole_first) {
      KEXPECT_EQ(tp->recv_next, base);
      send_byte(tp, port, cport, base, 0, false);
    }
    KEXPECT(tcp_ext_statistics[c.compacted] > compacted);
    KEXPECT_EQ(tcp_ext_statistics[TCPEXT_OFOPRUNED], ofo_pruned);
    KEXPECT(sk_rmem_alloc_get(csk) <= csk->sk_rcvbuf);
    KEXPECT_EQ(tp->recv_next, base + BYTES + 1);  // every byte and the FIN
    KEXPECT_EQ(static_cast<int>(csk->sk_state), static_cast<int>(TCP_CLOSE_WAIT));
    u32 total = 0;
    KEXPECT_EQ(read_all(conn.client, &total), BYTES);
    KEXPECT_EQ(total, BYTES);
    // The peer never sent what was forged in its name: a reset in sequence
    // ends the connection rather than a close it would never acknowledge.
    segment rst{"reset", TCPHDR_RST, 5, 0, 0, 0, 0, {}, 0};
    receive(tcp_frame(rst, port, cport, tp->recv_next, 0));
    KEXPECT_EQ(static_cast<int>(csk->sk_state), static_cast<int>(TCP_CLOSE));
  }
}

}  // namespace
}  // namespace zelvo
