// Timestamps and D-SACK blocks on a connection over lo, driven by segments
// built field by field: what is negotiated, which segments the timestamp
// check turns away (and the ones it lets pass), and the ranges received
// twice that the receiver reports and the sender recognises.
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/string.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

using ktest::put_be32;
using ktest::receive;
using ktest::segment;
using ktest::tcp_frame;

constexpr u16 SERVER_PORT = 4713;

// A segment of the server to the client carrying NOP, NOP, timestamps.
segment stamped(u8 flags, u32 data_len, u32 tsval, u32 tsecr) {
  segment s{"stamped", flags, 8, 0, 0, 1000, 0, {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP}, data_len};
  put_be32(s.options + 4, tsval);
  put_be32(s.options + 8, tsecr);
  return s;
}

// A connection over lo seen from its client end, where the segments go.
struct client_end {
  ktest::lo_connection conn;
  sock* csk;
  tcp_sock* tp;
  u16 cport;
  explicit client_end(u16 port) : conn(port), csk(conn.client->sk), tp(tcp_sk(csk)), cport(conn.client_port()) {}
};

sock* accepted_child(socket* server) {
  request_sock* req = inet_csk(server->sk)->icsk_accept_queue.accept_head;
  return req ? req->child_sock : nullptr;
}

KTEST(tcp_ts, negotiated_when_enabled_on_both_ends) {
  const struct {
    int setting;
    u32 enabled, header_len;
  } cases[] = {{1, 1, 32}, {0, 0, 20}};
  int saved = sysctl_tcp_timestamps;
  u16 port = SERVER_PORT;
  for (const auto& c : cases) {
    sysctl_tcp_timestamps = c.setting;
    ktest::lo_connection conn(port++);
    sock* child = accepted_child(conn.server);
    KASSERT(child != nullptr);
    sock* const ends[] = {conn.client->sk, child};
    for (sock* sk : ends) {
      KEXPECT_EQ(static_cast<u32>(tcp_sk(sk)->rx_opt.ts_enabled), c.enabled);
      KEXPECT_EQ(static_cast<u32>(tcp_sk(sk)->header_len), c.header_len);
      KEXPECT_EQ(static_cast<int>(sk->sk_state), static_cast<int>(TCP_ESTABLISHED));
      // The option every segment carries comes out of its payload.
      KEXPECT_EQ(tcp_current_mss(sk), tcp_sk(sk)->current_mss - (c.header_len - 20));
    }
  }
  sysctl_tcp_timestamps = saved;
}

// Steps on one connection, in order: each sends one segment to the client,
// its timestamp relative to the client's TS.Recent.
KTEST(tcp_ts, paws_rejects_old_timestamps_but_lets_disordered_acks_pass) {
  const struct {
    const char* name;
    u8 flags;
    u32 data_len;
    s32 ts_delta;
    bool age_recent;  // the remembered timestamp is made 24 days old first
    bool rejected;
  } steps[] = {
      {"pure ACK with the current timestamp", TCPHDR_ACK, 0, 0, false, false},
      {"overtaken duplicate ACK", TCPHDR_ACK, 0, -50, false, false},
      {"duplicate ACK older than an RTO", TCPHDR_ACK, 0, -100000, false, true},
      {"data with an old timestamp", TCPHDR_ACK | TCPHDR_PSH, 8, -50, false, true},
      {"data with a newer timestamp", TCPHDR_ACK | TCPHDR_PSH, 8, 5, false, false},
      {"data against a 24-day-old timestamp", TCPHDR_ACK | TCPHDR_PSH, 8, -50, true, false},
  };
  client_end end(SERVER_PORT);
  sock* csk = end.csk;
  tcp_sock* tp = end.tp;
  u16 cport = end.cport;
  KASSERT(end.tp->rx_opt.ts_enabled);
  for (const auto& st : steps) {
    if (st.age_recent) tp->rx_opt.peer_ts_stamp -= TCP_PAWS_24DAYS + 1;
    u32 recent = tp->rx_opt.peer_ts_recent;
    u32 tsval = recent + static_cast<u32>(st.ts_delta);
    u32 next = tp->recv_next;
    u32 paws = tcp_ext_statistics[TCPEXT_PAWSESTAB];
    receive(tcp_frame(stamped(st.flags, st.data_len, tsval, tcp_time_stamp()), SERVER_PORT, cport, next, tp->send_next));
    KEXPECT_EQ(tcp_ext_statistics[TCPEXT_PAWSESTAB] - paws, st.rejected ? 1u : 0u);
    KEXPECT_EQ(tp->recv_next - next, st.rejected ? 0u : st.data_len);
    // TS.Recent moves only forward, and only with an accepted segment.
    KEXPECT_EQ(tp->rx_opt.peer_ts_recent, st.rejected || (st.ts_delta < 0 && !st.age_recent) ? recent : tsval);
    KEXPECT_EQ(static_cast<int>(csk->sk_state), static_cast<int>(TCP_ESTABLISHED));
  }
  // A reset with an old timestamp, exactly in sequence, still ends it.
  segment rst = stamped(TCPHDR_RST, 0, tp->rx_opt.peer_ts_recent - 100000, 0);
  receive(tcp_frame(rst, SERVER_PORT, cport, tp->recv_next, 0));
  KEXPECT_EQ(static_cast<int>(csk->sk_state), static_cast<int>(TCP_CLOSE));
}

// Data the client receives twice: the next ACK reports the repeated range
// as a D-SACK block, counted by where it lies.
KTEST(tcp_ts, repeated_data_is_reported_as_dsack) {
  const struct {
    const char* name;
    s32 first_offset;   // of the first copy, from recv_next before the step
    s32 second_offset;  // of the second copy
    u32 len;
    s32 block_start, block_end;  // expected D-SACK block, relative to the old recv_next
    tcp_ext_mib counter;
  } steps[] = {
      {"in-order data received again", 0, 0, 8, 0, 8, TCPEXT_DSACKOLDSENT},
      {"out-of-order data received again", 100, 100, 8, 100, 108, TCPEXT_DSACKOFOSENT},
      {"data overlapping the left edge", 0, 4, 8, 4, 8, TCPEXT_DSACKOLDSENT},
  };
  client_end end(SERVER_PORT);
  sock* csk = end.csk;
  tcp_sock* tp = end.tp;
  u16 cport = end.cport;
  KASSERT(end.tp->rx_opt.sack_mode);
  for (const auto& st : steps) {
    u32 base = tp->recv_next;
    u32 count = tcp_ext_statistics[st.counter];
    u32 ts = tp->rx_opt.peer_ts_recent;
    segment data = stamped(TCPHDR_ACK, st.len, ts, 0);
    receive(tcp_frame(data, SERVER_PORT, cport, base + static_cast<u32>(st.first_offset), tp->send_next));
    receive(tcp_frame(data, SERVER_PORT, cport, base + static_cast<u32>(st.second_offset), tp->send_next));
    KEXPECT_EQ(tcp_ext_statistics[st.counter] - count, 1u);
    KEXPECT_EQ(tp->dsack_block.start_seq, base + static_cast<u32>(st.block_start));
    KEXPECT_EQ(tp->dsack_block.end_seq, base + static_cast<u32>(st.block_end));
    KEXPECT(!tp->rx_opt.dsack_pending);  // sent once, with the ACK
  }
  KEXPECT_EQ(static_cast<int>(csk->sk_state), static_cast<int>(TCP_ESTABLISHED));
}

// The receiver's RTT takes one sample per arriving full segment from the
// timestamp it echoes: two segments out of order, then the one that fills
// the gap and releases them, smooth in the three echoes once each (the
// released segments do not echo the filler's timestamp again).
KTEST(tcp_ts, receiver_rtt_samples_each_arriving_segment_once) {
  client_end end(SERVER_PORT + 30);
  tcp_sock* tp = end.tp;
  // Segments of the size the peer is believed to send count as full.
  const u32 mss = 128;
  inet_csk(end.csk)->icsk_ack.recv_mss = mss;
  const u32 base = tp->recv_next;
  // No window-based sample: the current measurement ends far ahead.
  tp->recv_rtt_time = static_cast<u32>(jiffies) | 1;
  tp->recv_rtt_seq = base + (1u << 30);
  tp->recv_rtt = 8 * 40;
  const struct {
    u32 offset;  // in segments from recv_next
    u32 age;     // of the echoed timestamp
  } arrivals[] = {{1, 10}, {2, 10}, {0, 30}};
  u32 expected = tp->recv_rtt;
  for (const auto& a : arrivals) {
    segment data = stamped(TCPHDR_ACK, mss, tp->rx_opt.peer_ts_recent, tcp_time_stamp() - a.age);
    receive(tcp_frame(data, SERVER_PORT + 30, end.cport, base + a.offset * mss, tp->send_next));
    expected += a.age - expected / 8;
  }
  KEXPECT_EQ(tp->recv_next, base + 3 * mss);
  KEXPECT_EQ(tp->recv_rtt, expected);
}

// SACK blocks the client receives: a first block below the cumulative ACK,
// or inside the second one (a repeat of out-of-order data, counted apart),
// reports a repeat and marks nothing.
KTEST(tcp_ts, dsack_blocks_are_recognised_by_the_sender) {
  const struct {
    const char* name;
    s32 blocks[4];  // relative to the client's send_next
    int count;
    bool dsack;
    bool ofo;
  } cases[] = {
      {"first block below the ACK", {-10, -2, 0, 0}, 1, true, false},
      {"first block inside the second", {2, 4, 0, 10}, 2, true, true},
      {"block at the ACK", {0, 10, 0, 0}, 1, false, false},
      {"first block beside the second", {10, 20, 0, 8}, 2, false, false},
  };
  client_end end(SERVER_PORT);
  tcp_sock* tp = end.tp;
  u16 cport = end.cport;
  for (const auto& c : cases) {
    segment s{c.name, TCPHDR_ACK, static_cast<u8>(5 + 1 + 2 * c.count), 0, 0, 1000, 0, {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK}, 0};
    s.options[3] = static_cast<u8>(2 + 8 * c.count);
    for (int i = 0; i < 2 * c.count; ++i) put_be32(s.options + 4 + 4 * i, tp->send_next + static_cast<u32>(c.blocks[i]));
    u32 recv = tcp_ext_statistics[TCPEXT_DSACKRECV], ofo = tcp_ext_stat("TCPDSACKOfoRecv");
    tp->rx_opt.sack_mode = 1;
    receive(tcp_frame(s, SERVER_PORT, cport, tp->recv_next, tp->send_next));
    KEXPECT_EQ(tcp_ext_statistics[TCPEXT_DSACKRECV] - recv, c.dsack && !c.ofo ? 1u : 0u);
    KEXPECT_EQ(tcp_ext_stat("TCPDSACKOfoRecv") - ofo, c.ofo ? 1u : 0u);
    KEXPECT_EQ((tp->rx_opt.sack_mode & 4) != 0, c.dsack);
    KEXPECT_EQ(tp->sacked_count, 0u);
  }
}

}  // namespace
}  // namespace zelvo
