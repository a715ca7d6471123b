// TCP and the path MTU over lo at an Ethernet MTU: a fragmentation-needed
// error shrinks the segments a connection sends (at once, or when the
// process holding the sock lets go), and path-MTU probing grows them from
// a small start; either way the data arrives whole.
#include <zelvo/ktest.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/tcp.h>
#include <zelvo/slab.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>

#include "ktest_tcp.h"
#include "ktest_tcp_user.h"

namespace zelvo {
namespace {

constexpr u16 SERVER_PORT = 4926;
constexpr u16 SACK_PORT = 5110;
constexpr int LO_MTU = 1500;

void report_frag_needed(ktest::lo_connection& conn, u32 seq, u16 mtu) {
  ktest::icmp_about_client(conn, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, seq, mtu);
}

// Sends len patterned bytes from the client and reads them at the
// accepted end; true when every byte arrived in order. A round in which
// nothing moves lets a millisecond pass: a segment the reader's end had to
// drop (its backlog full while it read) comes back when the retransmission
// timer fires.
bool transfer_whole(ktest::lo_connection& conn, socket* peer, u32 len) {
  u8* out = static_cast<u8*>(kmalloc(len, GFP_KERNEL));
  u8* in = static_cast<u8*>(kzalloc(len, GFP_KERNEL));
  for (u32 i = 0; i < len; ++i) out[i] = static_cast<u8>(i * 7 + i / 251);
  u32 sent = 0, got = 0;
  for (int rounds = 0; rounds < 10000 && got < len; ++rounds) {
    const u32 moved_before = sent + got;
    if (sent < len) {
      int n = ktest::send_over_lo(conn.client, out + sent, len - sent);
      if (n > 0) sent += static_cast<u32>(n);
    }
    kvec v{in + got, len - got};
    msghdr m{};
    int n = kernel_recvmsg(peer, &m, &v, 1, len - got, MSG_DONTWAIT);
    if (n > 0) got += static_cast<u32>(n);
    local_bh_disable();
    local_bh_enable();
    if (sent + got == moved_before) ktest::one_ms();
  }
  bool whole = got == len && !memcmp(in, out, len);
  kfree(out);
  kfree(in);
  return whole;
}

struct pmtu_fixture {
  ktest::tcp_clock clock;
  int saved_mtu;
  pmtu_fixture() {
    ktest::inet_up();
    saved_mtu = ktest::loopback()->mtu;
    ktest::set_lo_mtu(LO_MTU);
  }
  ~pmtu_fixture() { ktest::set_lo_mtu(saved_mtu); }
};

socket* accept_peer(ktest::lo_connection& conn) {
  socket* peer = nullptr;
  KEXPECT_EQ(kernel_accept(conn.server, &peer, O_NONBLOCK), 0);
  return peer;
}

// The segment size the client uses for a path MTU: IP and TCP headers and
// the timestamp option every segment carries come off.
u32 mss_for(sock* sk, u32 mtu) { return mtu - 40 - (tcp_sk(sk)->header_len - 20); }

KTEST(tcp_pmtu, frag_needed_in_window_shrinks_the_segments) {
  const struct {
    const char* name;
    s32 seq_offset;  // from the client's oldest unacknowledged byte
    bool applied;
  } cases[] = {
      {"quoting the next byte to send", 0, true},
      {"quoting a byte never sent", 100000, false},
      {"quoting a byte long acknowledged", -100000, false},
  };
  pmtu_fixture fx;
  u16 port = SERVER_PORT;
  for (const auto& c : cases) {
    ktest::lo_connection conn(++port);
    socket* peer = accept_peer(conn);
    KASSERT(peer != nullptr);
    sock* sk = conn.client->sk;
    tcp_sock* tp = tcp_sk(sk);
    KEXPECT_EQ(tcp_current_mss(sk), mss_for(sk, LO_MTU));
    u32 ignored = tcp_ext_stat("OutOfWindowIcmps");
    report_frag_needed(conn, tp->send_unacked + static_cast<u32>(c.seq_offset), 1000);
    KEXPECT_EQ(tcp_ext_stat("OutOfWindowIcmps"), ignored + (c.applied ? 0 : 1));
    u32 mss = tcp_current_mss(sk);
    KEXPECT_EQ(mss, mss_for(sk, c.applied ? 1000 : LO_MTU));
    // Every segment now fits the reported MTU: the count says so.
    u32 len = 40000, segs = tp->data_segs_out;
    KEXPECT(transfer_whole(conn, peer, len));
    KEXPECT(tp->data_segs_out - segs >= (len + mss - 1) / mss);
    KEXPECT(tp->data_segs_out - segs <= (len + mss - 1) / mss + 1);
    sock_release(peer);
  }
}

// While the client's process holds the sock, errors only record the MTU;
// the last one reported is applied once, as the sock is released.
KTEST(tcp_pmtu, frag_needed_for_a_held_sock_is_applied_at_release) {
  pmtu_fixture fx;
  ktest::lo_connection conn(SERVER_PORT + 10);
  socket* peer = accept_peer(conn);
  KASSERT(peer != nullptr);
  sock* sk = conn.client->sk;
  lock_sock(sk);
  int refs = atomic_read(&sk->sk_refcnt);
  const u16 reports[] = {1300, 1200, 1100};
  for (u16 mtu : reports) report_frag_needed(conn, tcp_sk(sk)->send_unacked, mtu);
  KEXPECT_EQ(inet_csk(sk)->pmtu_cookie, static_cast<u32>(LO_MTU));
  KEXPECT_EQ(atomic_read(&sk->sk_refcnt), refs + 1);
  release_sock(sk);
  KEXPECT_EQ(atomic_read(&sk->sk_refcnt), refs);
  KEXPECT_EQ(inet_csk(sk)->pmtu_cookie, 1100u);
  KEXPECT_EQ(tcp_current_mss(sk), mss_for(sk, 1100));
  KEXPECT(transfer_whole(conn, peer, 20000));
  sock_release(peer);
}

// Out-of-order data at the client makes every segment it sends carry SACK
// blocks; they take room from the data, so a full segment still fits the
// path. Once the hole is filled the blocks and the reduction go.
KTEST(tcp_pmtu, sack_blocks_take_their_room_from_the_segment) {
  pmtu_fixture fx;
  ktest::lo_connection conn(SACK_PORT);
  socket* peer = accept_peer(conn);
  KASSERT(peer != nullptr);
  sock* sk = conn.client->sk;
  tcp_sock* tp = tcp_sk(sk);
  KASSERT(tp->rx_opt.sack_mode != 0);
  KASSERT(tp->rx_opt.ts_enabled != 0);
  const u32 full = mss_for(sk, LO_MTU);
  KEXPECT_EQ(tcp_current_mss(sk), full);
  const u32 hole_base = tp->recv_next;
  // Each island of 100 bytes, 1000 apart, is one more SACK block; with
  // timestamps three fit.
  const u32 blocks_expected[] = {1, 2, 3, 3};
  for (u32 i = 0; i < 4; ++i) {
    ktest::segment s{"island", TCPHDR_ACK, 5, 0, 0, 65535, 0, {}, 100};
    ktest::receive(ktest::tcp_frame(s, conn.port, conn.client_port(), hole_base + 1000 * (i + 1), tp->send_next));
    KEXPECT_EQ(tcp_current_mss(sk), full - (4 + 8 * blocks_expected[i]));
  }
  KEXPECT(transfer_whole(conn, peer, 20000));
  // The gaps between the islands, in pieces a test frame holds.
  for (u32 gap = 0; gap < 4; ++gap) {
    for (u32 pos = gap == 0 ? 0 : gap * 1000 + 100; pos < (gap + 1) * 1000;) {
      u32 len = (gap + 1) * 1000 - pos < 200 ? (gap + 1) * 1000 - pos : 200;
      ktest::segment fill{"fill", TCPHDR_ACK, 5, 0, 0, 65535, 0, {}, len};
      ktest::receive(ktest::tcp_frame(fill, conn.port, conn.client_port(), hole_base + pos, tp->send_next));
      pos += len;
    }
  }
  KEXPECT_EQ(tp->recv_next, hole_base + 4100);
  KEXPECT_EQ(tcp_current_mss(sk), full);
  sock_release(peer);
}

// Probing starts at the base MSS and, once the window allows, sends a
// segment twice that size; its acknowledgement raises the segment size.
KTEST(tcp_pmtu, probing_grows_the_segments_from_the_base_mss) {
  pmtu_fixture fx;
  int saved_probing = sysctl_tcp_mtu_probing;
  sysctl_tcp_mtu_probing = 2;
  {
    ktest::lo_connection conn(SERVER_PORT + 20);
    socket* peer = accept_peer(conn);
    KASSERT(peer != nullptr);
    sock* sk = conn.client->sk;
    inet_connection_sock* icsk = inet_csk(sk);
    KEXPECT(icsk->mtu_probing_on);
    KEXPECT_EQ(tcp_current_mss(sk), static_cast<u32>(sysctl_tcp_base_mss));
    u32 low = icsk->mtu_search_low;
    KEXPECT(transfer_whole(conn, peer, 400000));
    KEXPECT(icsk->mtu_search_low > low);
    KEXPECT_EQ(icsk->mtu_probe_size, 0u);
    KEXPECT(tcp_current_mss(sk) > static_cast<u32>(sysctl_tcp_base_mss));
    KEXPECT(tcp_current_mss(sk) <= mss_for(sk, LO_MTU));
    sock_release(peer);
  }
  sysctl_tcp_mtu_probing = saved_probing;
}

}  // namespace
}  // namespace zelvo
